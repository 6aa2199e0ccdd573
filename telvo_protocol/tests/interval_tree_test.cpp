// Tests of the interval tree: seeded random trees against a scan, edge cases, rotations, the packet path.
#include "telvo_protocol/utils/interval_tree.hpp"

#include <gtest/gtest.h>

#include "testing/alloc_counter.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <ostream>
#include <random>
#include <string>
#include <vector>


namespace {

using namespace telvo_protocol::utils::interval_tree;

constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

// Values are insertion ids so that duplicate intervals stay apart.
using IdTree = IntervalTree<std::uint32_t, std::uint32_t>;
using IdNode = node::Node<std::uint32_t, std::uint32_t>;

// One insert kept in a plain list beside the tree. The id is also the value given to the tree, so
// query results can be compared as lists of ids.
struct Stored {
  std::uint32_t first, last, id;
};

// Drains the search: `next()` is called until it returns null, and values are kept in the order
// they were yielded.
template <typename K, typename V>
std::vector<V> collect(find::Find<K, V> f) {
  std::vector<V> out;
  while (const auto* n = f.next()) out.push_back(n->value);
  return out;
}

// The matching rule, written apart from the tree. A point matches with both ends inclusive. For q1
// < q2 the two strict tests follow from the others; they decide only reversed queries. Against (5,
// 10), the query 9..6 matches because both keys lie strictly inside, while 10..5 fails on 10 < 10.
// An interval with first > last fails in every case.
bool range_matches(std::uint32_t first, std::uint32_t last, std::uint32_t q1, std::uint32_t q2) {
  if (q1 == q2) return first <= q1 && q1 <= last;
  return first <= q1 && q2 <= last && q1 < last && first < q2;
}

std::vector<std::uint32_t> brute(const std::vector<Stored>& all, std::uint32_t q1, std::uint32_t q2) {
  std::vector<std::uint32_t> out;
  for (const auto& s : all) {
    if (range_matches(s.first, s.last, q1, q2)) out.push_back(s.id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Every node, unpruned, in the promised order: a node, then its right subtree, then its left.
void reference_order(const IdNode* n, std::uint32_t q1, std::uint32_t q2, std::vector<std::uint32_t>& out) {
  if (!n) return;
  if (range_matches(n->interval.first, n->interval.last, q1, q2)) out.push_back(n->value);
  reference_order(n->right.get(), q1, q2, out);
  reference_order(n->left.get(), q1, q2, out);
}

// Checks a query against two references. The unpruned walk uses the tree's own nodes, so it shows
// a wrongly skipped subtree or a wrong order. The scan uses the separate list, so it shows an
// interval the tree lost, altered or yielded twice.
void expect_query(const IdTree& tree, const std::vector<Stored>& all, std::uint32_t q1, std::uint32_t q2) {
  const auto got = collect(tree.find(q1, q2));
  std::vector<std::uint32_t> order;
  reference_order(tree.root(), q1, q2, order);
  EXPECT_EQ(got, order) << "query " << q1 << ".." << q2 << ": pruning or order differs";
  // Sorted in a copy, because the scan returns ascending ids while the tree yields them by
  // position.
  auto sorted = got;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, brute(all, q1, q2)) << "query " << q1 << ".." << q2;
  if (q1 == q2) {
    EXPECT_EQ(tree.contains(q1), !got.empty());
  }
}

// ---- seeded random trees against a scan ----

enum class Shape { Wide, NarrowKeys, Networks, Edges };

struct RandomCase {
  const char* name;
  Shape shape;
  // A fixed seed repeats the run with the same standard library. The engine's output is
  // standardised, but that of the distributions is not, so another library may draw other
  // intervals.
  std::uint32_t seed;
};

// Lets GoogleTest print a failing case by its name instead of dumping its bytes.
std::ostream& operator<<(std::ostream& os, const RandomCase& c) {
  return os << c.name;
}

// Names the parameterised cases after their `name` member.
template <typename P>
std::string case_name(const ::testing::TestParamInfo<P>& param) {
  return param.param.name;
}

class RandomIntervals : public ::testing::TestWithParam<RandomCase> {};

// Draws one interval. Braced initialisers are evaluated left to right, so first is drawn before
// last and the random sequence stays repeatable.
Stored make_interval(Shape shape, std::mt19937& rng, std::uint32_t id) {
  std::uniform_int_distribution<std::uint32_t> any(0, kMax);
  std::uniform_int_distribution<std::uint32_t> small(0, 64);
  // Both ends of the key range with their neighbours, and the two values around the top bit, where
  // a signed comparison would go wrong.
  const std::uint32_t edges[] = {0, 1, 2, 0x7FFFFFFF, 0x80000000, kMax - 2, kMax - 1, kMax};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(edges) - 1);
  switch (shape) {
    case Shape::Wide:  // about half of these have first > last and match nothing
      return {any(rng), any(rng), id};
    case Shape::NarrowKeys:  // many duplicates, equal first keys and nesting
      return {small(rng), small(rng), id};
    case Shape::Networks: {
      const std::uint32_t len = std::uniform_int_distribution<std::uint32_t>(0, 32)(rng);
      // Length 0 needs its own branch, since shifting a 32-bit value by 32 is undefined. Length 8
      // gives the mask 0xFF000000, so a net of 0x0A000000 ends at 0x0AFFFFFF; length 32 gives a
      // single address.
      const std::uint32_t mask = len == 0 ? 0 : ~std::uint32_t{0} << (32 - len);
      const std::uint32_t net = any(rng) & mask;
      return {net, net | ~mask, id};
    }
    case Shape::Edges: {
      const bool a_edge = rng() % 2 == 0, b_edge = rng() % 2 == 0;
      return {a_edge ? edges[pick(rng)] : any(rng), b_edge ? edges[pick(rng)] : any(rng), id};
    }
  }
  return {0, 0, id};
}

TEST_P(RandomIntervals, MatchesAScanAndKeepsItsInvariants) {
  const auto& c = GetParam();
  std::mt19937 rng(c.seed);
  IdTree tree;
  std::vector<Stored> all;
  // The height limit at the end depends on this count: 1.44 * log2(3002) is about 16.6, hence 17.
  // Changing one means working out the other again.
  constexpr std::uint32_t kInserts = 3000;
  for (std::uint32_t id = 0; id < kInserts; ++id) {
    const Stored s = make_interval(c.shape, rng, id);
    all.push_back(s);
    tree.insert(s.first, s.last, s.id);
    // Checked after every insert, so a failure names the insert that broke the tree. The message
    // with `error()` is evaluated only when the assertion fails.
    const auto ok = check_invariants(tree);
    ASSERT_TRUE(ok) << "after insert " << id << ": " << ok.error();
    ASSERT_EQ(tree.size(), all.size());

    // Queries compare against a full scan, so they run only on every 97th id and on the last: 0,
    // 97, up to 2910, then 2999.
    if (id % 97 != 0 && id != kInserts - 1) continue;
    std::vector<std::uint32_t> points = {0, 1, kMax - 1, kMax, static_cast<std::uint32_t>(rng())};
    for (int k = 0; k < 6; ++k) {
      const Stored& other = all[rng() % all.size()];
      points.push_back(other.first);
      points.push_back(other.last);
      // Just outside the interval at either end. Unsigned arithmetic wraps, so a first of 0 gives
      // kMax here and a last of kMax gives 0 below, both valid keys.
      points.push_back(other.first - 1);
      points.push_back(other.last + 1);
    }
    for (const auto p : points) expect_query(tree, all, p, p);
    for (std::size_t k = 0; k + 1 < points.size(); k += 2) {
      // The pair as drawn may be reversed, which exercises the strict tests in `range_matches`;
      // the next line asks for the same pair in ascending order.
      expect_query(tree, all, points[k], points[k + 1]);
      expect_query(tree, all, std::min(points[k], points[k + 1]), std::max(points[k], points[k + 1]));
    }
    expect_query(tree, all, 0, kMax);
    // The expectations in `expect_query` do not stop the test, so it ends here after the first
    // failing round instead of repeating the failure for later inserts.
    if (::testing::Test::HasFailure()) return;
  }
  // AVL: height at most 1.44 log2(n + 2).
  EXPECT_LE(tree.root()->height, 17u);
}

// The name function puts each case name into the test name, so names must be unique within the
// suite and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Seeded, RandomIntervals,
                         ::testing::Values(RandomCase{"wide", Shape::Wide, 1}, RandomCase{"wide2", Shape::Wide, 77},
                                           RandomCase{"narrow", Shape::NarrowKeys, 2},
                                           RandomCase{"narrow2", Shape::NarrowKeys, 1234},
                                           RandomCase{"networks", Shape::Networks, 3},
                                           RandomCase{"edges", Shape::Edges, 4}),
                         case_name<RandomCase>);

TEST(IntervalTreeTest, SortedInsertsStayBalanced) {
  IdTree ascending, descending;
  for (std::uint32_t i = 0; i < 4096; ++i) {
    ascending.insert(i, i, i);
    // Keys run down from kMax while the values count up, so the interval at kMax holds value 0.
    descending.insert(kMax - i, kMax - i, i);
  }
  ASSERT_TRUE(check_invariants(ascending));
  ASSERT_TRUE(check_invariants(descending));
  // A perfect tree of 4095 nodes has height 12; one more node makes 13.
  EXPECT_EQ(ascending.root()->height, 13u);
  EXPECT_EQ(descending.root()->height, 13u);
  EXPECT_EQ(collect(ascending.find(4000)), (std::vector<std::uint32_t>{4000}));
  EXPECT_EQ(collect(descending.find(kMax)), (std::vector<std::uint32_t>{0}));
}

// ---- the listed edge cases ----

TEST(IntervalTreeTest, EmptyTreeYieldsNothing) {
  // Const on purpose: queries, `root()` and the invariant check must all work on a tree that
  // cannot be modified.
  const Ipv4IntervalTree tree;
  EXPECT_TRUE(tree.empty());
  EXPECT_EQ(tree.root(), nullptr);
  EXPECT_TRUE(check_invariants(tree));
  for (const std::uint32_t p : {0u, 1u, 0x0A000000u, kMax}) {
    auto f = tree.find(p);
    EXPECT_EQ(f.next(), nullptr);
    EXPECT_FALSE(tree.contains(p));
  }
  auto r = tree.find(0, kMax);
  EXPECT_EQ(r.next(), nullptr);
}

TEST(IntervalTreeTest, TenSlashEightBoundaries) {
  Ipv4IntervalTree tree;
  tree.insert(167772160u, 184549375u, 255);  // 10.0.0.0/8
  EXPECT_TRUE(tree.contains(167772160u));     // 10.0.0.0
  EXPECT_TRUE(tree.contains(184549375u));     // 10.255.255.255
  EXPECT_FALSE(tree.contains(184549376u));    // 11.0.0.0
  EXPECT_FALSE(tree.contains(167772159u));    // 9.255.255.255
  auto f = tree.find(167772160u);
  const auto* n = f.next();
  // Must be an assertion that stops the test, as the next lines dereference the node.
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->value, 255);
  EXPECT_EQ(n->interval, (Interval<std::uint32_t>{167772160u, 184549375u}));
  EXPECT_EQ(f.next(), nullptr);
}

struct ShapeCase {
  const char* name;
  std::vector<std::uint32_t> firsts;
};

class ThreeNodeShapes : public ::testing::TestWithParam<ShapeCase> {};

// Every insertion order of 1, 2, 3 ends with 2 at the root, 1 left and 3 right.
TEST_P(ThreeNodeShapes, EndWithTwoAtTheRoot) {
  IdTree tree;
  for (const auto k : GetParam().firsts) tree.insert(k, k, k);
  ASSERT_TRUE(check_invariants(tree));
  const IdNode* root = tree.root();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->interval.first, 2u);
  EXPECT_EQ(root->height, 2u);
  EXPECT_EQ(root->max, 3u);
  ASSERT_NE(root->left, nullptr);
  ASSERT_NE(root->right, nullptr);
  EXPECT_EQ(root->left->interval.first, 1u);
  EXPECT_EQ(root->right->interval.first, 3u);
  EXPECT_EQ(root->left->height, 1u);
  EXPECT_EQ(root->right->height, 1u);
  // Maxima must be recomputed for lowered nodes too. With the order 1, 2, 3, node 1 is the root
  // with maximum 3 until the rotation makes it a leaf with maximum 1.
  EXPECT_EQ(root->left->max, 1u);
  EXPECT_EQ(root->right->max, 3u);
}

// These are the four orders that need a rotation; starting with 2 gives the final shape directly.
// For 3, 1, 2 the left child 1 leans right, so it is rotated left before 3 is rotated right.
INSTANTIATE_TEST_SUITE_P(Orders, ThreeNodeShapes,
                         ::testing::Values(ShapeCase{"single_left_rotation", {1, 2, 3}},
                                           ShapeCase{"left_right_double_rotation", {3, 1, 2}},
                                           ShapeCase{"single_right_rotation", {3, 2, 1}},
                                           ShapeCase{"right_left_double_rotation", {1, 3, 2}}),
                         case_name<ShapeCase>);

TEST(IntervalTreeTest, IdenticalIntervalsAreBothYielded) {
  IdTree tree;
  tree.insert(100, 200, 1);
  tree.insert(100, 200, 2);
  tree.insert(300, 400, 3);
  auto got = collect(tree.find(150));
  // Sorted because the order of two equal intervals depends on their places in the tree, which
  // this test leaves open.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::uint32_t>{1, 2}));
  got = collect(tree.find(120, 180));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::uint32_t>{1, 2}));
}

TEST(IntervalTreeTest, RangeQueryNeedsTheWholeRange) {
  IdTree tree;
  tree.insert(0, 20, 1);
  tree.insert(7, 30, 2);
  // (7, 30) overlaps 5..10 but does not contain 5, so overlap alone is not a match.
  EXPECT_EQ(collect(tree.find(5, 10)), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(collect(tree.find(7, 30)), (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(collect(tree.find(8, 20)), (std::vector<std::uint32_t>{1, 2}));  // root (0, 20), then its right child
  // A range query touching an end is strict there: (20, 25) is not inside (0, 20).
  EXPECT_EQ(collect(tree.find(20, 25)), (std::vector<std::uint32_t>{2}));
}

TEST(IntervalTreeTest, ReversedIntervalIsStoredAndMatchesNothing) {
  IdTree tree;
  tree.insert(10, 5, 1);
  EXPECT_EQ(tree.size(), 1u);
  EXPECT_FALSE(tree.empty());
  // Covers both sides, both ends and the middle. At 10 the first key fits, but 10 <= 5 fails; at 5
  // the last key fits, but 10 <= 5 fails again.
  for (const std::uint32_t p : {4u, 5u, 7u, 10u, 11u}) EXPECT_FALSE(tree.contains(p)) << p;
  EXPECT_TRUE(collect(tree.find(6, 9)).empty());
  EXPECT_TRUE(check_invariants(tree));
}

TEST(IntervalTreeTest, KeyBoundaries) {
  IdTree tree;
  tree.insert(0, 0, 1);
  tree.insert(kMax, kMax, 2);
  tree.insert(0, kMax, 3);
  tree.insert(kMax, 0, 4);  // reversed: never matches
  ASSERT_TRUE(check_invariants(tree));
  auto sorted = [](std::vector<std::uint32_t> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(collect(tree.find(0))), (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(sorted(collect(tree.find(kMax))), (std::vector<std::uint32_t>{2, 3}));
  EXPECT_EQ(sorted(collect(tree.find(1))), (std::vector<std::uint32_t>{3}));
  // The single-key intervals at 0 and kMax each hold one end of this query but not the other, so
  // only the full span matches.
  EXPECT_EQ(sorted(collect(tree.find(0, kMax))), (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(sorted(collect(tree.find(0, 1))), (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(sorted(collect(tree.find(kMax - 1, kMax))), (std::vector<std::uint32_t>{3}));
}

TEST(IntervalTreeTest, MatchesComeNodeThenRightThenLeft) {
  IdTree tree;
  tree.insert(1, 100, 1);
  tree.insert(2, 100, 2);
  tree.insert(3, 100, 3);  // root 2, left 1, right 3
  EXPECT_EQ(collect(tree.find(50)), (std::vector<std::uint32_t>{2, 3, 1}));
}

TEST(IntervalTreeTest, RotationWithoutTheChildIsRefused) {
  std::unique_ptr<IdNode> leaf = std::make_unique<IdNode>(Interval<std::uint32_t>{4, 9}, 1);
  // Compared after both refusals to show that the pointer still owns the same node.
  const IdNode* before = leaf.get();
  const auto l = node::rotate_left(leaf);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error(), TreeError::InvalidTree);
  EXPECT_EQ(to_string(l.error()), "invalid tree");
  const auto r = node::rotate_right(leaf);
  ASSERT_FALSE(r);
  EXPECT_EQ(leaf.get(), before);
  EXPECT_EQ(leaf->height, 1u);
  EXPECT_EQ(leaf->max, 9u);

  // A null root must also be refused with an error, not dereferenced.
  std::unique_ptr<IdNode> empty;
  EXPECT_FALSE(node::rotate_left(empty));
}

TEST(IntervalTreeTest, RotationsCarryHeightAndMaximum) {
  // 1 -> (2, with right child 3); rotating left lifts 2.
  auto root = std::make_unique<IdNode>(Interval<std::uint32_t>{1, 50}, 1);
  root->right = std::make_unique<IdNode>(Interval<std::uint32_t>{2, 5}, 2);
  root->right->right = std::make_unique<IdNode>(Interval<std::uint32_t>{3, 7}, 3);
  // The nodes are linked by hand, so no insert has updated them. Node 2 needs height 2 for its
  // child and maximum max(5, 7) = 7 before the rotation reads them.
  root->right->height = 2;
  root->right->max = 7;
  root->height = 3;
  ASSERT_TRUE(node::rotate_left(root));
  EXPECT_EQ(root->value, 2u);
  EXPECT_EQ(root->height, 2u);
  EXPECT_EQ(root->max, 50u);  // from the lowered node 1
  EXPECT_EQ(root->left->value, 1u);
  EXPECT_EQ(root->left->max, 50u);
  EXPECT_EQ(root->right->value, 3u);
  // Undoes the first rotation. Node 2 goes down with only child 3, so its maximum falls from 50
  // back to 7. The chain of height 3 is out of balance again, which a rotation alone does not
  // refuse.
  ASSERT_TRUE(node::rotate_right(root));
  EXPECT_EQ(root->value, 1u);
  EXPECT_EQ(root->height, 3u);
  EXPECT_EQ(root->right->max, 7u);
  EXPECT_EQ(root->max, 50u);
}

TEST(IntervalTreeTest, InvariantCheckSpotsDamage) {
  IdTree tree;
  for (std::uint32_t i = 0; i < 7; ++i) tree.insert(i * 10, i * 10 + 5, i);
  ASSERT_TRUE(check_invariants(tree));
  // `root()` gives only const access, so the cast is needed to damage the tree. Each damage is
  // undone before the next, so every check faces a single fault.
  auto* root = const_cast<IdNode*>(tree.root());

  const auto max = root->max;
  root->max = max + 1;
  EXPECT_FALSE(check_invariants(tree));
  root->max = max;

  root->height += 1;
  EXPECT_FALSE(check_invariants(tree));
  root->height -= 1;

  // Seven ascending inserts give a perfect tree, so both subtrees have height 2 and the root's
  // height and maximum stay right. Only the key order is broken.
  std::swap(root->left, root->right);
  EXPECT_FALSE(check_invariants(tree));
  std::swap(root->left, root->right);
  EXPECT_TRUE(check_invariants(tree));
}

// ---- the per-packet path ----

class DisableRoutes : public ::testing::Test {
 protected:
  // 10,000 disjoint /24 networks spread over the address space.
  void SetUp() override {
    std::mt19937 rng(99);
    std::vector<std::uint32_t> nets;
    // The step is a multiple of 256 and larger than it, so the networks are aligned and disjoint.
    // The largest, 9999 * 0x60000 = 3931766784, still fits in 32 bits.
    for (std::uint32_t i = 0; i < 10'000; ++i) nets.push_back(i * 0x60000u);
    std::shuffle(nets.begin(), nets.end(), rng);
    for (const auto n : nets) tree_.insert(n, n | 0xFF, 255);
    ASSERT_TRUE(check_invariants(tree_));
  }
  Ipv4IntervalTree tree_;
};

TEST_F(DisableRoutes, PointQueryVisitsAPathNotTheTree) {
  std::mt19937 rng(5);
  // An AVL tree of 10,000 nodes is at most about 19 high, so the bound is about 40 visits. It
  // relies on the networks being disjoint: with many overlapping matches a search would have to
  // visit more.
  const std::uint32_t bound = 2 * tree_.root()->height + 2;
  for (int i = 0; i < 2000; ++i) {
    const std::uint32_t p = rng();
    auto f = tree_.find(p);
    // The search must run to its end before `visited()` is read, or the count would cover only
    // part of it.
    while (f.next()) {
    }
    EXPECT_LE(f.visited(), bound) << p;
  }
}

TEST_F(DisableRoutes, PointQueryDoesNotAllocate) {
  std::mt19937 rng(6);
  std::vector<std::uint32_t> points(20'000);
  // Even positions take address .66 of network i / 2, so each of the 10,000 networks is hit once;
  // odd positions are random and mostly miss. The points are filled before the counter exists, so
  // their own allocation is not counted.
  for (std::size_t i = 0; i < points.size(); ++i) points[i] = i % 2 ? rng() : static_cast<std::uint32_t>(i / 2) * 0x60000u | 0x42;
  long hits = 0;
  testing_support::AllocationCount allocations;
  for (const auto p : points) hits += tree_.contains(p);
  EXPECT_EQ(allocations.count(), 0u);
  // At least, not exactly, because random points may also fall into a network. Checking the sum
  // also keeps the lookups from being optimised away.
  EXPECT_GE(hits, 10'000);
}

}  // namespace
