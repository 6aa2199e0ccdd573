// The uplink: vmBlockTunWrite and its batch, from a TUN packet to a sealed data frame sent to
// the session's access server.
#include "sdk/uplink.hpp"

#include "telvo_protocol/crypt/payload_cipher.hpp"
#include "telvo_protocol/frame.hpp"
#include "telvo_protocol/utils/packet.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <span>
#include <utility>

namespace vmsdk {

namespace {

using telvo_protocol::make_unexpected;

// The header mask of a data frame: 1..61 from the calling thread's own generator, so the uplink
// shares no random state with the engine thread.
std::uint8_t random_mask() noexcept {
  thread_local std::minstd_rand generator(std::random_device{}());
  const auto b = static_cast<std::uint8_t>(generator());
  return static_cast<std::uint8_t>(b % 61 + 1);
}

// The uplink's checks before any lock: no packet, or one no frame can carry (refused before
// the copy, which it would not fit).
std::optional<UplinkResult> refused_before_lock(const std::uint8_t* packet, std::uint32_t length) noexcept {
  if (!packet || length == 0) return UplinkResult::BadArguments;
  if (length > uplink::kLargestPacket) return UplinkResult::PacketTooLarge;
  return std::nullopt;
}

}  // namespace

void SDK::set_send_calls_for_testing(uplink::SendCalls& calls) { uplink_->batch.set_calls(calls); }
bool SDK::uplink_segmenting() const { return uplink_->batch.segmenting(); }
const SharedPtr<QosTable>& SDK::qos_table() const { return uplink_->qos; }
const SharedPtr<DisableRoutesSet>& SDK::disable_routes() const { return uplink_->disable_routes; }

int SDK::session_socket(const inner::UdpSendInfo& session) const noexcept {
  if (session.key.empty() || session.nonce.empty() || session.ssid == 0) return -1;
  // Stopped: the socket is closed, and an engine that registered a session on its way out must
  // not make the uplink write to the old descriptor number.
  return socket_fd_.load(std::memory_order_acquire);
}

UplinkOutcome SDK::seal(Uplink& state, const std::uint8_t* packet, std::uint32_t length,
                        const inner::UdpSendInfo& session, std::span<std::uint8_t, uplink::kFrameBufferSize> frame) {
  using namespace uplink;
  using enum UplinkResult;
  // Nothing of the buffer needs clearing: the header, the packet and its tag, every byte the
  // datagram carries, are written for this packet.
  std::memcpy(frame.data() + kHeaderSize, packet, length);
  const std::span<std::uint8_t> payload(frame.data() + kHeaderSize, length);

  auto summary = telvo_protocol::utils::packet::PacketAnalyzer::of_data(payload);
  if (!summary) return make_unexpected(UnreadablePacket);

  std::uint8_t qos_class = 1;
  if (auto table = state.qos->read()) {
    // The server-name cache may fail to be made or to grow. That costs this packet its class, not
    // the session: an exception leaving here would poison UdpSendInfo and refuse every later packet.
    try {
      if (!state.server_names) state.server_names = std::make_unique<ServerNameCache>();
      if (auto found = classify(**table, *summary, payload, *state.server_names)) qos_class = *found;
    } catch (...) {
      qos_class = 1;
    }
  }

  // Taken only after the QoS lock is released: the uplink never holds two of the engine's
  // records at once beside UdpSendInfo.
  if (auto routes = state.disable_routes->read()) {
    const auto& tree = **routes;
    if (tree && !tree->empty()) {
      if (auto destination = summary->destination_address().to_v4_uint()) {
        if (tree->contains(*destination)) return make_unexpected(Dropped);
      }
    }
  }

  auto sealed = telvo_protocol::crypt::x86::session_encrypt_in_place(payload, session.algorithm, session.key,
                                                                     session.nonce);
  if (!sealed) return make_unexpected(CipherError);
  if (!*sealed) return make_unexpected(NoTag);
  std::memcpy(frame.data() + kHeaderSize + length, (*sealed)->data(), kTagSize);

  telvo_protocol::PacketBuilder builder{std::nullopt, frame.first(kHeaderSize), session.ssid, random_mask()};
  // Cannot happen: the sizes are fixed.
  if (!builder.fill_proxy_header(length, kTagSize, qos_class)) return make_unexpected(CipherError);
  return static_cast<std::int32_t>(kHeaderSize + length + kTagSize);
}

UplinkOutcome SDK::count_sent(Uplink& state, std::int32_t bytes, Clock::time_point now) {
  state.sent_bytes += static_cast<std::uint64_t>(bytes);
  // Whole milliseconds: 100.9 ms is still within the interval.
  if (std::chrono::duration_cast<std::chrono::milliseconds>(now - state.last_traffic_report) >
      uplink::kReportInterval) {
    const std::uint64_t count = std::exchange(state.sent_bytes, 0);
    state.last_traffic_report = now;
    if (!post(message::TxBytes{count})) return make_unexpected(UplinkResult::ReportNotPosted);
  }
  return bytes;
}

UplinkOutcome SDK::block_tun_write(const std::uint8_t* packet, std::uint32_t length) {
  using enum UplinkResult;
  if (const auto refused = refused_before_lock(packet, length)) return make_unexpected(*refused);

  // Held for the whole call, so the session cannot change between sealing and sending.
  auto info = send_info_->read();
  if (!info) return make_unexpected(PoisonedSession);
  const inner::UdpSendInfo& session = **info;
  const int socket = session_socket(session);
  if (socket < 0) return make_unexpected(NoSession);
  // A live socket under the read lock: the state is there until the write lock is taken.
  Uplink& state = *uplink_;
  auto* frame = state.frame();
  if (!frame) return make_unexpected(SendFailed);

  const auto datagram = seal(state, packet, length, session, *frame);
  if (!datagram) return datagram;
  const ssize_t sent = ::sendto(socket, frame->data(), static_cast<std::size_t>(*datagram), MSG_NOSIGNAL,
                                session.address.data(), static_cast<socklen_t>(session.address.size()));
  if (sent < 0) return make_unexpected(SendFailed);
  return count_sent(state, static_cast<std::int32_t>(sent), state.clock->now());
}

std::int32_t SDK::block_tun_write_batch(const std::uint8_t* const* packets, const std::uint32_t* lengths,
                                        std::uint32_t count, std::int32_t* results) {
  const auto handled = static_cast<std::int32_t>(std::min<std::uint32_t>(count, INT32_MAX));
  const auto total = static_cast<std::size_t>(handled);
  for (std::size_t first = 0; first < total; first += uplink::kBatchSlots) {
    write_piece(packets + first, lengths + first, std::min(uplink::kBatchSlots, total - first), results + first);
  }
  return handled;
}

void SDK::write_piece(const std::uint8_t* const* packets, const std::uint32_t* lengths, std::size_t count,
                      std::int32_t* results) {
  using enum UplinkResult;
  // Packets past the checks that come before any lock; each one's result is still to come.
  std::array<bool, uplink::kBatchSlots> open{};
  bool any_open = false;
  for (std::size_t i = 0; i < count; ++i) {
    if (const auto refused = refused_before_lock(packets[i], lengths[i])) {
      results[i] = static_cast<std::int32_t>(*refused);
    } else {
      open[i] = true;
      any_open = true;
    }
  }
  if (!any_open) return;
  const auto close_open = [&](UplinkResult result) {
    for (std::size_t i = 0; i < count; ++i) {
      if (open[i]) results[i] = static_cast<std::int32_t>(result);
    }
  };

  // Held for the whole piece, as block_tun_write holds it for its packet: the piece is sealed
  // and sent into one session.
  auto info = send_info_->read();
  if (!info) return close_open(PoisonedSession);
  const inner::UdpSendInfo& session = **info;
  const int socket = session_socket(session);
  if (socket < 0) return close_open(NoSession);
  Uplink& state = *uplink_;
  uplink::DatagramBatch& batch = state.batch;
  if (!batch.hold_slots()) return close_open(SendFailed);
  batch.follow_session(session.published);

  // The packet each datagram of the batch carries.
  std::array<std::size_t, uplink::kBatchSlots> packet_of{};
  batch.clear();
  for (std::size_t i = 0; i < count; ++i) {
    if (!open[i]) continue;
    const auto datagram = seal(state, packets[i], lengths[i], session, batch.next_slot());
    if (!datagram) {
      results[i] = to_c_result(datagram);
      continue;
    }
    packet_of[batch.size()] = i;
    batch.add(static_cast<std::size_t>(*datagram));
  }
  if (batch.size() == 0) return;
  batch.send(socket, session.address.data(), static_cast<socklen_t>(session.address.size()));

  // The piece left at one moment: the first datagram sent may post the count, as the first
  // packet past the interval would, and the others of the piece then find the interval fresh.
  std::optional<Clock::time_point> now;
  for (std::size_t k = 0; k < batch.size(); ++k) {
    const std::size_t i = packet_of[k];
    const std::int32_t sent = batch.sent(k);
    if (sent < 0) {
      results[i] = static_cast<std::int32_t>(SendFailed);
      continue;
    }
    if (!now) now = state.clock->now();
    try {
      results[i] = to_c_result(count_sent(state, sent, *now));
    } catch (...) {
      // What vmBlockTunWrite answers when its call throws; the other packets keep theirs.
      results[i] = static_cast<std::int32_t>(BadArguments);
    }
  }
  batch.clear();
}

}  // namespace vmsdk
