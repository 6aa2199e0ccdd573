// The downlink's TCP merge sees packets that came out of the tunnel, so whatever the peer sent.
// One input is a sequence of packets, each merged by both writers of an offloading TUN device:
// the daemon's TunMerge (exact order, runs held across a pass) and the test relay's batch
// Coalescer (testing/tcp_coalescer.hpp; a pass is a batch). Every write must stand for the
// packets that went in: a lone packet as it came, a super-packet as a valid IPv4 packet of the
// right length whose payload is the members' payloads in order behind the first member's
// headers, with the header the kernel needs to cut it again.
// Cut again by the daemon's own segmenter, a super-packet gives back the members themselves
// (their IP identification and header checksum aside). Nothing is lost, doubled or reordered
// within a flow, and nothing stays held past the end of a pass.
//
// Input: records of an operation byte, a big-endian 16-bit length and that many bytes.
//   0x01 write the length into the IPv4 total length    0x02 fill in the IP header checksum
//   0x04 fill in the TCP checksum                        0x08 the bytes are the payload of the
//   0x10 with 0x08: PSH                                       next segment of the packet before
//   0x40 the pass ends after this packet                 0x80 the daemon's device goes away
#include "core_daemon/service/tun_merge.hpp"
#include "core_daemon/service/tun_offload.hpp"
#include "ip_checksum.hpp"

#include "telvo_protocol/tun/tcp_coalesce.hpp"
#include "telvo_protocol/tun/virtio_net.hpp"
#include "testing/tcp_coalescer.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace {

namespace tc = telvo_protocol::tun::tcp_coalesce;
namespace vn = telvo_protocol::tun::virtio_net;
namespace ck = ip_checksum;
using telvo_gui::core_daemon::core_service::TunMerge;
using telvo_gui::core_daemon::tun_offload::Segmenter;
using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

constexpr std::uint8_t kFixLength = 0x01, kFixIp = 0x02, kFixTcp = 0x04, kContinue = 0x08, kPush = 0x10;
constexpr std::uint8_t kEndPass = 0x40, kDrop = 0x80;
constexpr std::uint8_t kTcpPsh = 0x08;

void require(bool ok) {
  if (!ok) std::abort();
}

struct Step {
  Bytes packet;
  std::uint8_t op = 0;
};

// IP and TCP header bytes of a TCP/IPv4 packet, when it has them whole.
std::size_t tcp_headers(View p) {
  if (p.size() < 20 || (p[0] >> 4) != 4 || p[9] != 6) return 0;
  const std::size_t ip = std::size_t{p[0] & 0x0Fu} * 4;
  if (ip < 20 || p.size() < ip + 20) return 0;
  const std::size_t all = ip + static_cast<std::size_t>(p[ip + 12] >> 4) * 4;
  return all >= ip + 20 && all <= p.size() ? all : 0;
}

// The next segment of `before`'s flow carrying `payload`, as a sender would make it.
Bytes next_segment(const Bytes& before, View payload, bool push) {
  const std::size_t headers = tcp_headers(before);
  Bytes p(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(headers));
  p.insert(p.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(std::min(payload.size(), 0xFFFF - headers)));
  const std::size_t ip = std::size_t{p[0] & 0x0Fu} * 4;
  const std::uint32_t seq = ck::load32(before, ip + 4) + static_cast<std::uint32_t>(before.size() - headers);
  for (int i = 0; i < 4; ++i) p[ip + 4 + i] = static_cast<std::uint8_t>(seq >> (24 - 8 * i));
  ck::store16(p, 4, static_cast<std::uint16_t>(ck::load16(before, 4) + 1));
  p[ip + 13] = static_cast<std::uint8_t>(push ? p[ip + 13] | kTcpPsh : p[ip + 13] & ~kTcpPsh);
  ck::store16(p, 2, static_cast<std::uint16_t>(p.size()));
  ck::seal_ipv4(p, true, true);
  return p;
}

std::vector<Step> decode(const std::uint8_t* data, std::size_t size) {
  std::vector<Step> steps;
  std::size_t at = 0;
  while (at + 3 <= size) {
    Step step;
    step.op = data[at];
    const std::size_t length = std::min<std::size_t>(std::size_t{data[at + 1]} << 8 | data[at + 2], size - at - 3);
    const View bytes(data + at + 3, length);
    at += 3 + length;
    if ((step.op & kContinue) && !steps.empty() && tcp_headers(steps.back().packet) != 0) {
      step.packet = next_segment(steps.back().packet, bytes, step.op & kPush);
    } else {
      step.packet.assign(bytes.begin(), bytes.end());
      if ((step.op & kFixLength) && step.packet.size() >= 4) ck::store16(step.packet, 2, static_cast<std::uint16_t>(length));
      ck::seal_ipv4(step.packet, step.op & kFixIp, step.op & kFixTcp);
    }
    steps.push_back(std::move(step));
  }
  return steps;
}

bool same_except(View a, View b, std::size_t length, std::initializer_list<std::size_t> skipped) {
  for (std::size_t i = 0; i < length; ++i) {
    bool skip = false;
    for (const std::size_t s : skipped) skip = skip || s == i;
    if (!skip && a[i] != b[i]) return false;
  }
  return true;
}

// A super-packet and the header before it against the packets it must stand for, in order.
void check_super(const vn::VirtioNetHeader& h, View super, const std::vector<View>& members) {
  require(h.flags == vn::kNeedsChecksum && h.gso_type == vn::kGsoTcpV4);
  require(h.csum_start == 20 && h.csum_offset == 16);
  const std::size_t headers = h.hdr_len, size = h.gso_size, n = members.size();
  require(n >= 2 && n <= tc::kMaxSegments && size > 0);
  require(super.size() <= tc::kMaxLength && super.size() > headers && headers >= 40);
  require(super[0] == 0x45 && ck::load16(super, 2) == super.size() && ck::ip_header_holds(super, 20));
  // The partial checksum the kernel finishes: the pseudo-header's sum over the whole TCP part.
  require(ck::load16(super, 36) == ck::fold(ck::tcp_pseudo(super, super.size() - 20)));
  require((super[33] & kTcpPsh) == (members.back()[33] & kTcpPsh));

  const std::uint32_t first_seq = ck::load32(members[0], 24);
  std::size_t at = headers;
  for (std::size_t k = 0; k < n; ++k) {
    const View m = members[k];
    require(m.size() > headers);
    const std::size_t payload = m.size() - headers;
    require(k + 1 == n ? payload <= size : payload == size);
    require((m[33] & ~kTcpPsh) == (super[33] & ~kTcpPsh));
    require(k + 1 == n || (m[33] & kTcpPsh) == 0);
    require(ck::load32(m, 24) == first_seq + static_cast<std::uint32_t>(k * size));
    // The kernel trusts a super-packet's partial checksum: a member whose own checksums fail
    // must have gone alone, for the kernel to drop.
    require(ck::ip_header_holds(m, 20) && ck::tcp_checksum_holds(m, 20));
    if (k == 0) {
      require(same_except(m, super, headers, {2, 3, 10, 11, 33, 36, 37}));
    } else {
      require(same_except(m, super, headers, {2, 3, 4, 5, 10, 11, 24, 25, 26, 27, 33, 36, 37}));
    }
    require(std::memcmp(m.data() + headers, super.data() + at, payload) == 0);
    at += payload;
  }
  require(at == super.size());

  // Cut again the way the daemon cuts what the kernel hands it: the members come back.
  if (headers + size > Segmenter::kMaxSegment) return;
  Bytes read(sizeof h);
  std::memcpy(read.data(), &h, sizeof h);
  read.insert(read.end(), super.begin(), super.end());
  Segmenter segmenter;
  std::size_t k = 0;
  const auto cut = segmenter.split(read, [&](View segment) {
    require(k < n && segment.size() == members[k].size());
    require(same_except(segment, members[k], segment.size(), {4, 5, 10, 11}));
    ++k;
  });
  require(cut && *cut == n && k == n);
}

vn::VirtioNetHeader header_of(const iovec& piece) {
  require(piece.iov_len == sizeof(vn::VirtioNetHeader));
  vn::VirtioNetHeader h;
  std::memcpy(&h, piece.iov_base, sizeof h);
  return h;
}

bool plain(const vn::VirtioNetHeader& h) {
  return h.flags == 0 && h.gso_type == 0 && h.hdr_len == 0 && h.gso_size == 0 && h.csum_start == 0 &&
         h.csum_offset == 0;
}

// The daemon's merge: every write stands for the packets at the front of those not yet written.
class TunMergeCheck {
 public:
  void add(const Bytes& packet) {
    pending_.push_back(&packet);
    take(merge_.add(packet));
  }
  void end_pass() {
    take(merge_.end_pass());
    require(!merge_.holding() && pending_.empty());
  }
  void drop() {
    // What is held is all that is not written: the writes before it kept the order.
    merge_.drop();
    pending_.clear();
  }

 private:
  void take(std::span<const TunMerge::Write> writes) {
    for (const auto& write : writes) {
      const auto h = header_of(write[0]);
      const View packet(static_cast<const std::uint8_t*>(write[1].iov_base), write[1].iov_len);
      require(!pending_.empty());
      if (plain(h)) {
        require(std::equal(packet.begin(), packet.end(), pending_.front()->begin(), pending_.front()->end()));
        pending_.pop_front();
        continue;
      }
      require(h.gso_size > 0 && packet.size() > h.hdr_len);
      const std::size_t n = (packet.size() - h.hdr_len + h.gso_size - 1) / h.gso_size;
      require(n <= pending_.size());
      std::vector<View> members;
      for (std::size_t k = 0; k < n; ++k) {
        members.emplace_back(*pending_.front());
        pending_.pop_front();
      }
      check_super(h, packet, members);
    }
    if (!merge_.holding()) require(pending_.empty());
  }

  TunMerge merge_;
  std::deque<const Bytes*> pending_;
};

// The flow a TCP/IPv4 packet belongs to as the merge tells flows apart: addresses and ports.
std::optional<std::array<std::uint8_t, 12>> flow_of(View p) {
  if (p.size() < 40 || (p[0] >> 4) != 4 || p[9] != 6 || (p[0] & 0x0F) < 5) return std::nullopt;
  const std::size_t ip = std::size_t{p[0] & 0x0Fu} * 4;
  if (p.size() < ip + 4) return std::nullopt;
  std::array<std::uint8_t, 12> key{};
  std::memcpy(key.data(), p.data() + 12, 8);
  std::memcpy(key.data() + 8, p.data() + ip, 4);
  return key;
}

// The batch merge over one pass: each packet in exactly one write, flows in order.
void check_batch(const std::vector<const Bytes*>& batch) {
  if (batch.empty()) return;
  std::vector<Bytes> copies;  // the coalescer rewrites the headers of a super-packet's first
  copies.reserve(batch.size());
  std::unordered_map<const std::uint8_t*, std::size_t> index_of;
  testing_support::tcp_coalescer::Coalescer coalescer;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    Bytes copy;
    copy.reserve(batch[i]->size() + 1);  // a distinct address even when empty
    copy.assign(batch[i]->begin(), batch[i]->end());
    copies.push_back(std::move(copy));
    index_of[copies.back().data()] = i;
    coalescer.add(copies.back());
  }
  std::vector<bool> seen(batch.size(), false);
  std::map<std::array<std::uint8_t, 12>, std::size_t> last_of_flow;
  std::size_t packets = 0;
  auto member = [&](std::size_t i) {
    require(!seen[i]);
    seen[i] = true;
    if (const auto flow = flow_of(*batch[i])) {
      const auto [it, fresh] = last_of_flow.try_emplace(*flow, i);
      require(fresh || it->second < i);
      it->second = i;
    }
  };
  for (const auto& write : coalescer.finish()) {
    require(write.pieces.size() >= 2);
    const auto h = header_of(write.pieces[0]);
    const auto first = index_of.find(static_cast<const std::uint8_t*>(write.pieces[1].iov_base));
    require(first != index_of.end() && write.pieces[1].iov_len == batch[first->second]->size());
    packets += write.segments;
    if (plain(h)) {
      require(write.pieces.size() == 2 && write.segments == 1 && write.bytes == batch[first->second]->size());
      require(copies[first->second] == *batch[first->second]);
      member(first->second);
      continue;
    }
    require(write.segments == write.pieces.size() - 1);
    std::vector<View> members{*batch[first->second]};
    Bytes super(copies[first->second]);
    std::size_t bytes = super.size();
    member(first->second);
    std::size_t previous = first->second;
    for (std::size_t k = 2; k < write.pieces.size(); ++k) {
      const auto* start = static_cast<const std::uint8_t*>(write.pieces[k].iov_base) - h.hdr_len;
      const auto next = index_of.find(start);
      require(next != index_of.end() && next->second > previous);
      require(write.pieces[k].iov_len + h.hdr_len == batch[next->second]->size());
      previous = next->second;
      member(next->second);
      members.emplace_back(*batch[next->second]);
      bytes += batch[next->second]->size();
      super.insert(super.end(), start + h.hdr_len, start + batch[next->second]->size());
    }
    require(write.bytes == bytes);
    check_super(h, super, members);
  }
  require(packets == batch.size());
  for (const bool s : seen) require(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<Step> steps = decode(data, size);
  TunMergeCheck merge;
  std::vector<const Bytes*> batch;
  for (const Step& step : steps) {
    merge.add(step.packet);
    batch.push_back(&step.packet);
    if (step.op & kDrop) merge.drop();
    if (step.op & kEndPass) {
      merge.end_pass();
      check_batch(batch);
      batch.clear();
    }
  }
  merge.end_pass();
  check_batch(batch);
  return 0;
}
