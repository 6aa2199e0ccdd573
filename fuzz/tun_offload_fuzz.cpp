// What an offloading TUN device hands the daemon is whatever a local program wrote to the
// device: a virtio_net_hdr the kernel filled in from that program's socket, then the packet. The
// input is one such read. The segmenter must refuse or cut it without reading or writing outside
// it; what it cuts must be whole IPv4 packets of at most the tunnel's size, each with its own
// length, identification, sequence number and checksums right, carrying the super-packet's
// payload in order; a packet that needs no cutting goes as it came, its partial checksum
// finished so that the receiver's sum holds. The project's fast checksum must agree with a slow
// one on any bytes at any alignment.
#include "core_daemon/service/tun_offload.hpp"
#include "ip_checksum.hpp"

#include "telvo_protocol/tun/configuration.hpp"
#include "telvo_protocol/tun/virtio_net.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

namespace {

namespace vn = telvo_protocol::tun::virtio_net;
namespace ck = ip_checksum;
using telvo_gui::core_daemon::tun_offload::Segmenter;
using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

constexpr std::size_t kHeader = telvo_protocol::tun::kVirtioHeaderSize;
constexpr std::uint8_t kFin = 0x01, kPsh = 0x08, kCwr = 0x80;

void require(bool ok) {
  if (!ok) std::abort();
}

void check_fast_sum(View bytes) {
  for (std::size_t offset = 0; offset < 4 && offset <= bytes.size(); ++offset) {
    const View part = bytes.subspan(offset);
    const std::uint16_t fast = vn::fold(vn::add_bytes(part));
    const std::uint16_t slow = ck::fold(ck::be_sum(part));
    // The fast sum is in the machine's byte order, the slow one in the network's.
    require(fast == static_cast<std::uint16_t>(slow << 8 | slow >> 8));
  }
}

void check_untouched(const vn::VirtioNetHeader& h, View original, View out) {
  require(out.size() == original.size());
  if (!(h.flags & vn::kNeedsChecksum)) {
    require(std::equal(out.begin(), out.end(), original.begin()));
    return;
  }
  const std::size_t field = std::size_t{h.csum_start} + h.csum_offset;
  for (std::size_t i = 0; i < out.size(); ++i) require(i == field || i == field + 1 || out[i] == original[i]);
  // The field held the pseudo-header's sum, which the receiver adds again: with it, the sum from
  // csum_start to the end holds. (A field at an odd distance from the start is no checksum.)
  if (h.csum_offset % 2 != 0) return;
  const std::uint32_t pseudo = std::uint32_t{original[field]} << 8 | original[field + 1];
  require(ck::fold(ck::be_sum(out.subspan(h.csum_start), pseudo)) == 0xFFFF);
}

void check_segment(View packet, std::size_t ip, std::size_t headers, std::size_t size, std::size_t k,
                   std::size_t count, View out) {
  const std::size_t payload = packet.size() - headers;
  const std::size_t offset = k * size;
  const std::size_t length = std::min(size, payload - std::min(payload, offset));
  require(out.size() == headers + length && out.size() <= Segmenter::kMaxSegment);
  require(ck::load16(out, 2) == out.size());
  require(ck::load16(out, 4) == static_cast<std::uint16_t>(ck::load16(packet, 4) + k));
  require(ck::ip_header_holds(out, ip) && ck::tcp_checksum_holds(out, ip));
  require(ck::load32(out, ip + 4) == ck::load32(packet, ip + 4) + static_cast<std::uint32_t>(offset));
  std::uint8_t flags = packet[ip + 13];
  if (k + 1 != count) flags = static_cast<std::uint8_t>(flags & ~(kFin | kPsh));
  if (k != 0) flags = static_cast<std::uint8_t>(flags & ~kCwr);
  require(out[ip + 13] == flags);
  for (std::size_t i = 0; i < headers; ++i) {
    const bool rewritten = (i >= 2 && i < 6) || i == 10 || i == 11 || (i >= ip + 4 && i < ip + 8) || i == ip + 13 ||
                           i == ip + 16 || i == ip + 17;
    require(rewritten || out[i] == packet[i]);
  }
  require(std::equal(out.begin() + static_cast<std::ptrdiff_t>(headers), out.end(),
                     packet.begin() + static_cast<std::ptrdiff_t>(headers + std::min(payload, offset))));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_fast_sum(View(data, size));
  Bytes read(data, data + size);
  Segmenter segmenter;
  std::vector<Bytes> out;
  const auto cut = segmenter.split(read, [&](View packet) { out.emplace_back(packet.begin(), packet.end()); });
  if (!cut) {
    require(to_string(cut.error()) != "unknown");
    return 0;
  }
  require(size >= kHeader && *cut == out.size() && !out.empty());
  vn::VirtioNetHeader h;
  std::memcpy(&h, data, sizeof h);
  const View packet(data + kHeader, size - kHeader);
  if ((h.gso_type & ~vn::kGsoEcn) == vn::kGsoNone) {
    require(out.size() == 1);
    check_untouched(h, packet, out[0]);
    return 0;
  }
  require((h.gso_type & ~vn::kGsoEcn) == vn::kGsoTcpV4 && h.gso_size > 0);
  const std::size_t ip = std::size_t{packet[0] & 0x0Fu} * 4;
  const std::size_t headers = ip + static_cast<std::size_t>(packet[ip + 12] >> 4) * 4;
  const std::size_t payload = packet.size() - headers;
  require(out.size() == std::max<std::size_t>(1, (payload + h.gso_size - 1) / h.gso_size));
  for (std::size_t k = 0; k < out.size(); ++k) check_segment(packet, ip, headers, h.gso_size, k, out.size(), out[k]);
  return 0;
}
