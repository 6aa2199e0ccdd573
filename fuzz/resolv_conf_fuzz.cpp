// A resolv.conf is outside input: reading it must never crash, every server it yields is asked
// on the given port, and the reading agrees with a slow one written from the same rules over
// decoded characters.
#include "dns_client/system.hpp"
#include "telvo_protocol/common/utf8.hpp"

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace dc = vmsdk::dns_client;
namespace ip = boost::asio::ip;

void check(bool condition) {
  if (!condition) std::abort();
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Valid UTF-8 only (the caller checks).
std::u32string decode(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const std::size_t n = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
    char32_t c = n == 1 ? b : n == 2 ? b & 0x1f : n == 3 ? b & 0x0f : b & 0x07;
    for (std::size_t k = 1; k < n; ++k) c = c << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    out.push_back(c);
    i += n;
  }
  return out;
}

std::vector<ip::udp::endpoint> reference(std::string_view text, std::uint16_t port) {
  std::vector<ip::udp::endpoint> out;
  std::vector<std::u32string> lines(1);
  for (const char32_t c : decode(text)) {
    if (c == U'\n') {
      lines.emplace_back();
    } else {
      lines.back().push_back(c);
    }
  }
  for (auto& line : lines) {
    if (!line.empty() && line.back() == U'\r') line.pop_back();
    std::vector<std::u32string> words(1);
    for (const char32_t c : line) {
      if (is_space(c)) {
        if (!words.back().empty()) words.emplace_back();
      } else {
        words.back().push_back(c);
      }
    }
    if (words.back().empty()) words.pop_back();
    // The trimmed line starts with the first word; ten ASCII letters are ten bytes.
    if (words.empty() || words[0].substr(0, 10) != U"nameserver" || words.size() < 2) continue;
    // An address is ASCII without NUL; anything else in the word makes it no address.
    std::string address;
    bool plain = true;
    for (const char32_t c : words[1]) {
      plain = plain && c != 0 && c < 0x80;
      address.push_back(static_cast<char>(c));
    }
    if (!plain) continue;
    ip::address_v4::bytes_type v4{};
    ip::address_v6::bytes_type v6{};
    if (::inet_pton(AF_INET, address.c_str(), v4.data()) == 1) {
      out.emplace_back(ip::address_v4(v4), port);
    } else if (::inet_pton(AF_INET6, address.c_str(), v6.data()) == 1) {
      out.emplace_back(ip::address_v6(v6), port);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::uint16_t port = size > 0 && data[0] == 'x' ? 5353 : dc::kNameserverPort;
  const auto servers = dc::parse_resolv_conf(text, port);
  if (servers) {
    check(!servers->empty());
    for (const auto& server : *servers) {
      check(server.addr.port() == port);
      if (server.addr.address().is_v6()) check(server.addr.address().to_v6().scope_id() == 0);
      check(!dc::debug_text(server).empty());
    }
  } else {
    check(servers.error().text == "No upstream servers found");
  }
  if (!telvo_protocol::utf8::is_valid(text)) return 0;
  const auto expected = reference(text, port);
  if (!servers) {
    check(expected.empty());
    return 0;
  }
  check(servers->size() == expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) check((*servers)[i].addr == expected[i]);
  return 0;
}
