// The uplink's batch on its own, against a loopback sink: which datagrams leave as one segmented
// send and which by sendmmsg, that they arrive as the datagrams they were and in their order,
// and the fall-back when the kernel refuses segmentation, for a size or a while, and its way
// back. The SDK's use of it, with results equal to vmBlockTunWrite's, is tested in
// uplink_test.cpp.
#include "sdk/uplink_batch.hpp"

#include "uplink_batch_fixture.hpp"

#include "clock.hpp"
#include "telvo_protocol/common/log.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using uplink_batch_fixture::Datagram;
using uplink_batch_fixture::RecordingCalls;
using uplink_batch_fixture::Sink;
using Call = RecordingCalls::Call;
using vmsdk::uplink::DatagramBatch;
using namespace std::chrono_literals;

// Each test fills a DatagramBatch, sends it over loopback and compares three things: the datagrams
// that reached the sink, the result kept for each datagram, and the system calls that
// RecordingCalls noted. What the batch learns from a refusal lasts from one send to the next
// within a test, so the order of sends matters. Time moves only through the manual clock, and a
// new session is played by raising session_. A small marker datagram closes each batch at the
// sink, which is why its size is reserved.
constexpr std::size_t kMarkerSize = 3;  // no datagram of a test has this size

// `count` sizes of `size` bytes.
std::vector<std::size_t> times(std::size_t count, std::size_t size) {
  // Parentheses matter here: times(3, 500) gives {500, 500, 500}, while braces would give the two
  // elements {3, 500}.
  return std::vector<std::size_t>(count, size);
}

std::vector<std::size_t> joined(std::vector<std::size_t> a, const std::vector<std::size_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class Batch : public ::testing::Test {
 protected:
  void SetUp() override {
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(socket_, 0);
    batch_->set_calls(calls_);
  }
  // A batch as a new handle's, with nothing refused yet.
  void fresh_batch() {
    // Replacing the object drops the waits and bounds it had learned. The recording calls must be
    // set again, or the new batch would send without being watched.
    batch_ = std::make_unique<DatagramBatch>(clock_);
    batch_->set_calls(calls_);
    session_ = 1;
  }
  void TearDown() override { ::close(socket_); }

  // Datagram k of `sizes` is its index over and over, so that both order and boundaries show.
  static std::vector<Datagram> datagrams(const std::vector<std::size_t>& sizes) {
    std::vector<Datagram> out;
    // With sizes {100, 60} this gives 100 bytes of 1 and 60 bytes of 2. The values stay distinct
    // up to 255 datagrams, well above the 64 the largest case uses.
    for (std::size_t k = 0; k < sizes.size(); ++k) out.emplace_back(sizes[k], static_cast<std::uint8_t>(k + 1));
    return out;
  }

  // Sends `ds` as one batch, then a marker from the same socket: what the sink got before it.
  std::vector<Datagram> send(const std::vector<Datagram>& ds) {
    EXPECT_TRUE(batch_->hold_slots());
    batch_->clear();
    for (const auto& d : ds) {
      // The bytes go into the slot first, then add() records their length and moves on to the next
      // slot. The copy has no bounds check, so a test's datagrams must fit a slot and their number
      // must fit the batch.
      std::memcpy(batch_->next_slot().data(), d.data(), d.size());
      batch_->add(d.size());
    }
    // Comes before the send so that a raised session_ already counts for this batch.
    batch_->follow_session(session_);
    batch_->send(socket_, sink_.address(), sink_.address_length());
    const std::uint8_t marker[kMarkerSize] = {0xEE, 0xEE, 0xEE};
    // The marker goes straight to the kernel, not through calls_. It therefore never shows among
    // the recorded calls and still arrives when the test refuses or cuts short the batch's own
    // sends.
    EXPECT_EQ(::sendto(socket_, marker, sizeof marker, MSG_NOSIGNAL, sink_.address(), sink_.address_length()),
              static_cast<ssize_t>(sizeof marker));
    return sink_.until_marker(kMarkerSize);
  }

  std::vector<std::int32_t> sent() const {
    std::vector<std::int32_t> out;
    for (std::size_t k = 0; k < batch_->size(); ++k) out.push_back(batch_->sent(k));
    return out;
  }

  static std::vector<std::int32_t> sizes_of(const std::vector<Datagram>& ds) {
    std::vector<std::int32_t> out;
    for (const auto& d : ds) out.push_back(static_cast<std::int32_t>(d.size()));
    return out;
  }

  static std::size_t lines_containing(telvo_protocol::log::ScopedCapture& capture, const std::string& text) {
    // Kept in one local so that begin and end belong to the same container, even if records()
    // returns a copy.
    const auto records = capture.sink().records();
    return static_cast<std::size_t>(std::count_if(
        records.begin(), records.end(), [&](const auto& r) { return r.message.find(text) != std::string::npos; }));
  }

  Sink sink_;
  RecordingCalls calls_;
  // Declared before batch_, whose initializer takes it, and so also destroyed after it.
  vmsdk::ManualClock clock_;
  // 64 frame buffers: too large for the test's stack.
  std::unique_ptr<DatagramBatch> batch_ = std::make_unique<DatagramBatch>(clock_);
  // The session's count of publications, as the uplink finds it in the session's record.
  std::uint64_t session_ = 1;
  int socket_ = -1;
};

TEST_F(Batch, RunsOfOneSizeLeaveSegmentedTheRestByOneSendmmsgAndAllArriveInOrder) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    std::vector<Call> calls;
  };
  // 43 x 1500 is 64,500 bytes and a 44th would make 66,000, over the limit; likewise 46 x 1400 is
  // 64,400 and 47 would be 65,800. A run starts only with two equal sizes: in 100, 200, 100, 200
  // the 100 after a 200 is shorter but closes nothing. In the mixed case the 1500 goes alone for
  // the same reason, the five 1472s take the 1000 as their shorter end, and the last 1500 and 28
  // share a sendmmsg.
  const Case cases[] = {
      // 43 x 1500 is the most one send can carry (65,507 bytes).
      {"64 of the largest",
       times(64, 1500),
       {RecordingCalls::segmented(1500, 43), RecordingCalls::segmented(1500, 21)}},
      {"64 small ones", times(64, 92), {RecordingCalls::segmented(92, 64)}},
      {"46 of 1400 fill the bytes of one send",
       times(64, 1400),
       {RecordingCalls::segmented(1400, 46), RecordingCalls::segmented(1400, 18)}},
      {"a shorter last one closes a run", {100, 100, 100, 60}, {RecordingCalls::segmented(100, 4)}},
      {"a longer one does not join", {100, 100, 200}, {RecordingCalls::segmented(100, 2), RecordingCalls::each(1)}},
      {"alternating sizes", {100, 200, 100, 200}, {RecordingCalls::each(4)}},
      {"two runs, the second closed by a shorter one",
       {100, 100, 200, 200, 50},
       {RecordingCalls::segmented(100, 2), RecordingCalls::segmented(200, 3)}},
      {"singles go before the run after them",
       {60, 70, 100, 100, 100},
       {RecordingCalls::each(2), RecordingCalls::segmented(100, 3)}},
      {"one past a full send", times(44, 1500), {RecordingCalls::segmented(1500, 43), RecordingCalls::each(1)}},
      {"one datagram", {100}, {RecordingCalls::each(1)}},
      {"runs and singles mixed",
       joined(joined({28, 28, 1500}, times(5, 1472)), {1000, 64, 64, 64, 1500, 28}),
       {RecordingCalls::segmented(28, 2), RecordingCalls::each(1), RecordingCalls::segmented(1472, 6),
        RecordingCalls::segmented(64, 3), RecordingCalls::each(2)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.calls.clear();
    const auto ds = datagrams(c.sizes);
    EXPECT_EQ(send(ds), ds);
    EXPECT_EQ(sent(), sizes_of(ds));
    EXPECT_EQ(calls_.calls, c.calls);
    // One batch object serves all cases, so a refusal wrongly noted in one would also spoil the
    // calls of those after it.
    EXPECT_TRUE(batch_->segmenting());
  }
}

TEST_F(Batch, RefusedSegmentationFallsBackOnceAndLaterBatchesWithinItsWaitGoStraightToSendmmsg) {
  telvo_protocol::log::ScopedCapture capture;
  calls_.refuse_segmentation = EIO;
  // Eight datagrams in two runs: four of 100 closed by the 60, then three of 200. EIO stops
  // segmentation for every size, so the second run is not even tried and joins the five refused
  // datagrams in one sendmmsg of 8.
  const auto ds = datagrams(joined(times(4, 100), {60, 200, 200, 200}));
  EXPECT_EQ(send(ds), ds) << "the refused run still goes out";
  EXPECT_EQ(sent(), sizes_of(ds));
  EXPECT_EQ(calls_.calls, (std::vector<Call>{RecordingCalls::segmented(100, 5), RecordingCalls::each(8)}));
  EXPECT_FALSE(batch_->segmenting());

  calls_.calls.clear();
  EXPECT_EQ(send(ds), ds);
  // The clock has not moved, so the batch is still inside its wait and makes no segmented attempt.
  EXPECT_EQ(calls_.calls, std::vector<Call>{RecordingCalls::each(8)});
  EXPECT_EQ(lines_containing(capture, "UDP segmentation refused (Input/output error)"), 1u);
}

// A refusal holds segmentation back for its size or for a while, never for the handle: each
// case is a handle's batches in turn, the clock moved and the kernel's answer changed between
// them, and every batch still arrives whole and in order with every datagram counted as sent.
TEST_F(Batch, ARefusalHoldsBackItsSizeOrAWhileAndSegmentationComesBack) {
  const auto seg = RecordingCalls::segmented;
  const auto each = RecordingCalls::each;
  struct Step {
    const char* name;
    // Added to the clock before the step's batch, so waits add up over steps: 999ms, 0ms and 1ms
    // together reach the 1 s at which the size is tried again.
    std::chrono::milliseconds advance;
    bool new_session;
    int refuse;  // the kernel's refusal of a segmented send in this step, 0: none
    std::uint16_t refuse_from;
    std::vector<std::size_t> sizes;
    std::vector<Call> calls;
    // False as soon as anything is held back, even while smaller runs still leave segmented.
    bool segmenting;
  };
  struct Case {
    const char* name;
    int probe_error;
    std::vector<Step> steps;
  };
  // A run at the size the route refuses, closed by the first of a run below it (the kernel cuts
  // the last segment short), then the rest of that run.
  const auto mixed = joined(times(4, 1200), times(3, 500));
  // Sizes rise here so that no run is closed by a shorter datagram of the next. Once 1200 is held
  // back and 500 is refused too, the three 500s and four 1200s share one sendmmsg of 7, while the
  // two 300s stay segmented.
  const auto upward = joined(times(2, 300), joined(times(3, 500), times(4, 1200)));
  // In mixed, the first 500 closes the run of four 1200s, giving seg(1200, 5) and leaving two
  // 500s. A refusal tied to size resends just those five by sendmmsg and still segments the two,
  // while EIO or ENOPROTOOPT sends all seven by sendmmsg. In the EIO case the tries fall 1 s after
  // the first refusal, 2 s after the second and 4 s after the third: 3999ms is too early and 1ms
  // more is enough.
  const Case cases[] = {
      {"EMSGSIZE: smaller runs stay segmented, the size waits for a back-off that doubles",
       0,
       {{"refused", 0ms, false, EMSGSIZE, 1000, mixed, {seg(1200, 5), each(5), seg(500, 2)}, false},
        {"within the wait", 999ms, false, EMSGSIZE, 1000, mixed, {each(5), seg(500, 2)}, false},
        {"a larger size waits too",
         0ms,
         false,
         EMSGSIZE,
         1000,
         joined(times(3, 1400), times(3, 500)),
         {each(4), seg(500, 2)},
         false},
        {"tried again after 1 s, refused again",
         1ms,
         false,
         EMSGSIZE,
         1000,
         mixed,
         {seg(1200, 5), each(5), seg(500, 2)},
         false},
        {"the next wait is 2 s", 1999ms, false, EMSGSIZE, 1000, mixed, {each(5), seg(500, 2)}, false},
        {"the MTU is back", 1ms, false, 0, 0, mixed, {seg(1200, 5), seg(500, 2)}, true},
        {"and it stays", 0ms, false, 0, 0, mixed, {seg(1200, 5), seg(500, 2)}, true}}},
      {"EINVAL alike, and a success starts the back-off afresh",
       0,
       {{"refused", 0ms, false, EINVAL, 1200, mixed, {seg(1200, 5), each(5), seg(500, 2)}, false},
        {"back after 1 s", 1000ms, false, 0, 0, mixed, {seg(1200, 5), seg(500, 2)}, true},
        {"refused again", 0ms, false, EINVAL, 1200, mixed, {seg(1200, 5), each(5), seg(500, 2)}, false},
        {"tried again after 1 s, not 2", 1000ms, false, 0, 0, mixed, {seg(1200, 5), seg(500, 2)}, true}}},
      {"a smaller size refused after a larger one lowers the bound to it",
       0,
       {{"the larger refused",
         0ms,
         false,
         EINVAL,
         400,
         joined(times(2, 300), times(4, 1200)),
         {seg(300, 2), seg(1200, 4), each(4)},
         false},
        {"the smaller refused", 0ms, false, EINVAL, 400, upward, {seg(300, 2), seg(500, 3), each(7)}, false},
        {"both wait, a smaller one goes", 0ms, false, EINVAL, 400, upward, {seg(300, 2), each(7)}, false}}},
      {"EIO: every size waits, the wait doubling while the refusal lasts",
       0,
       {{"refused", 0ms, false, EIO, 0, mixed, {seg(1200, 5), each(7)}, false},
        {"a smaller size waits too", 999ms, false, EIO, 0, times(3, 500), {each(3)}, false},
        {"tried after 1 s", 1ms, false, EIO, 0, mixed, {seg(1200, 5), each(7)}, false},
        {"then after 2 s", 2000ms, false, EIO, 0, mixed, {seg(1200, 5), each(7)}, false},
        {"not before 4 s", 3999ms, false, 0, 0, mixed, {each(7)}, false},
        {"back", 1ms, false, 0, 0, mixed, {seg(1200, 5), seg(500, 2)}, true}}},
      {"a new session tries again at once",
       0,
       {{"refused", 0ms, false, EMSGSIZE, 1000, times(4, 1200), {seg(1200, 4), each(4)}, false},
        {"the same session waits", 0ms, false, EMSGSIZE, 1000, times(4, 1200), {each(4)}, false},
        {"a new one tries, refused too", 0ms, true, EMSGSIZE, 1000, times(4, 1200), {seg(1200, 4), each(4)}, false},
        {"another, on a path that carries it", 0ms, true, 0, 0, times(4, 1200), {seg(1200, 4)}, true}}},
      {"a new session starts the back-off afresh",
       0,
       {{"refused", 0ms, false, EIO, 0, mixed, {seg(1200, 5), each(7)}, false},
        {"refused again: the next wait is 2 s", 1000ms, false, EIO, 0, mixed, {seg(1200, 5), each(7)}, false},
        {"a new session, refused", 0ms, true, EIO, 0, mixed, {seg(1200, 5), each(7)}, false},
        {"its wait is 1 s", 1000ms, false, 0, 0, mixed, {seg(1200, 5), seg(500, 2)}, true}}},
      {"ENOPROTOOPT from a send: off for good",
       0,
       {{"refused", 0ms, false, ENOPROTOOPT, 0, mixed, {seg(1200, 5), each(7)}, false},
        {"not tried later nor on a new session", 10min, true, 0, 0, mixed, {each(7)}, false}}},
      {"ENOPROTOOPT from the probe: never tried",
       ENOPROTOOPT,
       {{"first batch", 0ms, false, 0, 0, mixed, {each(7)}, false},
        {"nor later nor on a new session", 10min, true, 0, 0, mixed, {each(7)}, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a batch without waits left by the one before. The clock is not reset, so
    // only the time since a case's own refusals matters.
    fresh_batch();
    calls_.probe_error = c.probe_error;
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.name);
      clock_.advance(step.advance);
      if (step.new_session) ++session_;
      calls_.refuse_segmentation = step.refuse;
      calls_.refuse_from = step.refuse_from;
      calls_.calls.clear();
      const auto ds = datagrams(step.sizes);
      // Holds in every step, whatever the kernel's answer: a refusal may change the calls but not
      // what arrives.
      EXPECT_EQ(send(ds), ds);
      EXPECT_EQ(sent(), sizes_of(ds));
      EXPECT_EQ(calls_.calls, step.calls);
      EXPECT_EQ(batch_->segmenting(), step.segmenting);
    }
  }
  calls_.probe_error = 0;
}

TEST_F(Batch, RepeatedRefusalsWaitTwiceAsLongEachTimeUpToTheLongestWait) {
  calls_.refuse_segmentation = EMSGSIZE;
  const auto ds = datagrams(times(3, 500));
  EXPECT_EQ(send(ds), ds);
  auto wait = std::chrono::milliseconds(vmsdk::uplink::kFirstRetry);
  // The waits are written out rather than derived, so a change to kFirstRetry or kLongestRetry
  // shows here. After 64 s, doubling would give 128 s, and the cap keeps it at 64 s.
  for (const auto expected : {1s, 2s, 4s, 8s, 16s, 32s, 64s, 64s, 64s}) {
    SCOPED_TRACE(expected.count());
    EXPECT_EQ(wait, expected);
    // Stops 1 ms short of the wait. The batch sent at that moment must not restart the wait,
    // because the 1 ms added below has to be enough for the next try.
    clock_.advance(wait - 1ms);
    calls_.calls.clear();
    EXPECT_EQ(send(ds), ds);
    EXPECT_EQ(calls_.calls, std::vector<Call>{RecordingCalls::each(3)}) << "tried before its wait was over";
    clock_.advance(1ms);
    calls_.calls.clear();
    EXPECT_EQ(send(ds), ds);
    // The try is refused again, which starts the next and longer wait.
    EXPECT_EQ(calls_.calls, (std::vector<Call>{RecordingCalls::segmented(500, 3), RecordingCalls::each(3)}));
    wait = std::min(wait * 2, std::chrono::milliseconds(vmsdk::uplink::kLongestRetry));
  }
}

TEST_F(Batch, OneLinePerChangeOfRoadNotPerBatch) {
  telvo_protocol::log::ScopedCapture capture;
  const auto ds = datagrams(joined(times(3, 500), times(4, 1200)));
  const auto batches = [&](int n) {
    for (int i = 0; i < n; ++i) EXPECT_EQ(send(ds), ds);
  };
  calls_.refuse_segmentation = EMSGSIZE;
  calls_.refuse_from = 1000;
  // Only the first of these 20 batches meets the refusal; the other 19 fall within its wait and
  // must add no line.
  batches(20);
  clock_.advance(1s);
  batches(20);  // tried again and refused: the road stays as it was
  // The second refusal doubled the wait to 2 s, so this is the earliest moment at which the 1200s
  // are tried again.
  clock_.advance(2s);
  calls_.refuse_segmentation = 0;
  batches(20);
  // refuse_from is still 1000, so the 500s leave segmented first and the 1200s then draw the EIO.
  // The batches after that hold back every size.
  calls_.refuse_segmentation = EIO;
  batches(20);
  // The clock stands still here, so only the new session can end the wait. It is logged in words
  // of its own, which is why "taken again" is counted once below.
  ++session_;
  calls_.refuse_segmentation = 0;
  batches(20);
  // The size in the line is that of the refused run, 1200, not the threshold of 1000 set above.
  EXPECT_EQ(lines_containing(capture, "UDP segmentation refused (Message too long) from 1200-byte datagrams up"), 1u);
  EXPECT_EQ(lines_containing(capture, "UDP segmentation refused (Input/output error)"), 1u);
  EXPECT_EQ(lines_containing(capture, "UDP segmentation refused"), 2u);
  EXPECT_EQ(lines_containing(capture, "UDP segmentation taken again"), 1u);
  EXPECT_EQ(lines_containing(capture, "UDP segmentation tried again on a new session"), 1u);
}

TEST_F(Batch, AKernelWithoutTheOptionIsToldOnce) {
  telvo_protocol::log::ScopedCapture capture;
  calls_.probe_error = ENOPROTOOPT;
  const auto ds = datagrams(times(4, 1200));
  for (int i = 0; i < 5; ++i) {
    // Neither a new session nor an hour's wait may bring segmentation back after the probe
    // reported the option missing, so every round changes both.
    ++session_;
    clock_.advance(1h);
    calls_.calls.clear();
    EXPECT_EQ(send(ds), ds);
    EXPECT_EQ(calls_.calls, std::vector<Call>{RecordingCalls::each(4)});
  }
  EXPECT_FALSE(batch_->segmenting());
  EXPECT_EQ(lines_containing(capture, "UDP segmentation unsupported (Protocol not available)"), 1u);
  calls_.probe_error = 0;
}

// EAGAIN says nothing about segmentation, so only the failed run is resent by its datagrams: five
// for the 100s with their closing 70. The run of 200s is still tried segmented, fails the same way
// and is resent as two.
TEST_F(Batch, AFailedSegmentedSendThatIsNoRefusalRetriesByItsDatagramsAndKeepsSegmenting) {
  calls_.refuse_segmentation = EAGAIN;
  const auto ds = datagrams(joined(times(4, 100), {70, 200, 200}));
  EXPECT_EQ(send(ds), ds);
  EXPECT_EQ(calls_.calls, (std::vector<Call>{RecordingCalls::segmented(100, 5), RecordingCalls::each(5),
                                             RecordingCalls::segmented(200, 2), RecordingCalls::each(2)}));
  EXPECT_TRUE(batch_->segmenting());

  calls_.refuse_segmentation = 0;
  calls_.calls.clear();
  // The clock has not moved since the failures, so segmenting at once shows that no wait was
  // started.
  EXPECT_EQ(send(ds), ds);
  EXPECT_EQ(calls_.calls, (std::vector<Call>{RecordingCalls::segmented(100, 5), RecordingCalls::segmented(200, 2)}));
}

// This predicate separates errors that hold segmentation back from those that merely fail one
// send. Counting a full buffer (EAGAIN, ENOBUFS) or a network error as a refusal would give up
// segmentation for a passing condition.
TEST(Refusal, OnlyTheErrorsOfARefusedSegmentationCount) {
  struct Case {
    int error;
    bool refusal;
  };
  const Case cases[] = {{EIO, true},          {EINVAL, true},       {ENOPROTOOPT, true}, {EMSGSIZE, true},
                        {EAGAIN, false},      {ENOBUFS, false},     {EPERM, false},      {EAFNOSUPPORT, false},
                        {ENETUNREACH, false}, {ECONNREFUSED, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(vmsdk::uplink::refuses_segmentation(c.error), c.refusal);
  }
}

// The kernel itself refuses to segment for a socket that sends without UDP checksums, and takes
// it again once the socket has them back.
TEST_F(Batch, TheKernelsOwnRefusalFallsBackTooAndSegmentationComesBackAfterTheWait) {
  int no_check = 1;
  // refuse_segmentation stays 0 in this test, so the refusal comes from the real kernel through
  // the recording calls. All six datagrams have one size, so the expected calls are the same
  // whether the error holds back that size or every size.
  ASSERT_EQ(::setsockopt(socket_, SOL_SOCKET, SO_NO_CHECK, &no_check, sizeof no_check), 0);
  const auto ds = datagrams(times(6, 300));
  EXPECT_EQ(send(ds), ds);
  EXPECT_EQ(calls_.calls, (std::vector<Call>{RecordingCalls::segmented(300, 6), RecordingCalls::each(6)}));
  EXPECT_FALSE(batch_->segmenting());

  no_check = 0;
  ASSERT_EQ(::setsockopt(socket_, SOL_SOCKET, SO_NO_CHECK, &no_check, sizeof no_check), 0);
  calls_.calls.clear();
  EXPECT_EQ(send(ds), ds);
  EXPECT_EQ(calls_.calls, std::vector<Call>{RecordingCalls::each(6)}) << "within the wait";
  // Exactly the first wait is enough; the batch sent within it must not have lengthened it.
  clock_.advance(vmsdk::uplink::kFirstRetry);
  calls_.calls.clear();
  EXPECT_EQ(send(ds), ds);
  EXPECT_EQ(calls_.calls, std::vector<Call>{RecordingCalls::segmented(300, 6)});
  EXPECT_TRUE(batch_->segmenting());
}

TEST_F(Batch, WhatASendmmsgLeftOutIsNotSent) {
  struct Case {
    std::size_t cut_after;
    std::vector<std::int32_t> sent;
  };
  // Alternating sizes form no run, so all four datagrams go in one sendmmsg. A cut after 2 leaves
  // -1 for the last two, a cut after 0 fails the whole call with EAGAIN, and 4 is no cut at all
  // because it is not below the number of messages.
  const Case cases[] = {{2, {100, 200, -1, -1}}, {0, {-1, -1, -1, -1}}, {4, {100, 200, 100, 200}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cut_after);
    calls_.cut_after = c.cut_after;
    const auto ds = datagrams({100, 200, 100, 200});
    // Datagrams that were left out must not be resent later in the same send, or they would turn
    // up here ahead of the marker.
    EXPECT_EQ(send(ds), std::vector<Datagram>(ds.begin(), ds.begin() + static_cast<std::ptrdiff_t>(c.cut_after)));
    EXPECT_EQ(sent(), c.sent);
  }
}

}  // namespace
