// The uplink's sending thread: packets leave in the order they were read, each with the handle
// it was read under, a full queue holds the reader back instead of dropping, and flush() returns
// only when nothing queued can still reach a handle that is about to be destroyed. What the
// reader sends itself once the device is drained keeps that order, and never overlaps a send of
// the sender's: the SDK takes one caller at a time.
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
  std::vector<std::thread::id> callers;                // the thread of each call
  std::atomic<bool> open{true};
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};

  UplinkSender::Send send() {
    return [this](VmSdk* sdk, const UplinkSender::Batch& batch) {
      const int now = ++inside;
      for (int most = most_inside; now > most && !most_inside.compare_exchange_weak(most, now);) {
      }
      while (!open) std::this_thread::yield();
      {
        std::lock_guard lock(mutex);
        EXPECT_EQ(batch.lengths.size(), batch.packets.size());
        EXPECT_EQ(batch.results.size(), batch.packets.size());
        calls.emplace_back(sdk, batch.packets.size());
        callers.push_back(std::this_thread::get_id());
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
  // Flushes from another thread while a send is held at the gate, then opens it: true when the
  // flush was still waiting after a while, however long it is given, and returned once open.
  bool flush_waits_for_the_held_send(UplinkSender& sender) {
    std::atomic<bool> flushed{false};
    std::thread flusher([&] {
      sender.flush();
      flushed = true;
    });
    const bool early = testing_support::wait_until([&] { return flushed.load(); }, 200ms);
    open = true;
    flusher.join();
    EXPECT_FALSE(early) << "flush returned while a send was held";
    return !early && flushed;
  }
  std::vector<std::pair<VmSdk*, std::size_t>> call_list() {
    std::lock_guard lock(mutex);
    return calls;
  }
  std::vector<std::thread::id> caller_list() {
    std::lock_guard lock(mutex);
    return callers;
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
  // The sender is held inside its send: flush cannot be done, however long it is given.
  EXPECT_TRUE(recorder.flush_waits_for_the_held_send(sender));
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

TEST(UplinkSender, ShortReadsOfAnIdleSenderLeaveOnTheReadersThreadOnceDrained) {
  Recorder recorder;
  UplinkSender sender(recorder.send());
  // Three lone ACKs under two handles, read one after the other: nothing leaves before the
  // device is drained, then all of them at once, here, one call per run of one handle.
  sender.push(handle(1), packet(1));
  sender.push(handle(1), packet(2));
  sender.push(handle(2), packet(3));
  EXPECT_FALSE(testing_support::wait_until([&] { return recorder.count() > 0; }, 50ms));
  sender.drained();
  EXPECT_EQ(recorder.count(), 3u);  // sent before drained() returned
  const std::vector<std::pair<VmSdk*, std::size_t>> expected = {{handle(1), 2}, {handle(2), 1}};
  EXPECT_EQ(recorder.call_list(), expected);
  for (const auto& caller : recorder.caller_list()) EXPECT_EQ(caller, std::this_thread::get_id());
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(recorder.sent[i].second, packet(i + 1)) << i;
  sender.drained();  // nothing new: nothing sent
  sender.flush();
  EXPECT_EQ(recorder.call_list().size(), 2u);
}

TEST(UplinkSender, ShortReadsBehindABusySenderGoToItInOrder) {
  Recorder recorder;
  UplinkSender sender(recorder.send());
  ASSERT_TRUE(recorder.hold_in_send(sender, packet(0)));
  sender.push(handle(1), packet(1));
  sender.push(handle(2), packet(2));
  // The sender has not finished packet 0: sending these here would overtake it, and call the
  // SDK from two threads at once.
  sender.drained();
  EXPECT_EQ(recorder.count(), 0u);
  recorder.open = true;
  sender.flush();
  ASSERT_EQ(recorder.count(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(recorder.sent[i].second, packet(i)) << i;
  EXPECT_EQ(recorder.sent[2].first, handle(2));
  for (const auto& caller : recorder.caller_list()) EXPECT_NE(caller, std::this_thread::get_id());
  EXPECT_EQ(recorder.most_inside, 1);
}

TEST(UplinkSender, AFlushElsewhereWaitsForWhatTheReaderIsSending) {
  Recorder recorder;
  UplinkSender sender(recorder.send());
  recorder.open = false;
  std::thread reader([&] {
    sender.push(handle(1), packet(1));
    sender.drained();  // held inside its own send by the gate
  });
  const bool held = testing_support::wait_until([&] { return recorder.inside == 1; }, 10s);
  // The flush readies nothing the sender may take: the packet is the reader's until it is sent.
  EXPECT_TRUE(held && recorder.flush_waits_for_the_held_send(sender));
  recorder.open = true;
  reader.join();
  EXPECT_EQ(recorder.count(), 1u);
  EXPECT_EQ(recorder.most_inside, 1);
}

TEST(UplinkSender, BulkReadsWokenAndShortOnesDrainedLeaveInOrderWithTheirHandles) {
  Recorder recorder;
  {
    UplinkSender sender(recorder.send(), 16);
    // A mix as the loop makes it: bulk reads of several packets handed over at once, short reads
    // left for the end of the drain, drains now and then, the handle changing on the way.
    std::size_t n = 0;
    for (std::size_t read = 0; read < 300; ++read) {
      const bool bulk = read % 3 == 0;
      for (std::size_t i = 0; i < (bulk ? 5u : 1u); ++i, ++n) sender.push(handle(1 + n / 400), packet(n));
      if (bulk) sender.wake();
      if (read % 4 == 3) sender.drained();
    }
    sender.drained();
    sender.flush();
    EXPECT_EQ(recorder.count(), n);
  }
  const std::size_t n = recorder.sent.size();
  ASSERT_EQ(n, 700u);
  for (std::size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(recorder.sent[i].first, handle(1 + i / 400));
    EXPECT_EQ(recorder.sent[i].second, packet(i));
  }
  EXPECT_EQ(recorder.most_inside, 1);
}

}  // namespace
