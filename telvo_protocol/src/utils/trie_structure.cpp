// The pattern trie: names decoded to characters, and each pattern kind's insert and matching walk.
#include "telvo_protocol/utils/trie_structure.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <memory>

namespace telvo_protocol::utils::trie_structure {
namespace {

constexpr char32_t kStar = U'*';
constexpr char32_t kDot = U'.';
// Invalid bytes map to U+DC00 + byte: lone surrogates, which no valid UTF-8 decodes to.
constexpr char32_t kEscapeBase = 0xDC00;

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF) into `out`, which has
// room for one character per byte. Returns the number of characters written.
std::size_t decode(std::string_view text, char32_t* out) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0, w = 0;
  while (i < n) {
    const unsigned char b0 = p[i];
    if (b0 < 0x80) {
      out[w++] = b0;
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 2;
      cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 3;
      cp = b0 & 0x0F;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 4;
      cp = b0 & 0x07;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    bool ok = need != 0 && i + need <= n;
    for (std::size_t k = 1; ok && k < need; ++k) {
      const unsigned char b = p[i + k];
      ok = (k == 1) ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      cp = (cp << 6) | (b & 0x3F);
    }
    if (ok) {
      out[w++] = cp;
      i += need;
    } else {
      out[w++] = kEscapeBase + b0;
      ++i;
    }
  }
  return w;
}

template <typename F>
void split_labels(std::string_view name, F&& f) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) {
      f(name.substr(start));
      return;
    }
    f(name.substr(start, dot - start));
    start = dot + 1;
  }
}

// Holds the decoded characters of one name, on the stack when it is short.
class Decoded {
 public:
  explicit Decoded(std::string_view text) {
    char32_t* out = small_.data();
    if (text.size() > small_.size()) {
      large_ = std::make_unique<char32_t[]>(text.size());
      out = large_.get();
    }
    size_ = decode(text, out);
    data_ = out;
  }
  const char32_t* begin() const noexcept { return data_; }
  const char32_t* end() const noexcept { return data_ + size_; }

 private:
  std::array<char32_t, kLookupBufferLength> small_;
  std::unique_ptr<char32_t[]> large_;
  const char32_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace

PatternKind pattern_kind(std::string_view pattern) noexcept {
  if (pattern.empty()) return PatternKind::Exact;
  const bool lead = pattern.front() == '*';
  const bool trail = pattern.back() == '*';
  if (!lead && !trail) return PatternKind::Exact;
  if (lead && !trail) return PatternKind::Leading;
  if (!lead) return PatternKind::Trailing;
  return pattern.find(".*") != std::string_view::npos ? PatternKind::Inner : PatternKind::BothEnds;
}

std::vector<std::string_view> domain_to_nseg(std::string_view name) {
  std::vector<std::string_view> labels;
  split_labels(name, [&](std::string_view l) { labels.push_back(l); });
  return labels;
}

std::vector<std::string_view> domain_to_rseg(std::string_view name) {
  auto labels = domain_to_nseg(name);
  std::reverse(labels.begin(), labels.end());
  return labels;
}

namespace detail {

struct PatternTrie::Node {
  // Sorted by character; most nodes have one child, roots a few dozen, so a binary search over a
  // flat vector beats a hash map here and keeps the arena compact.
  std::vector<std::pair<char32_t, Index>> children;
  // Inner and both-ends kinds: number of characters from the root up to this node, set on the
  // node a "*" follows and on the nodes that end such a pattern.
  std::optional<std::uint32_t> wildcard_count;
  std::uint32_t label_index = 0;
  ValueId value = 0;
  bool star = false;  // terminal "*" of a leading or trailing pattern
};

struct PatternTrie::InnerResult {
  enum class Kind : std::uint8_t { PassOn, Decided } kind;
  ValueId value;
};

namespace {
// Root of each kind in the arena, in the order the lookup asks them.
constexpr std::uint32_t kExactRoot = 0;
constexpr std::uint32_t kLeadingRoot = 1;
constexpr std::uint32_t kTrailingRoot = 2;
constexpr std::uint32_t kInnerRoot = 3;
constexpr std::uint32_t kBothEndsRoot = 4;
constexpr std::uint32_t kRootCount = 5;
}  // namespace

PatternTrie::PatternTrie(std::size_t max_pattern_length) : nodes_(kRootCount), max_pattern_length_(max_pattern_length) {}
PatternTrie::~PatternTrie() = default;
PatternTrie::PatternTrie(PatternTrie&&) noexcept = default;
PatternTrie& PatternTrie::operator=(PatternTrie&&) noexcept = default;

std::size_t PatternTrie::node_count() const noexcept {
  return nodes_.size();
}

PatternTrie::Index PatternTrie::child(Index node, char32_t c) const noexcept {
  const auto& ch = nodes_[node].children;
  const auto it = std::lower_bound(ch.begin(), ch.end(), c, [](const auto& e, char32_t k) { return e.first < k; });
  return (it != ch.end() && it->first == c) ? it->second : 0;
}

PatternTrie::Index PatternTrie::descend(Index node, char32_t c) {
  auto& ch = nodes_[node].children;
  auto it = std::lower_bound(ch.begin(), ch.end(), c, [](const auto& e, char32_t k) { return e.first < k; });
  if (it != ch.end() && it->first == c) return it->second;
  const auto fresh = static_cast<Index>(nodes_.size());
  ch.insert(it, {c, fresh});
  // `ch` may dangle after this; nothing touches it again.
  nodes_.emplace_back();
  return fresh;
}

bool PatternTrie::insert(std::string_view pattern, ValueId id) {
  if (id == 0 || pattern.size() > max_pattern_length_) return false;
  // Each character adds at most one node; keep every index representable.
  if (pattern.size() + 1 > std::numeric_limits<Index>::max() - nodes_.size()) return false;

  std::vector<char32_t> chars(pattern.size());
  chars.resize(decode(pattern, chars.data()));
  const char32_t* b = chars.data();
  const char32_t* e = b + chars.size();

  switch (pattern_kind(pattern)) {
    case PatternKind::Exact:
      insert_exact(b, e, id);
      break;
    case PatternKind::Leading:
      insert_affix(kLeadingRoot, std::make_reverse_iterator(e), std::make_reverse_iterator(b), id);
      break;
    case PatternKind::Trailing:
      insert_affix(kTrailingRoot, b, e, id);
      break;
    case PatternKind::Inner:
      insert_inner(b, e, id);
      break;
    case PatternKind::BothEnds:
      insert_both_ends(b, e, id);
      break;
  }
  return true;
}

void PatternTrie::insert_exact(const char32_t* b, const char32_t* e, ValueId id) {
  Index node = kExactRoot;
  std::uint32_t label = 0;
  for (const char32_t* it = b; it != e; ++it) {
    if (*it == kDot) {
      ++label;
      continue;
    }
    node = descend(node, *it);
    nodes_[node].label_index = label;
  }
  nodes_[node].value = id;
}

// Leading patterns arrive reversed (labels last first, characters last first), trailing ones in
// order; the stars are dropped from the path and a terminal "*" node carries the value.
template <typename It>
void PatternTrie::insert_affix(Index root, It b, It e, ValueId id) {
  Index node = root;
  std::uint32_t label = 0;
  for (It it = b; it != e; ++it) {
    const char32_t c = *it;
    if (c == kDot) {
      ++label;
      continue;
    }
    if (c == kStar) continue;
    node = descend(node, c);
    nodes_[node].label_index = label;
  }
  const Index s = descend(node, kStar);
  nodes_[s].star = true;
  nodes_[s].label_index = label;  // number of labels - 1
  nodes_[s].value = id;
}

void PatternTrie::insert_inner(const char32_t* b, const char32_t* e, ValueId id) {
  Index node = kInnerRoot;
  std::uint32_t label = 0, count = 0;
  bool first = true;
  for (const char32_t* it = b; it != e; ++it) {
    const char32_t c = *it;
    if (c == kDot) {
      ++label;
      continue;
    }
    if (first) {  // the leading "*"
      first = false;
      continue;
    }
    if (c == kStar) nodes_[node].wildcard_count = count;
    node = descend(node, c);
    nodes_[node].label_index = label;
    ++count;
  }
  nodes_[node].wildcard_count = count;
  nodes_[node].value = id;
}

void PatternTrie::insert_both_ends(const char32_t* b, const char32_t* e, ValueId id) {
  Index node = kBothEndsRoot;
  std::uint32_t count = 0;
  bool first = true;
  for (const char32_t* it = b; it != e; ++it) {
    const char32_t c = *it;
    if (c == kDot) continue;
    if (first) {  // the leading "*"
      first = false;
      continue;
    }
    if (c == kStar) nodes_[node].wildcard_count = count;
    node = descend(node, c);
    ++count;
    if (c == kStar) {
      nodes_[node].wildcard_count = count;
      nodes_[node].value = id;
    }
  }
}

PatternTrie::ValueId PatternTrie::lookup(std::string_view name) const {
  const Decoded chars(name);
  return lookup_decoded(chars.begin(), chars.end());
}

PatternTrie::ValueId PatternTrie::lookup_decoded(const char32_t* b, const char32_t* e) const noexcept {
  if (const ValueId v = lookup_exact(b, e)) return v;
  // A root without children never answers in the wildcard kinds; skip its walk.
  if (!nodes_[kLeadingRoot].children.empty()) {
    if (const ValueId v = lookup_affix(kLeadingRoot, std::make_reverse_iterator(e), std::make_reverse_iterator(b))) {
      return v;
    }
  }
  if (!nodes_[kTrailingRoot].children.empty()) {
    if (const ValueId v = lookup_affix(kTrailingRoot, b, e)) return v;
  }
  if (!nodes_[kInnerRoot].children.empty()) {
    const InnerResult r = lookup_inner(b, e);
    if (r.kind == InnerResult::Kind::Decided) return r.value;
  }
  if (!nodes_[kBothEndsRoot].children.empty()) return lookup_both_ends(b, e);
  return 0;
}

PatternTrie::ValueId PatternTrie::lookup_exact(const char32_t* b, const char32_t* e) const noexcept {
  Index node = kExactRoot;
  for (const char32_t* it = b; it != e; ++it) {
    if (*it == kDot) continue;
    node = child(node, *it);
    if (node == 0) return 0;
  }
  return nodes_[node].value;
}

template <typename It>
PatternTrie::ValueId PatternTrie::lookup_affix(Index root, It b, It e) const noexcept {
  Index cur = root;
  Index candidate = 0;  // a "*" node passed on the way, the fallback when the walk breaks off
  bool jumped = false;
  bool failed = false;
  bool ended = false;
  std::uint32_t label = 0;
  It it = b;
  while (!ended && !failed) {
    bool first_in_label = true;
    while (it != e && *it != kDot) {
      const Node& n = nodes_[cur];
      if (n.children.empty()) {
        failed = true;
        break;
      }
      const char32_t c = *it;
      if (const Index next = child(cur, c)) {
        if (first_in_label) {
          if (const Index s = child(cur, kStar)) candidate = s;
        }
        first_in_label = false;
        cur = next;
        ++it;
        continue;
      }
      const Index s = child(cur, kStar);
      if (s != 0 && (nodes_[s].label_index == label || (label > 0 && nodes_[s].label_index == label - 1))) {
        cur = s;
        jumped = true;
        if (candidate == 0) {
          ended = true;
          break;
        }
        while (it != e && *it != kDot) ++it;  // the rest of this label is covered by the "*"
        break;
      }
      failed = true;
      break;
    }
    if (failed || ended) break;
    if (jumped && candidate == 0) break;
    if (it == e) break;
    ++it;  // the dot
    ++label;
  }
  if (failed && candidate == 0) return 0;

  const Node& n = nodes_[cur];
  if (n.star) return n.value;
  if (const Index s = child(cur, kStar)) return nodes_[s].value;
  if (candidate != 0) {
    if (nodes_[candidate].star) return nodes_[candidate].value;
    if (const Index s = child(candidate, kStar)) return nodes_[s].value;
  }
  return 0;
}

PatternTrie::InnerResult PatternTrie::lookup_inner(const char32_t* b, const char32_t* e) const noexcept {
  Index cur = kInnerRoot;
  std::uint32_t count = 0, label = 0;
  for (const char32_t* it = b; it != e; ++it) {
    const char32_t c = *it;
    if (c == kDot) {
      ++label;
      continue;
    }
    if (const Index next = child(cur, c)) {
      cur = next;
      ++count;
      continue;
    }
    const Node& n = nodes_[cur];
    if (!n.wildcard_count) {
      count = 0;  // no going back: the walk stays where it is
      continue;
    }
    if (n.label_index == label && *n.wildcard_count == count) return {InnerResult::Kind::PassOn, 0};
    if (!n.children.empty() && *n.wildcard_count == count) {
      const Index s = child(cur, kStar);
      if (s != 0 && nodes_[s].label_index == label) return {InnerResult::Kind::Decided, nodes_[s].value};
    }
  }
  return {InnerResult::Kind::PassOn, 0};
}

PatternTrie::ValueId PatternTrie::lookup_both_ends(const char32_t* b, const char32_t* e) const noexcept {
  Index cur = kBothEndsRoot;
  std::uint32_t count = 0;
  for (const char32_t* it = b; it != e; ++it) {
    const char32_t c = *it;
    if (c == kDot) continue;
    if (const Index next = child(cur, c)) {
      cur = next;
      ++count;
      continue;
    }
    const Node& n = nodes_[cur];
    if (!n.wildcard_count) {
      count = 0;
      continue;
    }
    if (!n.children.empty() && *n.wildcard_count == count) {
      if (const Index s = child(cur, kStar)) return nodes_[s].value;
    }
  }
  return 0;
}

}  // namespace detail
}  // namespace telvo_protocol::utils::trie_structure
