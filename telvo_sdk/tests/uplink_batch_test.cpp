// The uplink's batch on its own, against a loopback sink: which datagrams leave as one segmented
// send and which by sendmmsg, that they arrive as the datagrams they were and in their order,
// and the fall-back when the kernel refuses segmentation. The SDK's use of it, with results
// equal to vmBlockTunWrite's, is tested in uplink_test.cpp.
#include "sdk/uplink_batch.hpp"

#include "uplink_batch_fixture.hpp"

#include "telvo_protocol/common/log.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

constexpr std::size_t kMarkerSize = 3;  // no datagram of a test has this size

// `count` sizes of `size` bytes.
std::vector<std::size_t> times(std::size_t count, std::size_t size) {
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
  void TearDown() override { ::close(socket_); }

  // Datagram k of `sizes` is its index over and over, so that both order and boundaries show.
  static std::vector<Datagram> datagrams(const std::vector<std::size_t>& sizes) {
    std::vector<Datagram> out;
    for (std::size_t k = 0; k < sizes.size(); ++k) out.emplace_back(sizes[k], static_cast<std::uint8_t>(k + 1));
    return out;
  }

  // Sends `ds` as one batch, then a marker from the same socket: what the sink got before it.
  std::vector<Datagram> send(const std::vector<Datagram>& ds) {
    EXPECT_TRUE(batch_->hold_slots());
    batch_->clear();
    for (const auto& d : ds) {
      std::memcpy(batch_->next_slot().data(), d.data(), d.size());
      batch_->add(d.size());
    }
    batch_->send(socket_, sink_.address(), sink_.address_length());
    const std::uint8_t marker[kMarkerSize] = {0xEE, 0xEE, 0xEE};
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
    const auto records = capture.sink().records();
    return static_cast<std::size_t>(std::count_if(
        records.begin(), records.end(), [&](const auto& r) { return r.message.find(text) != std::string::npos; }));
  }

  Sink sink_;
  RecordingCalls calls_;
  // 64 frame buffers: too large for the test's stack.
  std::unique_ptr<DatagramBatch> batch_ = std::make_unique<DatagramBatch>();
  int socket_ = -1;
};

TEST_F(Batch, RunsOfOneSizeLeaveSegmentedTheRestByOneSendmmsgAndAllArriveInOrder) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    std::vector<Call> calls;
  };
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
    EXPECT_TRUE(batch_->segmenting());
  }
}

TEST_F(Batch, RefusedSegmentationFallsBackOnceAndLaterBatchesGoStraightToSendmmsg) {
  telvo_protocol::log::ScopedCapture capture;
  calls_.refuse_segmentation = EIO;
  const auto ds = datagrams(joined(times(4, 100), {60, 200, 200, 200}));
  EXPECT_EQ(send(ds), ds) << "the refused run still goes out";
  EXPECT_EQ(sent(), sizes_of(ds));
  EXPECT_EQ(calls_.calls, (std::vector<Call>{RecordingCalls::segmented(100, 5), RecordingCalls::each(8)}));
  EXPECT_FALSE(batch_->segmenting());

  calls_.calls.clear();
  EXPECT_EQ(send(ds), ds);
  EXPECT_EQ(calls_.calls, std::vector<Call>{RecordingCalls::each(8)});
  EXPECT_EQ(lines_containing(capture, "UDP segmentation refused (Input/output error)"), 1u);
}

TEST_F(Batch, AFailedSegmentedSendThatIsNoRefusalRetriesByItsDatagramsAndKeepsSegmenting) {
  calls_.refuse_segmentation = EAGAIN;
  const auto ds = datagrams(joined(times(4, 100), {70, 200, 200}));
  EXPECT_EQ(send(ds), ds);
  EXPECT_EQ(calls_.calls, (std::vector<Call>{RecordingCalls::segmented(100, 5), RecordingCalls::each(5),
                                             RecordingCalls::segmented(200, 2), RecordingCalls::each(2)}));
  EXPECT_TRUE(batch_->segmenting());

  calls_.refuse_segmentation = 0;
  calls_.calls.clear();
  EXPECT_EQ(send(ds), ds);
  EXPECT_EQ(calls_.calls, (std::vector<Call>{RecordingCalls::segmented(100, 5), RecordingCalls::segmented(200, 2)}));
}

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

// The kernel itself refuses to segment for a socket that sends without UDP checksums.
TEST_F(Batch, TheKernelsOwnRefusalFallsBackToo) {
  const int on = 1;
  ASSERT_EQ(::setsockopt(socket_, SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
  const auto ds = datagrams(times(6, 300));
  EXPECT_EQ(send(ds), ds);
  EXPECT_EQ(calls_.calls, (std::vector<Call>{RecordingCalls::segmented(300, 6), RecordingCalls::each(6)}));
  EXPECT_FALSE(batch_->segmenting());
}

TEST_F(Batch, WhatASendmmsgLeftOutIsNotSent) {
  struct Case {
    std::size_t cut_after;
    std::vector<std::int32_t> sent;
  };
  const Case cases[] = {{2, {100, 200, -1, -1}}, {0, {-1, -1, -1, -1}}, {4, {100, 200, 100, 200}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cut_after);
    calls_.cut_after = c.cut_after;
    const auto ds = datagrams({100, 200, 100, 200});
    EXPECT_EQ(send(ds), std::vector<Datagram>(ds.begin(), ds.begin() + static_cast<std::ptrdiff_t>(c.cut_after)));
    EXPECT_EQ(sent(), c.sent);
  }
}

}  // namespace
