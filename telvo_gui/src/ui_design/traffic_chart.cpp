#include "ui_design/traffic_chart.hpp"

#include "telvo_protocol/common/log.hpp"

#include <algorithm>
#include <exception>
#include <mutex>

namespace telvo_gui::ui_design {
namespace {

spdlog::logger& log() {
  static spdlog::logger& l = telvo_protocol::log::target("telvo_gui::ui_design::main_ui");
  return l;
}

std::int32_t low_32_bits(std::uint64_t counter) {
  // Modular since C++20: 2^31 and above turn negative.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(counter));
}

struct Fill {
  double red, green, blue;
};
constexpr double kFillOpacity = 0.2;
constexpr Fill kSentFill{0, 0, 0};
constexpr Fill kReceivedFill{0, 0, 1};

// Linear mappings of the plotting area: index 0..49 to the left..right edge, -bound..bound to the
// bottom..top edge. The values are doubles so that negating -2^31 cannot overflow.
double x_of(std::size_t index) {
  return static_cast<double>(index) * kChartWidth / kChartLastIndex;
}
double y_of(double value, std::int32_t bound) {
  // A negative sample is not measured by the bound, so it can land a billion pixels away; cairo's
  // fixed-point coordinates wrap beyond about 8 million. Held within a million, the visible part of
  // a segment moves by less than a thousandth of a pixel, and the clip cuts the rest.
  constexpr double kReach = 1 << 20;
  const double half = kChartHeight / 2.0;
  return std::clamp(half - value * half / bound, -kReach, kReach);
}

// The region between the polyline of `value` over the samples and the zero line.
template <class Value>
void area_path(cairo_t* cr, std::span<const TrafficSample> samples, std::int32_t bound, Value value) {
  const double zero = y_of(0, bound);
  cairo_new_path(cr);
  for (std::size_t i = 0; i < samples.size(); ++i) cairo_line_to(cr, x_of(i), y_of(value(samples[i]), bound));
  cairo_line_to(cr, x_of(samples.size() - 1), zero);
  cairo_line_to(cr, x_of(0), zero);
  cairo_close_path(cr);
}

template <class Value>
void draw_area(cairo_t* cr, std::span<const TrafficSample> samples, std::int32_t bound, Fill fill, Value value) {
  area_path(cr, samples, bound, value);
  cairo_set_source_rgba(cr, fill.red, fill.green, fill.blue, kFillOpacity);
  cairo_fill_preserve(cr);
  // The outline keeps its 1-pixel width but is fully transparent: the areas show no edge.
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
}

bool failed(cairo_t* cr, const char* what) {
  const cairo_status_t status = cairo_status(cr);
  if (status == CAIRO_STATUS_SUCCESS) return false;
  log().error("{}: {}", what, cairo_status_to_string(status));
  return true;
}

// Leaves the caller's clip and source as they were, whatever road the frame leaves by.
class SavedState {
 public:
  explicit SavedState(cairo_t* cr) : cr_(cr) { cairo_save(cr_); }
  ~SavedState() { cairo_restore(cr_); }
  SavedState(const SavedState&) = delete;
  SavedState& operator=(const SavedState&) = delete;

 private:
  cairo_t* cr_;
};

void release_history(gpointer history, GClosure*) {
  delete static_cast<std::shared_ptr<TrafficHistory>*>(history);
}

}  // namespace

void TrafficHistory::append(std::uint64_t bytes_sent, std::uint64_t bytes_received) {
  const TrafficSample sample{low_32_bits(bytes_sent), low_32_bits(bytes_received)};
  std::unique_lock lock(mutex_);
  // Dropping before adding keeps the storage within the capacity reserved at construction.
  if (samples_.size() >= kCapacity) samples_.erase(samples_.begin(), samples_.end() - (kCapacity - 1));
  samples_.push_back(sample);
}

std::vector<TrafficSample> TrafficHistory::samples() const {
  std::shared_lock lock(mutex_);
  return samples_;
}

std::int32_t chart_bound(std::span<const TrafficSample> samples) {
  std::int32_t bound = 0;
  for (const auto& sample : samples) {
    bound = std::max({bound, sample.sent, sample.received});
    if (bound == 0) bound = 10;
  }
  return bound;
}

bool draw_traffic_chart(cairo_t* cr, std::span<const TrafficSample> samples) {
  if (failed(cr, "Failed to build chart")) return false;
  const std::int32_t bound = chart_bound(samples);
  SavedState saved(cr);
  // Values beyond the bound (negative samples go unmeasured) must not spill out of the area.
  cairo_new_path(cr);
  cairo_rectangle(cr, 0, 0, kChartWidth, kChartHeight);
  cairo_clip(cr);
  if (failed(cr, "Failed to build chart")) return false;
  if (samples.empty()) return true;
  draw_area(cr, samples, bound, kSentFill, [](const TrafficSample& s) { return static_cast<double>(s.sent); });
  if (failed(cr, "Failed to draw series")) return false;
  draw_area(cr, samples, bound, kReceivedFill, [](const TrafficSample& s) { return -static_cast<double>(s.received); });
  return !failed(cr, "Failed to draw series");
}

gboolean on_traffic_chart_draw(GtkWidget*, cairo_t* cr, gpointer history) {
  const auto& shared = *static_cast<const std::shared_ptr<TrafficHistory>*>(history);
  try {
    shared->read([cr](std::span<const TrafficSample> samples) { draw_traffic_chart(cr, samples); });
  } catch (const std::exception& e) {
    // A GTK callback: nothing may leave it by an exception.
    log().error("Failed to draw chart: {}", e.what());
  }
  return TRUE;
}

gulong connect_traffic_chart(GtkDrawingArea* area, std::shared_ptr<TrafficHistory> history) {
  auto* held = new std::shared_ptr<TrafficHistory>(std::move(history));
  return g_signal_connect_data(area, "draw", G_CALLBACK(on_traffic_chart_draw), held, release_history, GConnectFlags{});
}

}  // namespace telvo_gui::ui_design
