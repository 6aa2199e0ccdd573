// Tests of the host-name pattern tree: each pattern kind, several patterns, empty labels, bounds.
#include "telvo_protocol/utils/trie_structure.hpp"

#include <gtest/gtest.h>

#include "testing/alloc_counter.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>


namespace {

using telvo_protocol::utils::DomainLookupTree;
using namespace telvo_protocol::utils::trie_structure;

using Tree = DomainLookupTree<std::uint8_t>;
using Result = std::optional<std::uint8_t>;

// std::to_string widens the byte to an int first, so a stored 1 prints as the digit 1 and not as a
// control character. Comparing these texts makes a failed expectation readable on both sides.
std::string show(const Result& r) {
  return r ? std::to_string(*r) : std::string("none");
}

// ---- one pattern (value 1), one name ----

struct SingleCase {
  const char* pattern;
  const char* name;
  // Either 1 or nothing, because the test body stores its single pattern with the value 1.
  Result expected;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of SingleCase. Without it a failing row would be shown as raw bytes.
std::ostream& operator<<(std::ostream& os, const SingleCase& c) {
  return os << '"' << c.pattern << "\" / \"" << c.name << "\" -> " << show(c.expected);
}

// Several tables feed this one fixture, and a row added to one of them runs without further code.
class SinglePattern : public ::testing::TestWithParam<SingleCase> {};

// Every row gets a fresh tree, so no row can see another's pattern. The insert must report success
// even for "*", which stores nothing; for that row the miss shows in the lookup alone.
TEST_P(SinglePattern, LookupGivesTheTableResult) {
  const auto& c = GetParam();
  Tree tree;
  ASSERT_TRUE(tree.insert(c.pattern, 1));
  EXPECT_EQ(show(tree.lookup(c.name)), show(c.expected));
}

// Has to equal the value that LookupGivesTheTableResult inserts; changing one without the other
// breaks the hit rows.
constexpr Result kHit = 1;
constexpr Result kNone = std::nullopt;

// Dots are not steps on a path, yet they still separate labels. That is why "*.example.com" misses
// "aexample.com", where no dot stands before example, while "*example.com" accepts
// "myexample.com". A false start ends the search: for "*video*" the first v of "vvideo.com" is
// taken as the start, the second v is not an i, and the walk does not try again from there.
INSTANTIATE_TEST_SUITE_P(
    RuleTable, SinglePattern,
    ::testing::Values(SingleCase{"web.example.com", "web.example.com", kHit},
                      SingleCase{"web.example.com", "webexample.com", kHit},  // dots are not compared
                      SingleCase{"web.example.com", "example.com", kNone},
                      SingleCase{"*.example.com", "example.com", kHit},
                      SingleCase{"*.example.com", "a.b.example.com", kHit},
                      SingleCase{"*.example.com", "aexample.com", kNone},
                      SingleCase{"*.example.com", "Example.com", kNone},  // case counts
                      SingleCase{"*example.com", "myexample.com", kHit},
                      SingleCase{"example.*", "example", kHit},
                      SingleCase{"example.*", "example.co.uk", kHit},
                      SingleCase{"example.*", "examples.com", kNone},
                      SingleCase{"example.*", "web.example.com", kNone},
                      SingleCase{"*.example.*", "img.example.com", kHit},
                      SingleCase{"*.example.*", "web.example.com", kNone},  // false start at the e of web
                      SingleCase{"*.example.*", "m.example.co.uk", kHit},
                      SingleCase{"*.example.*", "example.com", kNone},
                      SingleCase{"*.example.*", "a.b.example.com", kNone},
                      SingleCase{"*video*", "myvideo.example.com", kHit},
                      SingleCase{"*video*", "video.com", kHit},
                      SingleCase{"*video*", "myvideo", kNone},     // nothing follows
                      SingleCase{"*video*", "vvideo.com", kNone},  // false start
                      SingleCase{"*", "anything", kNone},          // nothing was stored
                      SingleCase{"*", "", kNone},
                      SingleCase{"**", "a", kHit},
                      SingleCase{"**", "ab.cd", kHit},
                      SingleCase{"*.a.*.b.*", "x.a.y.b.z", kNone},  // the inner walk ends at the first "*"
                      SingleCase{"", "", kHit},                      // the empty pattern
                      SingleCase{"", "a", kNone},
                      SingleCase{"exa.mple.com", "example.com", kHit},
                      SingleCase{"*.example.com", "exa.mple.com", kHit}));

// Names exactly as they arrive: nothing lower-cases them or strips a trailing dot. Because the
// dots are left out of every path, a trailing dot happens not to change the result.
INSTANTIATE_TEST_SUITE_P(
    TrailingDotAndCase, SinglePattern,
    ::testing::Values(SingleCase{"web.example.com", "web.example.com.", kHit},
                      SingleCase{"web.example.com", "Web.example.com", kNone},
                      SingleCase{"Web.Example.com", "web.example.com", kNone},
                      SingleCase{"Web.Example.com", "Web.Example.com", kHit},
                      SingleCase{"*.example.com", "example.com.", kHit},
                      SingleCase{"*.example.com", "a.example.com.", kHit},
                      SingleCase{"*.example.com", "a.b.example.com.", kHit},
                      SingleCase{"*.example.com", "A.EXAMPLE.COM", kNone},
                      SingleCase{"example.*", "example.", kHit},
                      SingleCase{"example.*", "EXAMPLE.com", kNone},
                      SingleCase{"*.example.*", "img.example.com.", kHit},
                      SingleCase{"*video*", "myVIDEO.com", kNone},
                      SingleCase{"*video*", "myvideo.", kNone}));

// Empty labels still count as labels: a "*" reached in label i matches when it was stored for
// label i or i - 1, so one extra empty label before the wildcard is absorbed and two are not.
INSTANTIATE_TEST_SUITE_P(
    EmptyLabels, SinglePattern,
    ::testing::Values(SingleCase{"*.example.com", "a.example..com", kHit},
                      SingleCase{"*.example.com", "a..example.com", kHit},
                      SingleCase{"*.example.com", "a...example.com", kNone},
                      SingleCase{"example.*", "example..com", kHit},
                      SingleCase{"example.*", "example...com", kNone},
                      SingleCase{"web.example.com", "web..example...com", kHit}));

// Characters are Unicode scalar values, so a multi-byte character is one step: the leading kind
// reverses characters, not bytes.
INSTANTIATE_TEST_SUITE_P(
    NonAscii, SinglePattern,
    ::testing::Values(SingleCase{"*.b\xC3\xBC"
                                 "cher.de",
                                 "www.b\xC3\xBC"
                                 "cher.de",
                                 kHit},
                      SingleCase{"*.b\xC3\xBC"
                                 "cher.de",
                                 "www.bucher.de",
                                 kNone},
                      SingleCase{"\xE4\xBE\x8B.*", "\xE4\xBE\x8B.cn", kHit},
                      SingleCase{"*\xE8\xA7\x86\xE9\xA2\x91*", "x\xE8\xA7\x86\xE9\xA2\x91y", kHit},
                      // Invalid bytes stand for themselves and match only the same bytes.
                      SingleCase{"*.\xFF\xFE", "a.\xFF\xFE", kHit},
                      SingleCase{"*.\xFF\xFE", "a.\xFE\xFF", kNone},
                      SingleCase{"\xC3", "\xC3", kHit}));

// ---- several patterns, values 1, 2, ... in insertion order ----

struct MultiCase {
  const char* title;
  // The position decides the value: the first pattern is stored with 1, the second with 2, so
  // reordering this list changes the expected numbers in lookups.
  std::vector<const char*> patterns;
  // Name and expected value, asked one after another of the same filled tree.
  std::vector<std::pair<const char*, Result>> lookups;
};

// Prints the title alone, which is why the test body adds the looked-up name to its failure
// message.
std::ostream& operator<<(std::ostream& os, const MultiCase& c) {
  return os << c.title;
}

class SeveralPatterns : public ::testing::TestWithParam<MultiCase> {};

// The patterns all go in before the first lookup, so the rows check how patterns compete and not
// how the tree grows.
TEST_P(SeveralPatterns, LookupsGiveTheTableResults) {
  const auto& c = GetParam();
  Tree tree;
  std::uint8_t value = 1;
  // The counter also advances for a repeated pattern. With "example.com" listed twice the second
  // insert carries 2, and a lookup giving 2 shows that the later value replaced the earlier one.
  for (const char* p : c.patterns) ASSERT_TRUE(tree.insert(p, value++));
  // A mismatch does not stop the loop, so one run reports each wrong name of the case.
  for (const auto& [name, expected] : c.lookups) {
    EXPECT_EQ(show(tree.lookup(name)), show(expected)) << "name " << name;
  }
}

// Where two kinds match the same name, the distinct values show which one answered.
// "web.example.com" fits both patterns of the first case and must give 1, while "mail.example.com"
// fits just the wildcard and gives 2. A leading pattern also covers its bare suffix, so
// "a.example.com" goes to the deeper "*.a.example.com" with 2, and "x.example.com" falls back to
// 1.
INSTANTIATE_TEST_SUITE_P(
    RuleTable, SeveralPatterns,
    ::testing::Values(
        MultiCase{"exact before leading",
                  {"web.example.com", "*.example.com"},
                  {{"web.example.com", 1}, {"mail.example.com", 2}}},
        MultiCase{"leading before trailing", {"*.example.com", "example.*"}, {{"example.com", 1}}},
        MultiCase{"deeper leading pattern and fallback",
                  {"*.example.com", "*.a.example.com"},
                  {{"b.a.example.com", 2}, {"a.example.com", 2}, {"x.example.com", 1}, {"xa.example.com", 2}}},
        MultiCase{"reinsert overwrites", {"example.com", "example.com"}, {{"example.com", 2}}},
        MultiCase{"empty pattern", {""}, {{"", 1}, {"a", kNone}, {"x.y", kNone}}},
        // Each kind answers on its own when the earlier ones have nothing.
        MultiCase{"all kinds",
                  {"web.example.com", "*.example.com", "example.*", "*.media.*", "*video*"},
                  {{"web.example.com", 1},
                   {"cdn.example.com", 2},
                   {"example.org", 3},
                   {"cdn.media.net", 4},
                   {"myvideo.net", 5},
                   {"other.net", kNone}}},
        // The both-ends walk follows the first matching child and never returns to the root.
        MultiCase{"both-ends false start hides another pattern",
                  {"*video*", "**"},
                  {{"zz", 2}, {"vv", kNone}, {"video.x", 1}}},
        MultiCase{"inner decides without value and both-ends is not asked",
                  {"*.a.*.b.*", "*x*"},
                  {{"x.a.y.b.z", kNone}, {"qxq", 2}}}));

// Storing a pattern again is not an error: both inserts return true and the last value stays.
TEST(DomainLookupTreeTest, ReinsertWithFiveOverwritesOne) {
  Tree tree;
  ASSERT_TRUE(tree.insert("example.com", 1));
  ASSERT_TRUE(tree.insert("example.com", 5));
  EXPECT_EQ(tree.lookup("example.com"), Result(5));
}

// The tree is const, so this also holds lookup to being callable without changing it. The empty
// name misses here because the empty pattern was never inserted, and "*" as a name is plain text.
TEST(DomainLookupTreeTest, EmptyTreeHasNothing) {
  const Tree tree;
  for (const char* name : {"", ".", "a", "example.com", "*"}) EXPECT_EQ(tree.lookup(name), kNone) << name;
}

TEST(DomainLookupTreeTest, ValueTypeIsGeneric) {
  DomainLookupTree<std::string> tree;
  ASSERT_TRUE(tree.insert("*.example.com", "streaming"));
  EXPECT_EQ(tree.lookup("a.example.com"), std::optional<std::string>("streaming"));
  // find answers with a pointer and signals a miss with null, where lookup returns an optional.
  ASSERT_NE(tree.find("a.example.com"), nullptr);
  EXPECT_EQ(tree.find("example.org"), nullptr);
}

// ---- pattern kinds and label lists ----

TEST(PatternKindTest, DecidedOnRawBytes) {
  // The first and last bytes settle the kind. A lone "*" counts as both start and end and is
  // therefore BothEnds. In "*.*" the single dot serves the "*." in front and the ".*" behind,
  // giving Inner. A star in the middle, as in "a*b", has no special meaning and leaves the pattern
  // Exact.
  const std::vector<std::pair<const char*, PatternKind>> cases = {
      {"", PatternKind::Exact},
      {"web.example.com", PatternKind::Exact},
      {"a*b", PatternKind::Exact},
      {"*.example.com", PatternKind::Leading},
      {"*", PatternKind::BothEnds},
      {"example.*", PatternKind::Trailing},
      {"*.example.*", PatternKind::Inner},
      {"*.*", PatternKind::Inner},
      {"*video*", PatternKind::BothEnds},
      {"**", PatternKind::BothEnds},
      {"*a.b*", PatternKind::BothEnds},
      {"*.a.*.b.*", PatternKind::Inner},
  };
  for (const auto& [pattern, kind] : cases) EXPECT_EQ(pattern_kind(pattern), kind) << pattern;
}

TEST(LabelListTest, EmptyLabelsStay) {
  using V = std::vector<std::string_view>;
  // The number of labels is the number of dots plus one: two dots give three labels here, the
  // middle one empty.
  EXPECT_EQ(domain_to_nseg("a..b"), (V{"a", "", "b"}));
  // Empty text yields one empty label, not an empty list, so there is a first label even for this
  // input.
  EXPECT_EQ(domain_to_nseg(""), (V{""}));
  EXPECT_EQ(domain_to_nseg("abc"), (V{"abc"}));
  EXPECT_EQ(domain_to_nseg("a.b."), (V{"a", "b", ""}));
  // Just the order of the labels is turned round; the characters inside a label keep theirs.
  EXPECT_EQ(domain_to_rseg("web.example.com"), (V{"com", "example", "web"}));
  EXPECT_EQ(domain_to_rseg("."), (V{"", ""}));
}

// ---- bounds ----

TEST(DomainLookupTreeTest, PatternLengthIsCapped) {
  Tree tree;
  ASSERT_EQ(tree.max_pattern_length(), kMaxPatternLength);
  // Exactly at the limit, which must still be accepted.
  const std::string at_cap(kMaxPatternLength, 'a');
  // Two characters for "*." plus the limit less one gives one character too many, the smallest
  // length that must be refused.
  const std::string over = "*." + std::string(kMaxPatternLength - 1, 'b');
  ASSERT_EQ(over.size(), kMaxPatternLength + 1);

  EXPECT_TRUE(tree.insert(at_cap, 1));
  // Taken between the two inserts, so that a refused pattern which had already added part of its
  // path would show up as a larger count.
  const std::size_t nodes = tree.node_count();
  EXPECT_FALSE(tree.insert(over, 2));
  EXPECT_EQ(tree.node_count(), nodes) << "a refused pattern adds nothing";
  EXPECT_EQ(tree.lookup(at_cap), Result(1));
  // This name would match the refused pattern if it had been stored.
  EXPECT_EQ(tree.lookup("x." + std::string(kMaxPatternLength - 1, 'b')), kNone);

  // A longest DNS name with a star at each end still fits.
  EXPECT_TRUE(tree.insert("*" + std::string(253, 'c') + "*", 3));
}

TEST(DomainLookupTreeTest, DeepTreesAreFreedWithoutRecursion) {
  // Far deeper than any stack would survive if nodes were freed recursively.
  constexpr std::size_t kDepth = 200'000;
  {
    // The longest pattern below is the name with a star at each end, 200,002 characters, so the
    // limit is raised by two over the depth.
    DomainLookupTree<std::uint8_t> tree(kDepth + 2);
    const std::string name(kDepth, 'q');
    ASSERT_TRUE(tree.insert(name, 7));
    ASSERT_TRUE(tree.insert("*" + name, 8));
    ASSERT_TRUE(tree.insert(name + "*", 9));
    ASSERT_TRUE(tree.insert("*" + name + "*", 10));
    // Four patterns over the same characters need at least 800,000 nodes, which means the kinds do
    // not share their paths.
    EXPECT_GE(tree.node_count(), 4 * kDepth);
    EXPECT_EQ(tree.lookup(name), Result(7));
    // The extra x in front rules out the exact pattern, so the value 8 must come from the leading
    // one. The next two lookups single out the trailing and both-ends patterns in the same way.
    EXPECT_EQ(tree.lookup("x" + name), Result(8));
    EXPECT_EQ(tree.lookup(name + "x"), Result(9));
    EXPECT_EQ(tree.lookup("x" + name + "x"), Result(10));
  }
  // Reached after the block above has closed and the tree's destructor has returned; a stack
  // overflow in it would have ended the process before this line.
  SUCCEED();
}

TEST(DomainLookupTreeTest, HostileNamesAreAnswered) {
  Tree tree;
  for (const char* p : {"web.example.com", "*.example.com", "example.*", "*.example.*", "*video*", "**"}) {
    ASSERT_TRUE(tree.insert(p, 2));
  }
  // Long names go past the stack buffer; dots-only and control bytes are ordinary input.
  EXPECT_EQ(tree.lookup(std::string(100'000, '.')), kNone);
  EXPECT_EQ(tree.lookup(std::string(100'000, 'z')), Result(2)) << "\"**\" matches at the first character";
  // The length is given because a plain C string would stop at the first zero byte and become
  // empty. Two zero bytes and the twelve characters of ".example.com" make 14.
  EXPECT_EQ(tree.lookup(std::string("\0\0.example.com", 14)), Result(2));
}

TEST(DomainLookupTreeTest, LookupDoesNotAllocate) {
  Tree tree;
  for (const char* p : {"web.example.com", "*.example.com", "*.a.example.com", "example.*", "*.example.*",
                        "*video*"}) {
    ASSERT_TRUE(tree.insert(p, 3));
  }
  // The names are built as strings up front, so that no conversion allocates inside the counted
  // loop. The last one fills the lookup buffer exactly, the longest name that has to fit without
  // the heap.
  const std::vector<std::string> names = {"web.example.com", "x.a.example.com", "example.co.uk", "m.example.org",
                                          "myvideo.net",     "nothing.here",    std::string(kLookupBufferLength, 'z')};
  int hits = 0;
  // Created after the tree and the names, whose own allocations must stay out of the count.
  testing_support::AllocationCount allocations;
  for (int round = 0; round < 100; ++round) {
    // find is used and not lookup, since it hands back a pointer and makes no copy of the value.
    for (const auto& n : names) hits += tree.find(n) != nullptr;
  }
  EXPECT_EQ(allocations.count(), 0u);
  // Five of the seven names match and two do not, times 100 rounds. The check also shows that the
  // loop did real lookups and did not reach zero allocations by missing everything.
  EXPECT_EQ(hits, 500);
}

}  // namespace
