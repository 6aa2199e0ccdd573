#pragma once
// The connect page's traffic chart: the last keep-alive reports as two translucent areas around a
// zero line, bytes sent above it and bytes received below it. The interaction loop appends to the
// history; the chart area's "draw" handler only reads it. Both run on the GTK main thread, so the
// lock is never contended; it is there so that a reader can never see a half-made append.
#include <cairo.h>
#include <gtk/gtk.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

namespace telvo_gui::ui_design {

// One keep-alive report: the low 32 bits of its counters, read as signed, so a report of 2^31
// bytes or more becomes a negative value.
struct TrafficSample {
  std::int32_t sent;
  std::int32_t received;
  bool operator==(const TrafficSample&) const = default;
};

// The samples of the chart, oldest first, at most kCapacity of them.
class TrafficHistory {
 public:
  static constexpr std::size_t kCapacity = 50;

  TrafficHistory() { samples_.reserve(kCapacity); }

  // Stores one report, dropping the oldest so that the last kCapacity remain.
  void append(std::uint64_t bytes_sent, std::uint64_t bytes_received);

  // Calls `reader` with the samples, oldest first, holding the read lock until it returns.
  template <class Reader>
  decltype(auto) read(Reader&& reader) const {
    std::shared_lock lock(mutex_);
    return std::forward<Reader>(reader)(std::span<const TrafficSample>(samples_));
  }
  std::vector<TrafficSample> samples() const;

 private:
  mutable std::shared_mutex mutex_;
  std::vector<TrafficSample> samples_;
};

// The plotting area, in the drawing area's coordinates from its top-left corner. It is fixed
// whatever the widget's allocation; with the requested 400 × 120 the bottom 20 rows stay empty.
inline constexpr int kChartWidth = 400;
inline constexpr int kChartHeight = 100;
// The sample index drawn at the right edge.
inline constexpr int kChartLastIndex = 49;

// The vertical bound: the running maximum of both counters, with a floor of 10 applied whenever the
// running maximum is still 0 after a sample. 0 for no samples.
std::int32_t chart_bound(std::span<const TrafficSample> samples);

// Draws one frame. When cairo reports an error, before or during the frame, the rest of the frame is
// abandoned with one error line in the log, and false is returned.
bool draw_traffic_chart(cairo_t* cr, std::span<const TrafficSample> samples);

// The chart area's "draw" handler. `history` is the std::shared_ptr<TrafficHistory>* that
// connect_traffic_chart hands the signal; the widget is not used. Always TRUE: no later handler
// paints over the chart.
gboolean on_traffic_chart_draw(GtkWidget* area, cairo_t* cr, gpointer history);

// Connects on_traffic_chart_draw to the area's "draw" signal. The signal holds its own reference to
// the history, released when the handler is disconnected or the area is destroyed.
gulong connect_traffic_chart(GtkDrawingArea* area, std::shared_ptr<TrafficHistory> history);

}  // namespace telvo_gui::ui_design
