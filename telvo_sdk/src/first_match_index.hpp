#pragma once
// The lowest rule position whose key range holds a key, found by one binary search instead of a
// walk over every rule, so the per-packet cost does not grow with the service's rule list.
//
// The key space is cut into segments at every range's first key and at the key after its last;
// each segment keeps the lowest position of the ranges that cover it. Built once when a rule
// table is read, then only read.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <utility>
#include <vector>

namespace vmsdk::qos {

// `Key` is an unsigned integer type (IPv6 uses unsigned __int128, which std::numeric_limits
// does not describe in strict mode, so the bounds are spelled out).
template <typename Key>
class FirstMatchIndex {
 public:
  using Position = std::uint32_t;
  static constexpr Position kNone = std::numeric_limits<Position>::max();
  static constexpr Key kLowest = Key{0};
  static constexpr Key kHighest = static_cast<Key>(~Key{0});

  // Inclusive; a range whose first key exceeds its last holds nothing.
  struct Range {
    Key first;
    Key last;
    Position position;
  };

  // Nothing matches any key.
  FirstMatchIndex() : starts_{kLowest}, positions_{kNone} {}

  explicit FirstMatchIndex(const std::vector<Range>& ranges) {
    // Each range opens at its first key and closes at the key after its last; a range that
    // reaches the top of the key space never closes.
    struct Event {
      Key at;
      bool opens;
      Position position;
    };
    std::vector<Event> events;
    events.reserve(ranges.size() * 2);
    for (const Range& r : ranges) {
      if (r.first > r.last) continue;
      events.push_back({r.first, true, r.position});
      if (r.last != kHighest) events.push_back({static_cast<Key>(r.last + 1), false, r.position});
    }
    std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.at < b.at; });

    // Positions repeat (a port rule's ranges share its position, and may overlap), so the open
    // set counts them.
    std::multiset<Position> open;
    starts_.push_back(kLowest);
    positions_.push_back(kNone);
    for (std::size_t i = 0; i < events.size();) {
      const Key at = events[i].at;
      for (; i < events.size() && events[i].at == at; ++i) {
        if (events[i].opens)
          open.insert(events[i].position);
        else
          open.erase(open.find(events[i].position));
      }
      const Position lowest = open.empty() ? kNone : *open.begin();
      if (lowest == positions_.back()) continue;
      // Only a range from the lowest key lands on a segment already there: the first one.
      if (starts_.back() == at) {
        positions_.back() = lowest;
        continue;
      }
      starts_.push_back(at);
      positions_.push_back(lowest);
    }
    starts_.shrink_to_fit();
    positions_.shrink_to_fit();
  }

  Position find(Key key) const noexcept {
    // The first segment starts at the lowest key, so there is always one at or before `key`.
    const auto it = std::upper_bound(starts_.begin(), starts_.end(), key);
    return positions_[static_cast<std::size_t>(it - starts_.begin()) - 1];
  }

  std::size_t segments() const noexcept { return starts_.size(); }

 private:
  std::vector<Key> starts_;  // ascending; starts_[0] is kLowest
  std::vector<Position> positions_;
};

}  // namespace vmsdk::qos
