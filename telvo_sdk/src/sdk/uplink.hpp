#pragma once
// The uplink's own state, shared by the object's life (sdk.cpp makes and releases it) and the
// uplink's calls (uplink.cpp).
#include "clock.hpp"
#include "sdk/qos_slot.hpp"
#include "sdk/sdk.hpp"
#include "sdk/uplink_batch.hpp"
#include "shared.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

namespace vmsdk {

// Everything only the uplink uses. The frame buffer lives here rather than on the caller's stack
// so that a host thread with a small stack is not charged for it; it, the batch's buffers and the
// server-name cache are made by the first call that needs them, since many windows never send.
struct SDK::Uplink {
  Uplink(SharedPtr<QosTable> qos_table, SharedPtr<DisableRoutesSet> routes, const Clock& time)
      : qos(std::move(qos_table)),
        disable_routes(std::move(routes)),
        clock(&time),
        last_traffic_report(time.now()),
        batch(time) {}

  using Frame = std::array<std::uint8_t, uplink::kFrameBufferSize>;
  // Null when there is no memory for it.
  Frame* frame() noexcept {
    if (!frame_buffer) frame_buffer.reset(new (std::nothrow) Frame);
    return frame_buffer.get();
  }

  SharedPtr<QosTable> qos;
  SharedPtr<DisableRoutesSet> disable_routes;
  const Clock* clock;
  Clock::time_point last_traffic_report;
  std::uint64_t sent_bytes = 0;
  std::unique_ptr<Frame> frame_buffer;
  // The batch entry's slots and its road out; what the socket's path refuses of segmentation,
  // and until when, is kept here.
  uplink::DatagramBatch batch;
  // A flow's name, once read, serves its later packets; made at the first packet a rule table
  // classifies.
  std::unique_ptr<ServerNameCache> server_names;
};

}  // namespace vmsdk
