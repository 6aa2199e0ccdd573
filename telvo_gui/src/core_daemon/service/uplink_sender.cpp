#include "core_daemon/service/uplink_sender.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstring>

namespace telvo_gui::core_daemon::core_service {

UplinkSender::UplinkSender(Send send, std::size_t slots)
    : send_(std::move(send)),
      slots_(std::max<std::size_t>(slots, 1)),
      packets_(slots_.size()),
      lengths_(slots_.size()),
      results_(slots_.size()) {
  thread_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "core-uplink");
    run();
  });
}

UplinkSender::~UplinkSender() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    ready_ = pushed_;
  }
  work_.notify_one();
  thread_.join();
}

void UplinkSender::push(VmSdk* sdk, std::span<const std::uint8_t> packet) {
  if (packet.size() > kMaxPacket) return;
  std::unique_lock lock(mutex_);
  if (pushed_ - sent_ == slots_.size()) {
    // A read longer than the queue: what it has so far goes without waiting for its end.
    ready_ = pushed_;
    work_.notify_one();
    progress_.wait(lock, [&] { return pushed_ - sent_ < slots_.size(); });
  }
  // The sender only reads slots below ready_, and this one is above everything it holds.
  Slot& slot = slots_[pushed_ % slots_.size()];
  slot.sdk = sdk;
  slot.length = packet.size();
  std::memcpy(slot.bytes.data(), packet.data(), packet.size());
  ++pushed_;
}

void UplinkSender::wake() {
  {
    std::lock_guard lock(mutex_);
    if (ready_ == pushed_) return;
    ready_ = pushed_;
  }
  work_.notify_one();
}

void UplinkSender::drained() {
  std::unique_lock lock(mutex_);
  if (ready_ == pushed_) return;
  const std::uint64_t begin = ready_;
  const std::uint64_t end = pushed_;
  ready_ = pushed_;
  if (sent_ != begin) {
    // The sender is still at work on earlier packets: these follow them.
    lock.unlock();
    work_.notify_one();
    return;
  }
  reader_sending_ = true;
  lock.unlock();
  send_range(begin, end);
  lock.lock();
  reader_sending_ = false;
  sent_ = end;
  // Only a flush() from another thread can have readied more meanwhile.
  const bool more = ready_ != sent_ || stopping_;
  lock.unlock();
  progress_.notify_all();
  if (more) work_.notify_one();
}

void UplinkSender::flush() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = pushed_;
  ready_ = pushed_;
  work_.notify_one();
  progress_.wait(lock, [&] { return sent_ >= target; });
}

void UplinkSender::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return !reader_sending_ && (ready_ != sent_ || stopping_); });
    if (ready_ == sent_) return;  // stopping, nothing left
    const std::uint64_t begin = sent_;
    const std::uint64_t end = ready_;
    lock.unlock();
    send_range(begin, end);
    lock.lock();
    sent_ = end;
    progress_.notify_all();
  }
}

void UplinkSender::send_range(std::uint64_t begin, std::uint64_t end) {
  // The slots from begin to end are the sender's until sent_ moves past them; at most slots_.size()
  // of them, which the batch arrays hold.
  std::size_t count = 0;
  VmSdk* sdk = nullptr;
  auto send_run = [&] {
    if (count == 0) return;
    send_(sdk, Batch{{packets_.data(), count}, {lengths_.data(), count}, {results_.data(), count}});
    count = 0;
  };
  for (std::uint64_t i = begin; i < end; ++i) {
    const Slot& slot = slots_[i % slots_.size()];
    if (slot.sdk != sdk) {
      send_run();
      sdk = slot.sdk;
    }
    packets_[count] = slot.bytes.data();
    lengths_[count] = static_cast<std::uint32_t>(slot.length);
    ++count;
  }
  send_run();
}

}  // namespace telvo_gui::core_daemon::core_service
