// The QoS rule reader on arbitrary rule texts, read both ways: the text whole, and each of its
// lines on its own (the whole text must add exactly what its lines add, in their order); then
// the table written back as text and read again must hold the same rules and patterns. Every
// packet the target makes (on and beside each rule's edges, and from the input's tail) is
// classified by the index and by the walk over the rule list, which must agree, and goes through
// the server-name cache.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qos.hpp"
#include "telvo_protocol/common/line_writer.hpp"
#include "telvo_protocol/common/log.hpp"

namespace {

using vmsdk::qos::NetworkRule;
using vmsdk::qos::PortRange;
using vmsdk::qos::PortRule;
using vmsdk::qos::QoSRule;
using vmsdk::qos::QoSRulesTable;
using vmsdk::qos::Transport;
using Bytes = std::vector<std::uint8_t>;
using telvo_protocol::utils::packet::PacketAnalyzer;

void require(bool ok) {
  if (!ok) std::abort();
}

bool same_rule(const QoSRule& a, const QoSRule& b) {
  if (a.index() != b.index()) return false;
  if (const auto* p = std::get_if<PortRule>(&a)) {
    const auto& q = std::get<PortRule>(b);
    return p->transport == q.transport && p->qos == q.qos && p->ranges == q.ranges;
  }
  const auto& n = std::get<NetworkRule>(a);
  const auto& m = std::get<NetworkRule>(b);
  return n.network == m.network && n.qos == m.qos;
}

bool same_rules(const std::vector<QoSRule>& a, const std::vector<QoSRule>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!same_rule(a[i], b[i])) return false;
  return true;
}

std::string address_text(const vmsdk::IpNetwork& network) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(network.is_v4() ? AF_INET : AF_INET6, network.octets().data(), text, sizeof text);
  return text;
}

// The rules as the service would write them: one line per port rule, one per network rule. A
// port rule without ranges is written with an empty list, which reads back as such a rule.
std::string write_rules(const QoSRulesTable& table) {
  std::string text;
  for (const QoSRule& rule : table.rules()) {
    if (const auto* p = std::get_if<PortRule>(&rule)) {
      text += p->transport == Transport::Tcp ? "tcp-" : "udp-";
      text += std::to_string(p->qos) + ":";
      for (std::size_t i = 0; i < p->ranges.size(); ++i) {
        if (i) text += ",";
        text += std::to_string(p->ranges[i].first) + "-" + std::to_string(p->ranges[i].last);
      }
    } else {
      const auto& n = std::get<NetworkRule>(rule);
      text += "ip-" + std::to_string(n.qos) + ":" + address_text(n.network) + "/" +
              std::to_string(n.network.prefix_length());
    }
    text += "\n";
  }
  return text;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    const auto at = text.find('\n');
    lines.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return lines;
    text.remove_prefix(at + 1);
  }
}

// Names worth asking the domain patterns: each domain item, and its wildcard filled in.
std::vector<std::string> names_of(std::string_view text) {
  std::vector<std::string> names;
  for (std::string_view line : lines_of(text)) {
    if (line.substr(0, 2) != "do") continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view list = line.substr(colon + 1);
    list = list.substr(0, list.find(':'));
    for (;;) {
      const auto comma = list.find(',');
      std::string item(list.substr(0, comma));
      names.push_back(item);
      for (auto& c : item)
        if (c == '*') c = 'w';
      names.push_back(item);
      names.push_back("x." + item);
      if (comma == std::string_view::npos || names.size() > 64) break;
      list.remove_prefix(comma + 1);
    }
  }
  return names;
}

void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

// A TCP or UDP packet to `destination` (4 or 16 octets) and `port`, with `payload`.
Bytes packet_to(std::span<const std::uint8_t> destination, std::uint8_t protocol, std::uint16_t port,
                std::span<const std::uint8_t> payload = {}) {
  const std::size_t transport = protocol == 6 ? 20 : 8;
  const bool v6 = destination.size() == 16;
  const std::size_t ip = v6 ? 40 : 20;
  Bytes b(ip + transport + payload.size(), 0);
  if (v6) {
    b[0] = 0x60;
    put16(b, 4, static_cast<std::uint16_t>(transport + payload.size()));
    b[6] = protocol;
    b[7] = 64;
    b[8] = 0xfd;
    b[23] = 2;
    std::copy(destination.begin(), destination.end(), b.begin() + 24);
  } else {
    b[0] = 0x45;
    put16(b, 2, static_cast<std::uint16_t>(b.size()));
    b[8] = 64;
    b[9] = protocol;
    b[12] = 10;
    b[15] = 2;
    std::copy(destination.begin(), destination.end(), b.begin() + 16);
  }
  put16(b, ip, 40000);
  put16(b, ip + 2, port);
  if (protocol == 6) b[ip + 12] = 0x50;
  else put16(b, ip + 4, static_cast<std::uint16_t>(8 + payload.size()));
  std::copy(payload.begin(), payload.end(), b.begin() + static_cast<std::ptrdiff_t>(ip + transport));
  return b;
}

// The lines the cache prints go nowhere: the fuzzer's own output stays readable.
telvo_protocol::output::LineWriter& quiet_lines() {
  static auto* lines = new telvo_protocol::output::LineWriter(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  return *lines;
}

void classify_both_ways(const QoSRulesTable& table, const Bytes& packet, vmsdk::qos::SNI& sni) {
  auto summary = PacketAnalyzer::of_data(packet);
  if (!summary) return;
  require(table.match_rules(*summary) == table.match_rules_by_walk(*summary));
  (void)table.classify(*summary, packet, sni);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The reader logs every line of an unknown kind; at this rate that is all the output there is.
  telvo_protocol::log::target("vmsdk::qos").set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The rule text, then (after the first NUL) bytes for packets of the input's own.
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const auto nul = all.find('\0');
  const std::string_view text = all.substr(0, nul);
  const std::string_view tail = nul == std::string_view::npos ? std::string_view() : all.substr(nul + 1);

  const QoSRulesTable table = QoSRulesTable::from_str(text);

  // Whole and line by line.
  std::vector<QoSRule> by_lines;
  for (std::string_view line : lines_of(text)) {
    const QoSRulesTable one = QoSRulesTable::from_str(line);
    by_lines.insert(by_lines.end(), one.rules().begin(), one.rules().end());
  }
  require(same_rules(table.rules(), by_lines));

  // Written back and read again; the domain lines go along as they were.
  std::string written = write_rules(table);
  for (std::string_view line : lines_of(text))
    if (line.substr(0, 2) == "do") written.append(line).append("\n");
  const QoSRulesTable again = QoSRulesTable::from_str(written);
  require(same_rules(table.rules(), again.rules()));
  for (const std::string& name : names_of(text)) require(table.domains().lookup(name) == again.domains().lookup(name));

  // Packets on and beside every rule's edges, and to each network's ends.
  vmsdk::qos::SNI sni(64, quiet_lines());
  const std::uint8_t v4[4] = {93, 184, 216, 34};
  std::vector<Bytes> packets;
  for (const QoSRule& rule : table.rules()) {
    if (packets.size() > 512) break;
    if (const auto* p = std::get_if<PortRule>(&rule)) {
      const std::uint8_t protocol = p->transport == Transport::Tcp ? 6 : 17;
      for (const PortRange& r : p->ranges) {
        for (int port : {r.first - 1, int{r.first}, int{r.last}, r.last + 1}) {
          if (port < 0 || port > 0xFFFF) continue;
          packets.push_back(packet_to(v4, protocol, static_cast<std::uint16_t>(port)));
          packets.push_back(packet_to(v4, protocol == 6 ? 17 : 6, static_cast<std::uint16_t>(port)));
        }
      }
      continue;
    }
    const auto& network = std::get<NetworkRule>(rule).network;
    const auto octets = network.octets();
    Bytes first(octets.begin(), octets.end());
    Bytes last = first;
    const unsigned width = static_cast<unsigned>(octets.size() * 8);
    for (unsigned bit = network.prefix_length(); bit < width; ++bit)
      last[bit / 8] = static_cast<std::uint8_t>(last[bit / 8] | 0x80 >> bit % 8);
    Bytes below = first;
    for (std::size_t i = below.size(); i-- > 0 && below[i]-- == 0;) {
    }
    Bytes above = last;
    for (std::size_t i = above.size(); i-- > 0 && ++above[i] == 0;) {
    }
    for (const Bytes* address : {&first, &last, &below, &above}) {
      packets.push_back(packet_to(*address, 6, 443));
      packets.push_back(packet_to(*address, 17, 53));
    }
  }
  // The input's own packets: whatever the tail holds, and the tail as the payload of each
  // watched flow kind, so the cache reads it.
  const auto* raw = reinterpret_cast<const std::uint8_t*>(tail.data());
  packets.emplace_back(raw, raw + tail.size());
  const std::span<const std::uint8_t> payload(raw, std::min<std::size_t>(tail.size(), 1400));
  packets.push_back(packet_to(v4, 6, 443, payload));
  packets.push_back(packet_to(v4, 6, 80, payload));
  packets.push_back(packet_to(v4, 17, 443, payload));

  for (const Bytes& packet : packets) classify_both_ways(table, packet, sni);
  return 0;
}
