// Domain pattern trie: the input is a list of lines; a line starting with '+' inserts the rest of
// the line as a pattern, any other line is looked up. Every lookup is checked against a slow
// reference written straight from the matching rules: label lists, ordered maps, one node
// object per character, no shortcuts.
#include "telvo_protocol/common/utf8.hpp"
#include "telvo_protocol/utils/trie_structure.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace ts = telvo_protocol::utils::trie_structure;

// Characters as the trie sees them: UTF-8 scalar values, and each byte that does not start a
// valid sequence standing alone as U+DC00 + byte.
std::u32string to_chars(std::string_view s) {
  // A byte that starts no valid sequence moves the scan on by one, so the bytes after it are tried
  // afresh. C3 A9 gives (3 << 6) | 0x29 = E9; a lone FF gives DCFF, which no valid sequence can
  // decode to, since UTF-8 encodes no surrogates.
  std::u32string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    const std::size_t len = b0 < 0x80 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
    if (len != 0 && i + len <= s.size() && telvo_protocol::utf8::is_valid(s.substr(i, len))) {
      char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      out.push_back(cp);
      i += len;
    } else {
      out.push_back(0xDC00 + b0);
      ++i;
    }
  }
  return out;
}

std::vector<std::u32string> nseg(const std::u32string& name) {
  // One empty label to start with, so an empty name has one label, not none, and "a..b" keeps its
  // empty middle label; label numbers depend on that.
  std::vector<std::u32string> labels(1);
  for (char32_t c : name) {
    if (c == U'.') {
      labels.emplace_back();
    } else {
      labels.back().push_back(c);
    }
  }
  return labels;
}

std::vector<std::u32string> rseg(const std::u32string& name) {
  auto l = nseg(name);
  return {l.rbegin(), l.rend()};
}

struct RefNode {
  std::map<char32_t, std::unique_ptr<RefNode>> children;
  // Set in inner_ and both_ alone: how many characters after the leading star lead to this node,
  // stored where a '*' follows or the pattern ends. For "*abc*" the node of c holds 3.
  std::optional<std::uint32_t> wildcard_count;
  // Label the node was last reached in by an insert; in leading_ the labels count from the end of
  // the name.
  std::uint32_t label_index = 0;
  std::optional<int> value;
  bool star = false;

  RefNode* get(char32_t c) const {
    auto it = children.find(c);
    return it == children.end() ? nullptr : it->second.get();
  }
  RefNode* make(char32_t c) {
    auto& slot = children[c];
    if (!slot) slot = std::make_unique<RefNode>();
    return slot.get();
  }
};

class Reference {
 public:
  // The stars at the two ends choose the tree. Dots are not stored as nodes, and inserting a
  // pattern again overwrites its value.
  void insert(std::string_view raw, int v) {
    const auto name = to_chars(raw);
    const bool lead = !raw.empty() && raw.front() == '*';
    const bool trail = !raw.empty() && raw.back() == '*';
    // A '*' inside such a pattern is an ordinary character here; an empty pattern puts its value
    // on the root.
    if (!lead && !trail) {
      RefNode* n = &exact_;
      const auto labels = nseg(name);
      for (std::size_t li = 0; li < labels.size(); ++li) {
        for (char32_t c : labels[li]) {
          n = n->make(c);
          n->label_index = static_cast<std::uint32_t>(li);
        }
      }
      n->value = v;
    } else if (lead != trail) {
      RefNode* n = lead ? &leading_ : &trailing_;
      const auto labels = lead ? rseg(name) : nseg(name);
      for (std::size_t li = 0; li < labels.size(); ++li) {
        std::u32string label = labels[li];
        if (lead) label.assign(label.rbegin(), label.rend());
        for (char32_t c : label) {
          if (c == U'*') continue;
          n = n->make(c);
          n->label_index = static_cast<std::uint32_t>(li);
        }
      }
      // The star always closes the path, so star nodes in these two trees have no children.
      // "*.com" is stored as m, o, c, '*' with label_index 1, "*abc.com" also ends with
      // label_index 1.
      RefNode* s = n->make(U'*');
      s->star = true;
      s->label_index = static_cast<std::uint32_t>(labels.size() - 1);
      s->value = v;
    } else {
      const bool inner = raw.find(".*") != std::string_view::npos;
      RefNode* n = inner ? &inner_ : &both_;
      const auto labels = nseg(name);
      std::uint32_t count = 0;
      bool first = true;
      for (std::size_t li = 0; li < labels.size(); ++li) {
        for (char32_t c : labels[li]) {
          // The leading star is implied by the tree and takes no node, so a pattern that is just
          // "*" stores nothing.
          if (first) {
            first = false;
            continue;
          }
          // The count goes on the node before the star, where a lookup stands when it has to
          // decide.
          if (c == U'*') n->wildcard_count = count;
          n = n->make(c);
          if (inner) n->label_index = static_cast<std::uint32_t>(li);
          ++count;
          if (!inner && c == U'*') {
            n->wildcard_count = count;
            n->value = v;
          }
        }
      }
      if (inner) {
        n->wildcard_count = count;
        n->value = v;
      }
    }
  }

  std::optional<int> lookup(std::string_view raw) const {
    const auto name = to_chars(raw);
    if (auto v = lookup_exact(name)) return v;
    if (auto v = lookup_affix(leading_, rseg(name), true)) return v;
    if (auto v = lookup_affix(trailing_, nseg(name), false)) return v;
    // An inner star that was reached settles the lookup even when it holds no value, as the middle
    // star of "*.a.*b.*" does; only an undecided walk goes on to both_.
    bool decided = false;
    auto v = lookup_inner(name, decided);
    if (decided) return v;
    return lookup_both(name);
  }

 private:
  std::optional<int> lookup_exact(const std::u32string& name) const {
    const RefNode* n = &exact_;
    for (const auto& label : nseg(name)) {
      for (char32_t c : label) {
        n = n->get(c);
        if (!n) return std::nullopt;
      }
    }
    return n->value;
  }

  // The place reached goes before the remembered candidate, and a star node itself before a star
  // child. That child is why "com" matches "*.com": the walk ends on c, just before the star.
  static std::optional<int> answer(const RefNode* cur, const RefNode* cand) {
    if (cur->star) return cur->value;
    if (const RefNode* s = cur->get(U'*')) return s->value;
    if (cand && cand->star) return cand->value;
    if (cand) {
      if (const RefNode* s = cand->get(U'*')) return s->value;
    }
    return std::nullopt;
  }

  static std::optional<int> lookup_affix(const RefNode& root, const std::vector<std::u32string>& labels, bool reverse) {
    const RefNode* cur = &root;
    const RefNode* cand = nullptr;
    bool jump = false;
    for (std::size_t i = 0; i < labels.size(); ++i) {
      std::u32string label = labels[i];
      if (reverse) label.assign(label.rbegin(), label.rend());
      for (std::size_t k = 0; k < label.size(); ++k) {
        const char32_t c = label[k];
        if (cur->children.empty()) return cand ? answer(cur, cand) : std::nullopt;
        if (const RefNode* ch = cur->get(c)) {
          if (k == 0) {
            // A longer path is taken at the start of a label, so the star passed by is kept to
            // fall back on. With "*.com" and "*.bc.com", "xc.com" follows the c, finds no x and
            // gets the value of "*.com".
            if (const RefNode* s = cur->get(U'*')) cand = s;
          }
          cur = ch;
          continue;
        }
        const RefNode* s = cur->get(U'*');
        // The star takes over in its own label or the next one. "*abc.com" has label_index 1, so
        // it matches "xabc.com" at i = 1 and "x.abc.com" at i = 2, while "*.com" refuses "xcom",
        // which fails at i = 0.
        if (s && (s->label_index == i || s->label_index + std::size_t{1} == i)) {
          cur = s;
          jump = true;
          if (!cand) return answer(cur, cand);
          break;
        }
        return cand ? answer(cur, cand) : std::nullopt;
      }
      if (jump && !cand) return answer(cur, cand);
    }
    return answer(cur, cand);
  }

  std::optional<int> lookup_inner(const std::u32string& name, bool& decided) const {
    const RefNode* cur = &inner_;
    std::uint32_t count = 0;
    const auto labels = nseg(name);
    for (std::size_t i = 0; i < labels.size(); ++i) {
      for (char32_t c : labels[i]) {
        if (const RefNode* ch = cur->get(c)) {
          cur = ch;
          ++count;
        } else if (!cur->wildcard_count) {
          // Only the count starts again; cur stays on its node.
          count = 0;
        } else if (cur->label_index == i && *cur->wildcard_count == count) {
          // The label runs on past the text before the star: with "*.a.*", "x.ay" stops here at y,
          // while "x.a.y" reaches the star in label 2.
          return std::nullopt;
        } else if (!cur->children.empty() && *cur->wildcard_count == count && cur->get(U'*') &&
                   cur->get(U'*')->label_index == i) {
          decided = true;
          return cur->get(U'*')->value;
        }
      }
    }
    return std::nullopt;
  }

  std::optional<int> lookup_both(const std::u32string& name) const {
    const RefNode* cur = &both_;
    std::uint32_t count = 0;
    for (const auto& label : nseg(name)) {
      for (char32_t c : label) {
        if (const RefNode* ch = cur->get(c)) {
          cur = ch;
          ++count;
        } else if (!cur->wildcard_count) {
          // The zeroed count marks a broken run. With "*abc*", "axbcy" reaches c with a count of
          // 2, not 3, and gets no value, while "xabcy" does.
          count = 0;
        } else if (!cur->children.empty() && *cur->wildcard_count == count && cur->get(U'*')) {
          return cur->get(U'*')->value;
        }
      }
    }
    return std::nullopt;
  }

  RefNode exact_, leading_, trailing_, inner_, both_;
};

[[noreturn]] void mismatch(std::string_view what, std::string_view line) {
  std::fprintf(stderr, "%.*s for line of %zu bytes: ", static_cast<int>(what.size()), what.data(), line.size());
  // Hex, because a line may hold any bytes, zero included.
  for (unsigned char c : line) std::fprintf(stderr, "%02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  ts::DomainLookupTree<std::uint8_t> tree;
  Reference ref;
  int next_value = 1;

  std::size_t start = 0;
  // With <=, empty input still looks up one empty line, as does the end of input after a final
  // newline.
  while (start <= input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(start, end - start);
    start = end + 1;

    if (!line.empty() && line.front() == '+') {
      const std::string_view pattern = line.substr(1);
      const auto value = static_cast<std::uint8_t>(next_value);
      const bool stored = tree.insert(pattern, value);
      if (stored != (pattern.size() <= ts::kMaxPatternLength)) mismatch("length cap", pattern);
      // A refused pattern stays out of the reference too, so both sides hold the same set.
      if (stored) ref.insert(pattern, value);
      // Runs 1 to 255 and back to 1, so a value fits the tree's byte and is never zero.
      next_value = next_value % 255 + 1;
    } else {
      const auto got = tree.lookup(line);
      const auto want = ref.lookup(line);
      const std::optional<int> got_int = got ? std::optional<int>(*got) : std::nullopt;
      if (got_int != want) mismatch("lookup differs from the reference", line);
    }
  }
  return 0;
}
