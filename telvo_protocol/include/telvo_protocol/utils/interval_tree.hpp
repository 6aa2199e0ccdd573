#pragma once
// An AVL-balanced tree of closed intervals, each carrying a value, augmented with the largest last
// key of every subtree so that a point query only walks into subtrees that can reach the point.
// The SDK keeps one of these (u32 keys = IPv4 addresses read big-endian, u8 values) as its
// disable-routes set and asks it once per outgoing packet, so a query neither allocates nor
// recurses: `Find` walks with a fixed-size stack.
//
// The tree only grows: a new route list builds a new tree. Duplicate intervals are separate nodes;
// an interval whose first key exceeds its last is stored and never matches.
#include "telvo_protocol/common/expected.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace telvo_protocol::utils::interval_tree {

template <typename K>
struct Interval {
  K first;
  K last;

  constexpr bool contains(const K& point) const noexcept { return first <= point && point <= last; }
  bool operator==(const Interval&) const = default;
};

// Only raised by a rotation asked of a node that lacks the child it would lift; the tree's own
// insertion never does that.
enum class TreeError : std::uint8_t { InvalidTree };
constexpr TreeError last_enumerator(TreeError) noexcept {
  return TreeError::InvalidTree;
}

// "invalid tree"
std::string_view to_string(TreeError error) noexcept;

namespace node {

template <typename K, typename V>
struct Node {
  Node(Interval<K> iv, V v) : max(iv.last), interval(iv), value(std::move(v)) {}

  std::unique_ptr<Node> left;
  std::unique_ptr<Node> right;
  K max;  // largest last key in this subtree, this node's own interval included
  std::uint32_t height = 1;
  Interval<K> interval;
  V value;
};

template <typename K, typename V>
std::uint32_t height_of(const std::unique_ptr<Node<K, V>>& n) noexcept {
  return n ? n->height : 0;
}

// Height and maximum from the node's own interval and its children as they are now.
template <typename K, typename V>
void refresh(Node<K, V>& n) noexcept {
  n.height = std::max(height_of(n.left), height_of(n.right)) + 1;
  n.max = n.interval.last;
  if (n.left && n.max < n.left->max) n.max = n.left->max;
  if (n.right && n.max < n.right->max) n.max = n.right->max;
}

// Lifts the right child of `root` into its place; `root` then holds the new subtree root. Without
// a right child nothing changes and InvalidTree comes back.
template <typename K, typename V>
expected<void, TreeError> rotate_left(std::unique_ptr<Node<K, V>>& root) noexcept {
  if (!root || !root->right) return make_unexpected(TreeError::InvalidTree);
  std::unique_ptr<Node<K, V>> up = std::move(root->right);
  root->right = std::move(up->left);
  refresh(*root);
  up->left = std::move(root);
  refresh(*up);
  root = std::move(up);
  return {};
}

// Mirror image of rotate_left: the left child moves up.
template <typename K, typename V>
expected<void, TreeError> rotate_right(std::unique_ptr<Node<K, V>>& root) noexcept {
  if (!root || !root->left) return make_unexpected(TreeError::InvalidTree);
  std::unique_ptr<Node<K, V>> up = std::move(root->left);
  root->left = std::move(up->right);
  refresh(*root);
  up->right = std::move(root);
  refresh(*up);
  root = std::move(up);
  return {};
}

// Adds one node below `root` (which may be empty) and rebalances on the way back up; `root` holds
// the new subtree root afterwards. Equal first keys go left (a later rotation may still lift one
// above its equal; the queries only need first keys in non-decreasing order from left to right). The recursion is as deep as the tree,
// which AVL balance keeps under 90 levels for any node count that fits in memory.
template <typename K, typename V>
void insert(std::unique_ptr<Node<K, V>>& root, Interval<K> iv, V value) {
  if (!root) {
    root = std::make_unique<Node<K, V>>(iv, std::move(value));
    return;
  }
  if (iv.first > root->interval.first) {
    insert(root->right, iv, std::move(value));
  } else {
    insert(root->left, iv, std::move(value));
  }
  refresh(*root);

  const std::uint32_t hl = height_of(root->left);
  const std::uint32_t hr = height_of(root->right);
  // A failed rotation cannot happen here (the higher side has the child to lift); ignoring it
  // would leave a valid but less balanced tree.
  if (hl > hr + 1) {
    if (height_of(root->left->right) > height_of(root->left->left)) (void)rotate_left(root->left);
    (void)rotate_right(root);
  } else if (hr > hl + 1) {
    if (height_of(root->right->left) > height_of(root->right->right)) (void)rotate_right(root->right);
    (void)rotate_left(root);
  }
}

}  // namespace node

namespace find {

// A node count that fits in a 64-bit address space gives an AVL tree of height at most 84
// (the sparsest tree of height h has F(h+2) - 1 nodes), and the walk below never holds more than
// height + 1 pending nodes.
inline constexpr std::size_t kMaxPending = 96;

// One query over a tree, borrowed for the query's lifetime. Matches come out depth first, a node
// before its subtrees and its right subtree before its left.
template <typename K, typename V>
class Find {
 public:
  using NodeT = node::Node<K, V>;

  Find(const NodeT* root, K q1, K q2) noexcept : q1_(q1), q2_(q2) {
    if (root) stack_[size_++] = root;
  }

  // The next stored node whose interval contains the query, or nullptr when the query is over.
  // A point query (q1 == q2) matches first <= p <= last. A range query matches an interval that
  // contains the whole range with q1 < last and first < q2; for a reversed range (q1 > q2) that
  // is an interval strictly around [q2, q1].
  //
  // A child goes on the stack only when its own subtree maximum reaches the query. Testing the
  // popped node's maximum alone is not enough: the right child of a node below the point would
  // still be pushed, and a miss could then walk the right spine of every left subtree on its way
  // (quadratic in the height). Only subtrees without a match are skipped, so the matches and
  // their order are those of the plain walk.
  const NodeT* next() noexcept {
    while (size_ != 0) {
      const NodeT* n = stack_[--size_];
      ++visited_;
      bool hit;
      if (q1_ == q2_) {
        const K& p = q1_;
        if (reaches_point(n->left.get(), p)) push(n->left.get());
        if (p >= n->interval.first) {
          if (reaches_point(n->right.get(), p)) push(n->right.get());
          hit = n->interval.contains(p);
        } else {
          hit = false;
        }
      } else {
        if (reaches_above(n->left.get(), q1_)) push(n->left.get());
        if (n->interval.first < q2_ && reaches_above(n->right.get(), q1_)) push(n->right.get());
        hit = n->interval.first <= q1_ && q2_ <= n->interval.last && q1_ < n->interval.last &&
              n->interval.first < q2_;
      }
      if (hit) return n;
    }
    return nullptr;
  }

  // Nodes taken off the stack so far; tests use it to see that pruning works.
  std::size_t visited() const noexcept { return visited_; }

 private:
  static bool reaches_point(const NodeT* n, const K& p) noexcept { return n && n->max >= p; }
  static bool reaches_above(const NodeT* n, const K& q1) noexcept { return n && q1 < n->max; }

  // The bound above makes a full stack impossible for a tree built by insert.
  void push(const NodeT* n) noexcept {
    if (size_ < stack_.size()) stack_[size_++] = n;
  }

  std::array<const NodeT*, kMaxPending> stack_{};
  std::size_t size_ = 0;
  std::size_t visited_ = 0;
  K q1_;
  K q2_;
};

}  // namespace find

template <typename K, typename V>
class IntervalTree {
 public:
  using NodeT = node::Node<K, V>;
  using FindT = find::Find<K, V>;

  IntervalTree() = default;
  IntervalTree(IntervalTree&&) noexcept = default;
  IntervalTree& operator=(IntervalTree&&) noexcept = default;
  IntervalTree(const IntervalTree&) = delete;
  IntervalTree& operator=(const IntervalTree&) = delete;

  void insert(Interval<K> iv, V value) {
    node::insert(root_, iv, std::move(value));
    ++size_;
  }
  void insert(K first, K last, V value) { insert(Interval<K>{first, last}, std::move(value)); }

  FindT find(K point) const noexcept { return FindT(root_.get(), point, point); }
  FindT find(K first, K last) const noexcept { return FindT(root_.get(), first, last); }

  // Whether any stored interval contains the point; stops at the first match.
  bool contains(K point) const noexcept {
    FindT f = find(point);
    return f.next() != nullptr;
  }

  bool empty() const noexcept { return !root_; }
  std::size_t size() const noexcept { return size_; }
  const NodeT* root() const noexcept { return root_.get(); }

 private:
  std::unique_ptr<NodeT> root_;
  std::size_t size_ = 0;
};

// Checks ordering, the stored heights and maxima against the real ones, and AVL balance; returns a
// description of the first violation. Insertion sends an equal first key left, but a rotation can
// then lift it above an equal key, so the order checked is the one queries rely on: first keys
// never decrease from left to right (left subtree <= node <= right subtree). Recursion follows the
// tree's height; meant for tests and debugging.
template <typename K, typename V>
expected<void, std::string> check_invariants(const IntervalTree<K, V>& tree);

namespace detail {

template <typename K, typename V>
struct SubtreeFacts {
  std::uint32_t height;
  K max;
  K min_first;
  K max_first;
};

template <typename K, typename V>
expected<SubtreeFacts<K, V>, std::string> check_subtree(const node::Node<K, V>& n) {
  SubtreeFacts<K, V> f{1, n.interval.last, n.interval.first, n.interval.first};
  std::uint32_t hl = 0, hr = 0;
  if (n.left) {
    auto l = check_subtree(*n.left);
    if (!l) return l;
    if (l->max_first > n.interval.first) return make_unexpected(std::string("left subtree holds a greater first key"));
    hl = l->height;
    f.max = std::max(f.max, l->max);
    f.min_first = std::min(f.min_first, l->min_first);
  }
  if (n.right) {
    auto r = check_subtree(*n.right);
    if (!r) return r;
    if (r->min_first < n.interval.first) return make_unexpected(std::string("right subtree holds a smaller first key"));
    hr = r->height;
    f.max = std::max(f.max, r->max);
    f.max_first = std::max(f.max_first, r->max_first);
  }
  f.height = std::max(hl, hr) + 1;
  if (n.height != f.height) return make_unexpected(std::string("stored height differs from the real one"));
  if (n.max != f.max) return make_unexpected(std::string("stored maximum differs from the real one"));
  if (hl > hr + 1 || hr > hl + 1) return make_unexpected(std::string("subtree heights differ by more than 1"));
  return f;
}

}  // namespace detail

template <typename K, typename V>
expected<void, std::string> check_invariants(const IntervalTree<K, V>& tree) {
  if (!tree.root()) return {};
  auto r = detail::check_subtree(*tree.root());
  if (!r) return make_unexpected(std::move(r.error()));
  return {};
}

// The SDK's disable-routes set: IPv4 addresses as big-endian u32, one-byte values.
using Ipv4IntervalTree = IntervalTree<std::uint32_t, std::uint8_t>;
extern template class IntervalTree<std::uint32_t, std::uint8_t>;

}  // namespace telvo_protocol::utils::interval_tree

namespace telvo_protocol::utils {
using interval_tree::IntervalTree;
using interval_tree::Ipv4IntervalTree;
}  // namespace telvo_protocol::utils
