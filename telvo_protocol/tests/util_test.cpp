// Tests of the common helpers: lossy UTF-8 and its faults, Base64, OpenSSL errors, logging, allocations.
#include "telvo_protocol/common/base64.hpp"
#include "telvo_protocol/common/log.hpp"
#include "telvo_protocol/common/openssl.hpp"
#include "telvo_protocol/common/utf8.hpp"

#include <gtest/gtest.h>

#include "testing/alloc_counter.hpp"
#include <openssl/err.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

using namespace telvo_protocol;

namespace {

struct LossyCase {
  std::string input;
  std::string expected;
};

class Utf8Lossy : public ::testing::TestWithParam<LossyCase> {};

const std::string R = "\xEF\xBF\xBD";

// Replacement follows the "maximal subpart" rule, so one broken sequence gives one U+FFFD and
// the byte that broke it is read again on its own.
INSTANTIATE_TEST_SUITE_P(Table, Utf8Lossy,
                         ::testing::Values(LossyCase{"", ""}, LossyCase{"plain ascii", "plain ascii"},
                                           LossyCase{"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},
                                           LossyCase{"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
                                           LossyCase{"a\x80z", "a" + R + "z"},
                                           LossyCase{"\xC0\xAF", R + R},               // overlong lead
                                           LossyCase{"\xE0\x80\xAF", R + R + R},       // overlong 3-byte
                                           LossyCase{"\xED\xA0\x80", R + R + R},       // surrogate
                                           LossyCase{"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
                                           LossyCase{"\xE4\xB8", R},                   // truncated at end
                                           LossyCase{"\xE4\xB8z", R + "z"},            // truncated mid-text
                                           LossyCase{"\xF0\x9F\x98z", R + "z"},
                                           LossyCase{"\xFF\xFE", R + R}, LossyCase{std::string("a\0b", 3), std::string("a\0b", 3)}));

TEST_P(Utf8Lossy, ReplacesMaximalSubparts) {
  const auto& c = GetParam();
  const std::string out = utf8::decode_lossy(std::string_view(c.input));
  EXPECT_EQ(out, c.expected);
  EXPECT_TRUE(utf8::is_valid(out));
  EXPECT_EQ(utf8::is_valid(c.input), c.input == c.expected);
}

struct FaultCase {
  std::string input;
  std::optional<utf8::Fault> fault;
};

class Utf8Fault : public ::testing::TestWithParam<FaultCase> {};

// A sequence whose lead asks for more bytes than are left is cut short, even when the bytes that
// are there could not continue it; anything else that does not read is invalid where it starts.
INSTANTIATE_TEST_SUITE_P(Table, Utf8Fault,
                         ::testing::Values(FaultCase{"", std::nullopt}, FaultCase{"ab\xE4\xB8\xAD", std::nullopt},
                                           FaultCase{"a\x80", utf8::Fault{1, false}},
                                           FaultCase{"ab\xFF", utf8::Fault{2, false}},
                                           FaultCase{"\xC0\xAF", utf8::Fault{0, false}},
                                           FaultCase{"x\xED\xA0\x80", utf8::Fault{1, false}},
                                           FaultCase{"\xF4\x90\x80\x80", utf8::Fault{0, false}},
                                           FaultCase{"\xE4\xB8\xADz\xE4\xB8", utf8::Fault{4, true}},
                                           FaultCase{"a\xE4" "A", utf8::Fault{1, true}},
                                           FaultCase{"\xE4" "Azz", utf8::Fault{0, false}},
                                           FaultCase{"\xF0\x9F\x98", utf8::Fault{0, true}}));

TEST_P(Utf8Fault, NamesTheFirstSequenceThatDoesNotRead) {
  const auto& c = GetParam();
  EXPECT_EQ(utf8::first_fault(c.input), c.fault);
  EXPECT_EQ(utf8::is_valid(c.input), !c.fault.has_value());
}

struct B64Case {
  std::string text;
  bool ok;
  std::string bytes;
};

class Base64Strict : public ::testing::TestWithParam<B64Case> {};

INSTANTIATE_TEST_SUITE_P(Table, Base64Strict,
                         ::testing::Values(B64Case{"", true, ""}, B64Case{"Zg==", true, "f"}, B64Case{"Zm8=", true, "fo"},
                                           B64Case{"Zm9v", true, "foo"}, B64Case{"Zm9vYmFy", true, "foobar"},
                                           B64Case{"+/8=", true, "\xfb\xff"}, B64Case{"Zm9", false, ""},
                                           B64Case{"Zm9v\n", false, ""}, B64Case{"Zm=v", false, ""},
                                           B64Case{"Zm-v", false, ""}, B64Case{"====", false, ""}));

TEST_P(Base64Strict, Decodes) {
  const auto& c = GetParam();
  auto r = base64::decode(c.text);
  ASSERT_EQ(r.has_value(), c.ok) << c.text;
  if (c.ok) {
    EXPECT_EQ(std::string(r->begin(), r->end()), c.bytes);
    EXPECT_EQ(base64::encode(c.bytes), c.text);
  }
}

TEST(Base64, DecodeBlockTrimsAndDropsPadding) {
  auto r = base64::decode_block("  Zm8=\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(r->begin(), r->end()), "fo");
  auto bad = base64::decode_block("Zm!v");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().empty());
}

TEST(Base64, EncodesWithoutLineBreaks) {
  const std::string input(300, 'x');
  const std::string out = base64::encode(input);
  EXPECT_EQ(out.size(), 400u);
  EXPECT_EQ(out.find('\n'), std::string::npos);
}

TEST(OpenSslErrorText, DrainsTheQueue) {
  ERR_put_error(ERR_LIB_EVP, 0, ERR_R_MALLOC_FAILURE, __FILE__, __LINE__);
  const std::string text = ossl::error_text();
  EXPECT_NE(text.find("digital envelope routines"), std::string::npos) << text;
  EXPECT_EQ(ossl::error_text(), "no OpenSSL error reported");
}

TEST(Log, DiscardedUntilInstalled) {
  auto& lg = log::target("vmsdk::test");
  EXPECT_FALSE(lg.should_log(spdlog::level::err));
  {
    log::ScopedCapture capture(spdlog::level::info);
    lg.debug("not captured");
    lg.info("hello {}", 42);
    log::target("vmsdk::other").error("second");
    auto records = capture.sink().records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].target, "vmsdk::test");
    EXPECT_EQ(records[0].message, "hello 42");
    EXPECT_EQ(records[0].level, spdlog::level::info);
    EXPECT_EQ(records[1].target, "vmsdk::other");
    EXPECT_TRUE(capture.sink().contains("second"));
  }
  EXPECT_FALSE(lg.should_log(spdlog::level::err));
}

TEST(Log, TargetIsStableAndThreadSafe) {
  log::ScopedCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) log::target("vmsdk::t" + std::to_string(t % 2)).info("{}", i);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(capture.sink().records().size(), 400u);
  EXPECT_EQ(&log::target("vmsdk::t0"), &log::target("vmsdk::t0"));
}

// A host installs its sink into its own copy of the facade and into the engine library's; in a
// static build the two are one, and the line must still come once.
TEST(Log, InstallingASinkAgainChangesOnlyItsLevel) {
  auto sink = std::make_shared<log::CaptureSink>();
  auto& lg = log::target("vmsdk::again");
  log::install(sink, spdlog::level::info);
  log::install(sink, spdlog::level::debug);
  lg.debug("once");
  log::install(sink, spdlog::level::warn);
  lg.info("filtered out");
  EXPECT_TRUE(lg.should_log(spdlog::level::warn));
  log::uninstall(sink);
  lg.error("after the removal");
  EXPECT_FALSE(lg.should_log(spdlog::level::err));
  const auto records = sink->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "once");
}

// The no-allocation tests lean on this counter: it must see an allocation when there is one.
TEST(AllocationCount, SeesThisThreadsAllocationsOnly) {
  testing_support::AllocationCount count;
  auto kept = std::make_shared<std::string>(100, 'x');
  EXPECT_GE(count.count(), 1u);
  const std::size_t mine = count.count();
  std::thread([] { auto other = std::make_shared<std::string>(100, 'y'); }).join();
  EXPECT_LE(count.count(), mine + 1);  // the thread object itself may allocate here
  EXPECT_EQ(kept->size(), 100u);
}

}  // namespace
