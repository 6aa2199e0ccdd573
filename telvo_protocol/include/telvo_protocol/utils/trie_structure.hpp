#pragma once
// Host-name patterns with "*" wildcards, mapped to values (the QoS classes of the domain rules).
//
// A pattern falls into one of five kinds by where its stars stand, and each kind keeps its own
// root and its own matching walk; a lookup asks the kinds in the order exact, leading, trailing,
// inner, both-ends and the first that answers decides. Walks go character by character (Unicode
// scalar values) over the labels with the dots left out, so "webexample.com" matches the exact
// pattern "web.example.com" and a trailing dot changes nothing. Case counts.
//
// The walks are kept literal, quirks included: the inner and both-ends walks never go back, so a
// false start ("vvideo" against "*video*") prevents a match. Changing that would change which
// class a rule text gives a flow.
//
// Bounds, because the patterns come from the service's rule text: a pattern longer than
// kMaxPatternLength bytes is refused by insert (it returns false and the tree is unchanged). The
// nodes live in one flat arena, so freeing a tree never recurses however deep it is. A lookup
// does not allocate for names up to kLookupBufferLength bytes.
//
// Bytes that are not valid UTF-8 each stand for a character of their own (one that no valid text
// decodes to), so such names are matched byte for byte and never collide with real characters.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace telvo_protocol::utils::trie_structure {

// A DNS name is at most 253 bytes in text (255 octets on the wire); 255 leaves room for a star
// at each end of the longest name.
inline constexpr std::size_t kMaxPatternLength = 255;
// Names up to this many bytes are decoded on the stack.
inline constexpr std::size_t kLookupBufferLength = 512;

enum class PatternKind : std::uint8_t { Exact, Leading, Trailing, Inner, BothEnds };

// Decided on the raw bytes: first byte, last byte, and whether ".*" occurs anywhere.
PatternKind pattern_kind(std::string_view pattern) noexcept;

// The labels of a name split at every "." (empty labels kept; "" is one empty label), in order
// and last first.
std::vector<std::string_view> domain_to_nseg(std::string_view name);
std::vector<std::string_view> domain_to_rseg(std::string_view name);

namespace detail {

// The value-free core: nodes carry a value id (0 = none) that DomainLookupTree maps to a value.
class PatternTrie {
 public:
  using ValueId = std::uint32_t;

  explicit PatternTrie(std::size_t max_pattern_length);
  ~PatternTrie();
  PatternTrie(PatternTrie&&) noexcept;
  PatternTrie& operator=(PatternTrie&&) noexcept;
  PatternTrie(const PatternTrie&) = delete;
  PatternTrie& operator=(const PatternTrie&) = delete;

  // False (nothing stored) for a pattern over the length cap or an id of 0.
  bool insert(std::string_view pattern, ValueId id);
  // 0 when no kind yields a value.
  ValueId lookup(std::string_view name) const;

  std::size_t node_count() const noexcept;
  std::size_t max_pattern_length() const noexcept { return max_pattern_length_; }

 private:
  struct Node;
  using Index = std::uint32_t;  // 0 is the exact root, which is nobody's child: 0 = "no node"
  struct InnerResult;

  Index child(Index node, char32_t c) const noexcept;
  Index descend(Index node, char32_t c);

  void insert_exact(const char32_t* b, const char32_t* e, ValueId id);
  template <typename It>
  void insert_affix(Index root, It b, It e, ValueId id);
  void insert_inner(const char32_t* b, const char32_t* e, ValueId id);
  void insert_both_ends(const char32_t* b, const char32_t* e, ValueId id);

  ValueId lookup_exact(const char32_t* b, const char32_t* e) const noexcept;
  template <typename It>
  ValueId lookup_affix(Index root, It b, It e) const noexcept;
  InnerResult lookup_inner(const char32_t* b, const char32_t* e) const noexcept;
  ValueId lookup_both_ends(const char32_t* b, const char32_t* e) const noexcept;
  ValueId lookup_decoded(const char32_t* b, const char32_t* e) const noexcept;

  std::vector<Node> nodes_;
  std::size_t max_pattern_length_;
};

}  // namespace detail

// Generic over the value type; the SDK uses std::uint8_t (the QoS class). Filled once, then only
// read, without a lock of its own.
template <typename V>
class DomainLookupTree {
 public:
  DomainLookupTree() : trie_(kMaxPatternLength) {}
  // A different cap, for tests of very deep trees.
  explicit DomainLookupTree(std::size_t max_pattern_length) : trie_(max_pattern_length) {}

  // Adds the pattern under its kind; inserting a pattern again overwrites what it reaches.
  // Returns false, storing nothing, for a pattern over the length cap.
  bool insert(std::string_view pattern, V value) {
    if (values_.size() >= kMaxValues) return false;
    // The value is in place before any node can refer to it.
    values_.push_back(std::move(value));
    if (!trie_.insert(pattern, static_cast<detail::PatternTrie::ValueId>(values_.size()))) {
      values_.pop_back();
      return false;
    }
    return true;
  }

  std::optional<V> lookup(std::string_view name) const {
    if (const V* v = find(name)) return *v;
    return std::nullopt;
  }

  // As lookup, without the copy.
  const V* find(std::string_view name) const {
    const auto id = trie_.lookup(name);
    return id == 0 ? nullptr : &values_[id - 1];
  }

  std::size_t max_pattern_length() const noexcept { return trie_.max_pattern_length(); }
  std::size_t node_count() const noexcept { return trie_.node_count(); }

 private:
  static constexpr std::size_t kMaxValues = 0xFFFFFFFEu;

  detail::PatternTrie trie_;
  // One slot per accepted insert; a re-inserted pattern leaves its old slot unused.
  std::vector<V> values_;
};

}  // namespace telvo_protocol::utils::trie_structure

namespace telvo_protocol::utils {
using trie_structure::DomainLookupTree;
}  // namespace telvo_protocol::utils
