// The uplink's sending thread: packets leave in the order they were read, each with the handle
// it was read under, a full queue holds the reader back instead of dropping, and flush() returns
// only when nothing queued can still reach a handle that is about to be destroyed.
#include "core_daemon/service/uplink_sender.hpp"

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

// What the sender passed on, packet by packet and call by call, and a gate that holds it inside
// a send while closed.
struct Recorder {
  std::mutex mutex;
  std::vector<std::pair<VmSdk*, std::vector<std::uint8_t>>> sent;
  std::vector<std::pair<VmSdk*, std::size_t>> calls;  // the handle and the packets of each call
  std::atomic<bool> open{true};
  std::atomic<int> inside{0};

  UplinkSender::Send send() {
    return [this](VmSdk* sdk, const UplinkSender::Batch& batch) {
      ++inside;
      while (!open) std::this_thread::yield();
      {
        std::lock_guard lock(mutex);
        EXPECT_EQ(batch.lengths.size(), batch.packets.size());
        EXPECT_EQ(batch.results.size(), batch.packets.size());
        calls.emplace_back(sdk, batch.packets.size());
        for (std::size_t i = 0; i < batch.packets.size(); ++i) {
          sent.emplace_back(sdk, std::vector<std::uint8_t>(batch.packets[i], batch.packets[i] + batch.lengths[i]));
          batch.results[i] = static_cast<std::int32_t>(batch.lengths[i]);
        }
      }
      --inside;
    };
  }
  // Closes the gate behind one packet; true once the sender is held inside its send.
  bool hold_in_send(UplinkSender& sender, const std::vector<std::uint8_t>& first) {
    open = false;
    sender.push(handle(1), first);
    sender.wake();
    return testing_support::wait_until([&] { return inside == 1; }, 10s);
  }
  std::vector<std::pair<VmSdk*, std::size_t>> call_list() {
    std::lock_guard lock(mutex);
    return calls;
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
  ASSERT_TRUE(recorder.hold_in_send(sender, packet(1)));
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

TEST(UplinkSender, AWakeUpsPacketsGoInOneCallPerRunOfOneHandle) {
  Recorder recorder;
  UplinkSender sender(recorder.send());
  // Two reads under handle 1, then the handle changes and back: runs of 5, 3 and 2.
  const std::vector<std::pair<std::uintptr_t, std::size_t>> runs = {{1, 5}, {2, 3}, {1, 2}};
  std::size_t n = 0;
  for (const auto& [h, count] : runs) {
    for (std::size_t i = 0; i < count; ++i) sender.push(handle(h), packet(n++));
  }
  sender.wake();
  sender.flush();
  const std::vector<std::pair<VmSdk*, std::size_t>> expected = {{handle(1), 5}, {handle(2), 3}, {handle(1), 2}};
  EXPECT_EQ(recorder.call_list(), expected);
  ASSERT_EQ(recorder.count(), n);
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(recorder.sent[i].second, packet(i)) << i;
}

TEST(UplinkSender, ABatchHoldsWholeReadsOnly) {
  Recorder recorder;
  UplinkSender sender(recorder.send());
  ASSERT_TRUE(recorder.hold_in_send(sender, packet(0)));
  // While the sender is held: one read of three packets ends with its wake, the next read's
  // two packets do not, and must not leave with the first read.
  for (std::size_t i = 1; i <= 3; ++i) sender.push(handle(1), packet(i));
  sender.wake();
  for (std::size_t i = 4; i <= 5; ++i) sender.push(handle(1), packet(i));
  recorder.open = true;
  ASSERT_TRUE(testing_support::wait_until([&] { return recorder.count() == 4; }, 10s));
  sender.flush();
  const std::vector<std::pair<VmSdk*, std::size_t>> expected = {{handle(1), 1}, {handle(1), 3}, {handle(1), 2}};
  EXPECT_EQ(recorder.call_list(), expected);
}

TEST(UplinkSender, AReadLongerThanTheQueueGoesInPartsInOrder) {
  Recorder recorder;
  {
    UplinkSender sender(recorder.send(), 8);
    for (std::size_t i = 0; i < 50; ++i) sender.push(handle(1), packet(i));  // one read, no wake yet
    sender.wake();
    sender.flush();
  }
  ASSERT_EQ(recorder.count(), 50u);
  std::size_t packets = 0;
  for (const auto& [sdk, count] : recorder.call_list()) {
    EXPECT_LE(count, 8u);
    packets += count;
  }
  EXPECT_EQ(packets, 50u);
  for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ(recorder.sent[i].second, packet(i)) << i;
}

}  // namespace
