/*
 * Hands packets from the loop to a second thread through a ring of fixed slots. Two running counts
 * under one mutex describe the ring: their difference is what is still queued, and each modulo the
 * slot count is a position. push wakes the sender only when the ring is full; run takes the whole
 * queued range, sends it unlocked, then marks it sent.
 */
#include "core_daemon/uplink_sender.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstring>

namespace telvo_gui::core_daemon::core_service {

UplinkSender::UplinkSender(Send send, std::size_t slots) : send_(std::move(send)), slots_(std::max<std::size_t>(slots, 1)) {
  thread_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "core-uplink");
    run();
  });
}

UplinkSender::~UplinkSender() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_one();
  thread_.join();
}

void UplinkSender::push(VmSdk* sdk, std::span<const std::uint8_t> packet) {
  if (packet.size() > kMaxPacket) return;
  std::unique_lock lock(mutex_);
  if (pushed_ - sent_ == slots_.size()) {
    // Packets may have been pushed without a wake, so a sleeping sender must be woken here or the
    // wait would never end.
    work_.notify_one();
    progress_.wait(lock, [&] { return pushed_ - sent_ < slots_.size(); });
  }
  // The sender only reads slots below pushed_, and this one is above everything it holds.
  Slot& slot = slots_[pushed_ % slots_.size()];
  slot.sdk = sdk;
  slot.length = packet.size();
  std::memcpy(slot.bytes.data(), packet.data(), packet.size());
  ++pushed_;
}

void UplinkSender::wake() { work_.notify_one(); }

void UplinkSender::flush() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = pushed_;
  work_.notify_one();
  progress_.wait(lock, [&] { return sent_ >= target; });
}

void UplinkSender::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return pushed_ != sent_ || stopping_; });
    if (pushed_ == sent_) return;  // stopping, nothing left
    const std::uint64_t begin = sent_;
    const std::uint64_t end = pushed_;
    lock.unlock();
    // The slots from begin to end are the sender's until sent_ moves past them.
    for (std::uint64_t i = begin; i < end; ++i) {
      const Slot& slot = slots_[i % slots_.size()];
      send_(slot.sdk, std::span<const std::uint8_t>(slot.bytes.data(), slot.length));
    }
    lock.lock();
    // Moved only after the batch's last send, so flush cannot return while a handle queued before
    // it is in use.
    sent_ = end;
    progress_.notify_all();
  }
}

}  // namespace telvo_gui::core_daemon::core_service
