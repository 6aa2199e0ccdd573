#pragma once
// What one read of an offloading TUN device (TunConfiguration::offload) gave, cut into the whole
// IPv4 packets the tunnel carries: one data frame holds one packet with every checksum complete,
// so a TCP segment of up to 64 KiB is cut at its segment size the way the network card would have,
// and a partial checksum is finished.
//
// A read is a virtio_net_hdr (native byte order) and the packet:
//   flags u8 (1: the checksum at csum_start + csum_offset is partial), gso_type u8 (0: none,
//   1: TCP/IPv4, 0x80: ECN), hdr_len u16, gso_size u16, csum_start u16, csum_offset u16.
#include "telvo_protocol/common/expected.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace telvo_gui::core_daemon::tun_offload {

enum class OffloadError : std::uint8_t {
  Short,          // shorter than the header
  BadChecksum,    // the partial checksum's place lies outside the packet
  Unsupported,    // a segmentation kind the device was not asked for
  BadSegment,     // not a TCP/IPv4 packet whose headers fit, or a segment size of 0
};
constexpr OffloadError last_enumerator(OffloadError) noexcept {
  return OffloadError::BadSegment;
}
std::string_view to_string(OffloadError error) noexcept;

class Segmenter {
 public:
  // Largest packet a segment becomes: the tunnel's frames hold no more.
  static constexpr std::size_t kMaxSegment = 1500;

  // Calls `emit(std::span<const std::uint8_t>)` with each whole packet of `read` (the header and
  // the packet, as read), in order; the number of packets, or why there are none. A packet is
  // only valid during its call. `read` is changed in place.
  template <typename Emit>
  telvo_protocol::expected<std::size_t, OffloadError> split(std::span<std::uint8_t> read, Emit&& emit) {
    auto plan = prepare(read);
    if (!plan) return telvo_protocol::make_unexpected(plan.error());
    if (plan->segments == 0) {
      emit(std::span<const std::uint8_t>(plan->packet));
      return std::size_t{1};
    }
    for (std::size_t i = 0; i < plan->segments; ++i) emit(segment(*plan, i));
    return plan->segments;
  }

 private:
  struct Plan {
    std::span<std::uint8_t> packet;  // without the header
    std::size_t segments = 0;         // 0: the packet goes as it is (its checksum finished)
    std::size_t headers = 0;          // IP and TCP header bytes
    std::size_t ip_header = 0;
    std::size_t segment_size = 0;
  };
  telvo_protocol::expected<Plan, OffloadError> prepare(std::span<std::uint8_t> read);
  std::span<const std::uint8_t> segment(const Plan& plan, std::size_t index);

  std::array<std::uint8_t, kMaxSegment> out_{};
};

}  // namespace telvo_gui::core_daemon::tun_offload
