// The uplink's sending thread: packets leave in the order they were read, each with the handle
// it was read under, a full queue holds the reader back instead of dropping, and flush() returns
// only when nothing queued can still reach a handle that is about to be destroyed.
#include "core_daemon/uplink_sender.hpp"

#include "testing/wait.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

using telvo_gui::core_daemon::core_service::UplinkSender;
using namespace std::chrono_literals;

VmSdk* handle(std::uintptr_t n) { return reinterpret_cast<VmSdk*>(n); }

// What the sender passed on, and a gate that holds it inside a send while closed.
struct Recorder {
  std::mutex mutex;
  std::vector<std::pair<VmSdk*, std::vector<std::uint8_t>>> sent;
  std::atomic<bool> open{true};
  std::atomic<int> inside{0};

  UplinkSender::Send send() {
    return [this](VmSdk* sdk, std::span<const std::uint8_t> packet) {
      ++inside;
      while (!open) std::this_thread::yield();
      {
        std::lock_guard lock(mutex);
        sent.emplace_back(sdk, std::vector<std::uint8_t>(packet.begin(), packet.end()));
      }
      --inside;
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return sent.size();
  }
};

std::vector<std::uint8_t> packet(std::size_t n) {
  return std::vector<std::uint8_t>(1 + n % 1400, static_cast<std::uint8_t>(n));
}

TEST(UplinkSender, PacketsLeaveInOrderWithTheirHandleAcrossAQueueThatFillsUp) {
  Recorder recorder;
  {
    UplinkSender sender(recorder.send(), 4);  // far fewer slots than packets: push must wait
    for (std::size_t i = 0; i < 1000; ++i) {
      sender.push(handle(1 + i / 300), packet(i));
      if (i % 7 == 0) sender.wake();
    }
    sender.flush();
    EXPECT_EQ(recorder.count(), 1000u);
  }
  ASSERT_EQ(recorder.sent.size(), 1000u);
  for (std::size_t i = 0; i < 1000; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(recorder.sent[i].first, handle(1 + i / 300));
    EXPECT_EQ(recorder.sent[i].second, packet(i));
  }
}

TEST(UplinkSender, FlushWaitsForThePacketBeingSent) {
  Recorder recorder;
  UplinkSender sender(recorder.send());
  recorder.open = false;
  sender.push(handle(1), packet(1));
  sender.wake();
  ASSERT_TRUE(testing_support::wait_until([&] { return recorder.inside == 1; }, 10s));
  std::atomic<bool> flushed{false};
  std::thread flusher([&] {
    sender.flush();
    flushed = true;
  });
  // The sender is held inside its send: flush cannot be done, however long it is given.
  EXPECT_FALSE(testing_support::wait_until([&] { return flushed.load(); }, 200ms));
  recorder.open = true;
  flusher.join();
  EXPECT_TRUE(flushed);
  EXPECT_EQ(recorder.count(), 1u);
}

TEST(UplinkSender, WhatIsQueuedAtTheEndIsSentAndAnOversizedPacketIsNot) {
  Recorder recorder;
  {
    UplinkSender sender(recorder.send());
    sender.push(handle(1), std::vector<std::uint8_t>(UplinkSender::kMaxPacket + 1, 0));
    sender.push(handle(1), packet(5));
    sender.push(handle(2), packet(6));
  }  // no wake, no flush: the destructor still sends them
  ASSERT_EQ(recorder.sent.size(), 2u);
  EXPECT_EQ(recorder.sent[0].second, packet(5));
  EXPECT_EQ(recorder.sent[1].first, handle(2));
}

}  // namespace
