/*
 * Feeds hand-written byte streams to a FrameBuffer and compares what comes out of each read with
 * what that read should give. The frame constants are spaced hex; cat joins them into reads, and
 * the feed helper flattens each result to text, so whole frames and refusals can be checked in one
 * ordered list. Most checks also look at pending(), the count of bytes held over for the next
 * read. Because those bytes carry over, the order of reads matters and each scenario starts with a
 * fresh buffer. The last two tests go past cutting: one decodes the frames, the other pulls them
 * with next() instead of a callback.
 */
#include "core_daemon/codec/frame_buffer.hpp"

#include "testing/hex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace telvo_gui::core_daemon::inner_protocol;
using testing_support::from_hex;
using testing_support::to_hex;

// Layout: AA, a two-byte big-endian length, then the code. This code takes no parameters, so the
// frame ends here at four bytes.
constexpr const char* kConnect = "AA0000 04";
// The length 3 counts only what follows the parameter count: one size byte (02) and two bytes of
// data. The frame is 5 + 3 = 8 bytes.
constexpr const char* kAuth = "AA0003 01 01 02 6162";
// Three parameters of 8, 8 and 2 bytes, each behind its size byte: 9 + 9 + 3 = 21 = 0x15, so 26
// bytes in all.
constexpr const char* kKeepAlive = "AA0015 0D 03 08 0000000000000001 08 0000000000000002 02 0001";
// Length 0 like kConnect, yet five bytes long: this code has a count byte even when the count is
// zero, so the code as well as the length decides where a frame ends.
constexpr const char* kSignupFailed = "AA0000 19 00";

// What one read produced: each frame as hex, a refusal as its variant name.
std::vector<std::string> feed(FrameBuffer& buffer, const std::vector<std::uint8_t>& read) {
  std::vector<std::string> out;
  buffer.feed(read, [&](const FrameBuffer::Frame& frame) {
    out.push_back(frame ? to_hex(*frame) : std::string(to_string(frame.error())));
  });
  return out;
}

// Puts a spaced upper-case constant into the form to_hex gives for a cut frame, so "AA0000 04"
// becomes "aa000004" and the strings compare equal.
std::string hex(const char* text) {
  return to_hex(from_hex(text));
}

std::vector<std::uint8_t> cat(std::initializer_list<const char*> parts) {
  std::vector<std::uint8_t> out;
  for (const char* p : parts) {
    const auto bytes = from_hex(p);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

// The reads of a stream (hex each) and what each read must yield.
struct Case {
  const char* name;
  std::vector<std::vector<std::uint8_t>> reads;
  std::vector<std::vector<std::string>> yields;
  // Bytes still held after the last read; rows that end on a frame boundary or a refusal leave it
  // at 0.
  std::size_t pending_after = 0;
};

TEST(FrameBuffer, CutsReadsIntoFrames) {
  // Named vectors, because the split rows take begin and end iterators that must come from the
  // same object.
  const auto auth = from_hex(kAuth);
  const auto keepalive = from_hex(kKeepAlive);
  // 4 + 8 = 12 bytes, so a cut at 6 falls two bytes into the second frame.
  const auto two = cat({kConnect, kAuth});
  const std::vector<Case> cases = {
      {"OneFrame", {from_hex(kAuth)}, {{hex(kAuth)}}},
      {"TwoFramesInOneRead", {cat({kConnect, kAuth})}, {{hex(kConnect), hex(kAuth)}}},
      {"FourKindsInOneRead",
       {cat({kKeepAlive, kSignupFailed, kConnect, kAuth})},
       {{hex(kKeepAlive), hex(kSignupFailed), hex(kConnect), hex(kAuth)}}},
      {"SplitOverTwoReads",
       {{keepalive.begin(), keepalive.begin() + 10}, {keepalive.begin() + 10, keepalive.end()}},
       {{}, {hex(kKeepAlive)}}},
      {"SplitInsideTheHeader", {{auth.begin(), auth.begin() + 2}, {auth.begin() + 2, auth.end()}}, {{}, {hex(kAuth)}}},
      {"SplitOverThreeReads",
       {{keepalive.begin(), keepalive.begin() + 3},
        {keepalive.begin() + 3, keepalive.begin() + 15},
        {keepalive.begin() + 15, keepalive.end()}},
       {{}, {}, {hex(kKeepAlive)}}},
      {"FrameThenStartOfTheNext",
       {{two.begin(), two.begin() + 6}, {two.begin() + 6, two.end()}},
       {{hex(kConnect)}, {hex(kAuth)}}},
      {"PartialKeptAfterTheRead", {{auth.begin(), auth.begin() + 5}}, {{}}, 5},
      // The frame check still runs on a cut frame.
      {"WithoutParametersAnnouncingSome", {from_hex("AA0001 04 00 AA000004")}, {{"SizeError"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameBuffer buffer;
    // The loop indexes yields by read number, so a row with too few entries must stop here.
    ASSERT_EQ(c.reads.size(), c.yields.size());
    for (std::size_t i = 0; i < c.reads.size(); ++i) EXPECT_EQ(feed(buffer, c.reads[i]), c.yields[i]) << "read " << i;
    EXPECT_EQ(buffer.pending(), c.pending_after);
  }
}

TEST(FrameBuffer, RefusalDropsTheRestOfThatReadOnly) {
  const std::vector<Case> cases = {
      {"BadMagicThenGoodFrame", {cat({"AB0000 04", kAuth}), from_hex(kAuth)}, {{"IDError"}, {hex(kAuth)}}},
      {"GoodBadGood", {cat({kConnect, "55", kAuth})}, {{hex(kConnect), "IDError"}}},
      {"BadMagicInsideThePartial",
       {from_hex("AA00"), cat({"03 01 01 02 6162", "BB", kConnect}), from_hex(kConnect)},
       {{}, {hex(kAuth), "IDError"}, {hex(kConnect)}}},
      // Codes the decoder refuses are still cut by length, so the frames after them stay whole.
      {"UnknownCodeIsCutByLength", {cat({"AA0002 29 01 0178", kConnect})}, {{"aa000229010178", hex(kConnect)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameBuffer buffer;
    for (std::size_t i = 0; i < c.reads.size(); ++i) EXPECT_EQ(feed(buffer, c.reads[i]), c.yields[i]) << "read " << i;
    EXPECT_EQ(buffer.pending(), 0u);
  }
}

TEST(FrameBuffer, RefusesAHeaderAnnouncingMoreThanItHolds) {
  // 5 + 4091 = 4096 is the largest frame it waits for; one byte more is refused at the header.
  std::vector<std::uint8_t> largest = from_hex("AA0FFB 11 02");
  largest.resize(4096, 0);
  largest[5] = 255;
  struct Row {
    const char* name;
    std::vector<std::uint8_t> first_read;
    std::vector<std::string> yields;
    std::size_t pending;
  };
  // 0x0FFC is 4092, and 5 + 4092 = 4097 is one too many. The largest allowed length just waits,
  // with its 6 bytes pending. The last row is refused on four bytes, before a count byte has
  // arrived.
  const std::vector<Row> rows = {
      {"OverByOne", from_hex("AA0FFC 11 02 FF"), {"SizeError"}, 0},
      {"Largest", from_hex("AA0FFB 11 02 FF"), {}, 6},
      {"HeaderOnlyOver", from_hex("AA FFFF 01"), {"SizeError"}, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    FrameBuffer buffer;
    EXPECT_EQ(feed(buffer, r.first_read), r.yields);
    EXPECT_EQ(buffer.pending(), r.pending);
  }

  // The largest frame completes over reads and the stream goes on.
  FrameBuffer buffer;
  std::vector<std::string> got;
  const std::size_t step = 1000;
  // Four reads of 1000 bytes and a last one of 96, which std::min keeps from running past the end.
  for (std::size_t at = 0; at < largest.size(); at += step) {
    const std::vector<std::uint8_t> read(
        largest.begin() + static_cast<std::ptrdiff_t>(at),
        largest.begin() + static_cast<std::ptrdiff_t>(std::min(at + step, largest.size())));
    for (auto& f : feed(buffer, read)) got.push_back(f);
    EXPECT_LE(buffer.pending(), FrameBuffer::kCapacity);
  }
  // Stops before got[0] is read if no frame came out.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], to_hex(largest));
  EXPECT_EQ(feed(buffer, from_hex(kConnect)), std::vector<std::string>{hex(kConnect)});
}

TEST(FrameBuffer, AnnouncedOverflowAcrossReadsDropsThatRead) {
  FrameBuffer buffer;
  EXPECT_TRUE(feed(buffer, from_hex("AA0F")).empty());
  // The two reads together announce 0x0FFF = 4095, and 5 + 4095 = 4100 is over the limit. The good
  // frame behind it in the same read is lost, but the next read starts clean.
  EXPECT_EQ(feed(buffer, cat({"FF 11", kConnect})), std::vector<std::string>{"SizeError"});
  EXPECT_EQ(buffer.pending(), 0u);
  EXPECT_EQ(feed(buffer, from_hex(kConnect)), std::vector<std::string>{hex(kConnect)});
}

TEST(FrameBuffer, ByteByByte) {
  const auto stream = cat({kKeepAlive, kConnect, kSignupFailed, kAuth});
  FrameBuffer buffer;
  std::vector<std::string> got;
  // Each frame must appear on exactly its last byte or later frames would shift; kConnect
  // completes on its fourth byte while kSignupFailed has to wait for a fifth.
  for (auto byte : stream) {
    for (auto& f : feed(buffer, {byte})) got.push_back(f);
  }
  EXPECT_EQ(got, (std::vector<std::string>{hex(kKeepAlive), hex(kConnect), hex(kSignupFailed), hex(kAuth)}));
  EXPECT_EQ(buffer.pending(), 0u);
}

TEST(FrameBuffer, FramesDecode) {
  FrameBuffer buffer;
  std::vector<CoreResponseMessage> got;
  buffer.feed(cat({kKeepAlive, kSignupFailed}), [&](const FrameBuffer::Frame& frame) {
    // A failed ASSERT inside the lambda leaves only the lambda, so the size check after the feed
    // is what guards got[0] and got[1].
    ASSERT_TRUE(frame.has_value());
    auto message = receive_response(*frame);
    ASSERT_TRUE(message.has_value());
    got.push_back(*message);
  });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE((got[0] == CoreResponseMessage{response::KeepAlive{1, 2, 1}}));
  EXPECT_TRUE(got[1] == CoreResponseMessage{response::SignupFailed{std::nullopt}});
}

TEST(FrameBuffer, PullLoop) {
  FrameBuffer buffer;
  const auto read = cat({kConnect, kAuth, "AA00"});
  // next() moves this span forward past what it consumes, and the loop ends when no whole frame is
  // left. The double dereference relies on this stream holding no refusal.
  std::span<const std::uint8_t> rest(read);
  std::vector<std::string> got;
  while (auto frame = buffer.next(rest)) got.push_back(to_hex(**frame));
  EXPECT_EQ(got, (std::vector<std::string>{hex(kConnect), hex(kAuth)}));
  // The trailing AA00 has left the span and sits in the buffer, hence an empty rest with 2 bytes
  // pending.
  EXPECT_TRUE(rest.empty());
  EXPECT_EQ(buffer.pending(), 2u);
}

}  // namespace
