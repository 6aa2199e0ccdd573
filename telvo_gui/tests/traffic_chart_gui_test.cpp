// The traffic chart: the history's conversion and cap, the bound, the pixels of a frame drawn on an
// image surface, abandoned frames on failing cairo contexts, and the signal's hold on the history
// (that last one only where GTK can open a display).
#include "ui_design/traffic_chart.hpp"

#include "telvo_protocol/common/log.hpp"

#include "gui_test_main.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using telvo_gui::ui_design::chart_bound;
using telvo_gui::ui_design::connect_traffic_chart;
using telvo_gui::ui_design::draw_traffic_chart;
using telvo_gui::ui_design::on_traffic_chart_draw;
using telvo_gui::ui_design::TrafficHistory;
using telvo_gui::ui_design::TrafficSample;
using Samples = std::vector<TrafficSample>;

constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
// Built from a 64-bit one, because shifting a plain int this far would overflow. Counters are
// 64-bit, so both powers are exact values, and the rows can step to either side of them.
constexpr std::uint64_t k2to31 = std::uint64_t{1} << 31;
constexpr std::uint64_t k2to32 = std::uint64_t{1} << 32;
// Assigned in main before the tests run and read by the signal test alone; the other tests draw on
// image surfaces and need no display.
std::string g_skip_reason;  // empty: GTK is open on a display of this program's own

constexpr const char* kTarget = "telvo_gui::ui_design::main_ui";

Samples repeat(std::size_t n, TrafficSample sample) {
  return Samples(n, sample);
}

// ---------------------------------------------------------------------------------------------
// The history.

TEST(TrafficHistory, StoresTheLowBitsAsSignedAndKeepsTheLastFifty) {
  using Counters = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  // Counters for the half-open range from..to. Received is offset by 1000, so a history that
  // swapped the two columns would not match.
  const auto counting = [](std::uint64_t from, std::uint64_t to) {
    Counters c;
    for (std::uint64_t i = from; i < to; ++i) c.emplace_back(i, 1000 + i);
    return c;
  };
  // The stored form of the same sequence. counted(1, 51) holds 1 to 50, which is fifty samples:
  // what is left of counting(0, 51) once sample 0 is dropped.
  const auto counted = [](std::int32_t from, std::int32_t to) {
    Samples s;
    for (std::int32_t i = from; i < to; ++i) s.push_back({i, 1000 + i});
    return s;
  };
  struct Row {
    const char* name;
    Counters appended;
    Samples held;
  };
  // Each row appends counters to a fresh history. The stored value is the low 32 bits read as
  // signed: 2^31 + 7 becomes kMin + 7, and 2^63 + 2^31 + 1 loses its top bit and becomes kMin + 1.
  // With 177 appended, the survivors start at 177 - 50 = 127.
  const Row rows[] = {
      {"nothing yet", {}, {}},
      {"small counters", {{300, 700}, {0, 0}}, {{300, 700}, {0, 0}}},
      {"just below 2^31", {{k2to31 - 1, k2to31 - 1}}, {{kMax, kMax}}},
      {"2^31 turns negative", {{k2to31, 0}, {0, k2to31}}, {{kMin, 0}, {0, kMin}}},
      {"2^31 + 7", {{k2to31 + 7, 1}}, {{kMin + 7, 1}}},
      {"just below 2^32", {{k2to32 - 1, k2to32 - 2}}, {{-1, -2}}},
      {"2^32 wraps to 0", {{k2to32, k2to32 + 5}}, {{0, 5}}},
      {"high bits dropped", {{(std::uint64_t{1} << 63) + k2to31 + 1, 3 * k2to32 + 300}}, {{kMin + 1, 300}}},
      {"largest counter", {{std::numeric_limits<std::uint64_t>::max(), 12}}, {{-1, 12}}},
      {"exactly fifty", counting(0, 50), counted(0, 50)},
      {"the 51st drops the oldest", counting(0, 51), counted(1, 51)},
      {"many more", counting(0, 177), counted(127, 177)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TrafficHistory history;
    for (const auto& [sent, received] : row.appended) history.append(sent, received);
    EXPECT_EQ(history.samples(), row.held);
    // The samples are copied out inside the callback, since a span is only a view and should not
    // be relied on after read returns. Both ways of reading must agree.
    const Samples read = history.read([](std::span<const TrafficSample> s) { return Samples(s.begin(), s.end()); });
    EXPECT_EQ(read, row.held);
  }
}

// The order of samples matters. 0/0 then 3/4 gives 10, because the bound is still zero after the
// first sample and takes the floor, which 4 cannot raise. 3/4 alone gives 4, as the bound is never
// zero after a sample. With no samples no floor is applied and the result is 0.
TEST(TrafficChart, BoundIsTheRunningMaximumWithAFloorWhileItIsZero) {
  struct Row {
    const char* name;
    Samples samples;
    std::int32_t bound;
  };
  const Row rows[] = {
      {"empty", {}, 0},
      {"all zero", repeat(50, {0, 0}), 10},
      {"received is the larger", {{300, 700}, {0, 0}}, 700},
      {"sent is the larger", {{900, 700}, {5, 6}}, 900},
      {"floor entered first stays", {{0, 0}, {3, 4}}, 10},
      {"positive first sample has no floor", {{3, 4}}, 4},
      {"a later zero keeps the bound", {{2, 0}, {0, 0}}, 2},
      {"negatives do not raise it", {{kMin, 5}, {-1, -9}}, 5},
      {"only negatives", {{-1, -1}, {kMin, kMin}}, 10},
      {"negatives, then a large value", {{-3, -3}, {50, 20}}, 50},
      {"largest value", {{kMax, 0}, {1, kMax}}, kMax},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(chart_bound(row.samples), row.bound);
  }
}

// ---------------------------------------------------------------------------------------------
// Frames on an image surface.

struct Pixel {
  // Premultiplied, as cairo stores ARGB32.
  int a, r, g, b;
  bool operator==(const Pixel&) const = default;
};
// Lets a failed EXPECT_EQ print channel values instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Pixel& p) {
  return out << "argb(" << p.a << "," << p.r << "," << p.g << "," << p.b << ")";
}

// Black at 0.2, blue at 0.2, and blue drawn over black where the two areas overlap.
constexpr Pixel kNone{0, 0, 0, 0};
// An alpha of 0.2 is 51 of 255. In the overlap, alpha is 51 + 51 * 0.8 = 91.8, rounded to 92,
// while blue stays 51 because it is painted last. Painting sent over received would dim blue to
// about 41, so kBoth also pins the drawing order.
constexpr Pixel kSent{51, 0, 0, 0};
constexpr Pixel kReceived{51, 0, 0, 51};
constexpr Pixel kBoth{92, 0, 0, 51};

// Owns an image surface and a context on it, both released together. Copying is deleted because
// two copies would destroy the same handles twice.
class Surface {
 public:
  Surface(int width, int height)
      : surface_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height)), cr_(cairo_create(surface_)) {}
  ~Surface() {
    cairo_destroy(cr_);
    cairo_surface_destroy(surface_);
  }
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;
  cairo_t* cr() const { return cr_; }
  int width() const { return cairo_image_surface_get_width(surface_); }
  int height() const { return cairo_image_surface_get_height(surface_); }
  // The caller must keep x and y inside the surface; nothing is checked here.
  Pixel at(int x, int y) const {
    // Flushing makes pending drawing reach the memory that is read directly below.
    cairo_surface_flush(surface_);
    // The stride is in bytes and may exceed four times the width, so the row is found on a byte
    // pointer before it is read as pixels.
    const unsigned char* row = cairo_image_surface_get_data(surface_) + y * cairo_image_surface_get_stride(surface_);
    // ARGB32 is a 32-bit word in native byte order with alpha in the top byte, so shifts give the
    // channels on any machine.
    const auto v = reinterpret_cast<const std::uint32_t*>(row)[x];
    return {int(v >> 24), int((v >> 16) & 0xff), int((v >> 8) & 0xff), int(v & 0xff)};
  }

 private:
  // Must stay declared before cr_: members are initialised in this order, and the context is
  // created from the surface.
  cairo_surface_t* surface_;
  cairo_t* cr_;
};

TEST(TrafficChart, FramePixels) {
  struct Probe {
    int x, y;
    Pixel expected;
  };
  struct Row {
    const char* name;
    int width, height;
    Samples samples;
    bool blank;  // every pixel transparent
    std::vector<Probe> probes;
  };
  const Samples full = repeat(50, {100, 100});
  // The zero line is at y = 50, with sent rising from it and received falling, each scaled so that
  // the bound fills 50 rows. Fifty samples span 400 pixels in 49 steps of about 8.16, so sample 9
  // is at 73.5. For 300/700 the sent edge starts 300 / 700 * 50 = 21.4 rows above the line, near y
  // = 28.6, so row 33 is filled and row 26 is not. Probes keep clear of edges, where antialiasing
  // blends the colours.
  const Row rows[] = {
      {"full history: sent fills the upper half, received the lower, the bottom 20 rows stay empty",
       400,
       120,
       full,
       false,
       {{0, 0, kSent},
        {399, 0, kSent},
        {200, 25, kSent},
        {399, 49, kSent},
        {0, 50, kReceived},
        {200, 75, kReceived},
        {399, 99, kReceived},
        {0, 100, kNone},
        {200, 119, kNone}}},
      {"a larger surface: the area stays 400 x 100 at the top left",
       600,
       200,
       full,
       false,
       {{399, 0, kSent}, {399, 99, kReceived}, {400, 0, kNone}, {599, 50, kNone}, {0, 100, kNone}, {300, 199, kNone}}},
      {"a smaller surface: the same pixels, cut at its edge",
       200,
       60,
       full,
       false,
       {{0, 0, kSent}, {199, 49, kSent}, {199, 50, kReceived}, {0, 59, kReceived}}},
      {"the largest sample is the full half",
       400,
       120,
       repeat(50, {kMax, kMax}),
       false,
       {{0, 0, kSent}, {399, 49, kSent}, {0, 50, kReceived}, {399, 99, kReceived}, {200, 100, kNone}}},
      {"ten samples take the left part only (x of sample 9 is 73.5)",
       400,
       120,
       repeat(10, {100, 100}),
       false,
       {{72, 1, kSent},
        {72, 49, kSent},
        {72, 50, kReceived},
        {72, 98, kReceived},
        {75, 1, kNone},
        {75, 98, kNone},
        {399, 25, kNone}}},
      {"300/700 then 0/0: the first point at 300/700 of the upper half, the full lower half",
       400,
       120,
       {{300, 700}, {0, 0}},
       false,
       {{0, 33, kSent},
        {0, 26, kNone},
        {1, 45, kSent},
        {1, 20, kNone},
        {0, 92, kReceived},
        {3, 70, kReceived},
        {3, 96, kNone},
        {20, 40, kNone},
        {20, 60, kNone}}},
      {"0/0 then 3/4: the bound stays 10",
       400,
       120,
       {{0, 0}, {3, 4}},
       false,
       {{7, 39, kSent}, {7, 30, kNone}, {7, 65, kReceived}, {7, 72, kNone}, {10, 45, kNone}}},
      {"negative sent is below the line, unmeasured and cut at the bottom edge",
       400,
       120,
       repeat(50, {kMin, 100}),
       false,
       {{200, 25, kNone}, {200, 51, kBoth}, {200, 99, kBoth}, {200, 100, kNone}, {200, 119, kNone}}},
      {"negative received is above the line",
       400,
       120,
       repeat(50, {100, -100}),
       false,
       {{200, 0, kBoth}, {200, 49, kBoth}, {200, 50, kNone}, {200, 99, kNone}}},
      {"both at -2^31: sent fills below, received above, both cut at the edges",
       400,
       120,
       repeat(50, {kMin, kMin}),
       false,
       {{200, 0, kReceived}, {200, 49, kReceived}, {200, 50, kSent}, {200, 99, kSent}, {200, 100, kNone}}},
      {"no samples", 400, 120, {}, true, {}},
      {"one sample has no width", 400, 120, {{1000, 1000}}, true, {}},
      {"all zero lies flat on the line", 400, 120, repeat(50, {0, 0}), true, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Surface surface(row.width, row.height);
    telvo_protocol::log::ScopedCapture capture;
    EXPECT_TRUE(draw_traffic_chart(surface.cr(), row.samples));
    // The context must end without an error, not merely have its failure go unreported.
    EXPECT_EQ(cairo_status(surface.cr()), CAIRO_STATUS_SUCCESS);
    EXPECT_TRUE(capture.sink().records().empty());
    for (const auto& probe : row.probes) {
      EXPECT_EQ(surface.at(probe.x, probe.y), probe.expected) << "at " << probe.x << "," << probe.y;
    }
    // Probes cover chosen points only. This scan visits every pixel, so it catches paint outside
    // the chart area, and it is the sole pixel check for blank rows, which have no probes.
    int drawn = 0, outside = 0;
    for (int y = 0; y < surface.height(); ++y) {
      for (int x = 0; x < surface.width(); ++x) {
        if (surface.at(x, y) == kNone) continue;
        ++drawn;
        if (x >= telvo_gui::ui_design::kChartWidth || y >= telvo_gui::ui_design::kChartHeight) ++outside;
      }
    }
    EXPECT_EQ(outside, 0);
    if (row.blank) {
      EXPECT_EQ(drawn, 0);
    }
  }
}

TEST(TrafficChart, FrameLeavesTheCallersStateAsItWas) {
  Surface surface(400, 120);
  // Red differs from both series colours, so a source left behind by the frame would be noticed.
  cairo_set_source_rgb(surface.cr(), 1, 0, 0);
  draw_traffic_chart(surface.cr(), repeat(50, {100, 100}));
  double x1, y1, x2, y2;
  cairo_clip_extents(surface.cr(), &x1, &y1, &x2, &y2);
  // The surface is 20 rows taller than the chart, so a clip left at the chart's area would give a
  // height of 100 here instead of 120.
  EXPECT_EQ(x2 - x1, 400);
  EXPECT_EQ(y2 - y1, 120);
  double r, g, b, a;
  ASSERT_EQ(cairo_pattern_get_rgba(cairo_get_source(surface.cr()), &r, &g, &b, &a), CAIRO_STATUS_SUCCESS);
  EXPECT_EQ(r, 1);
  EXPECT_EQ(b, 0);
}

// ---------------------------------------------------------------------------------------------
// Failing contexts.

struct Context {
  cairo_surface_t* surface;
  cairo_t* cr;
};

TEST(TrafficChart, AFrameCairoCannotDrawIsAbandonedWithOneLogLine) {
  struct Row {
    const char* name;
    // A factory rather than a ready context, because an error on a cairo context is permanent.
    // Each row is used twice, once per entry point, and each use needs a fresh one.
    std::function<Context()> make;
    const char* text;
    cairo_status_t status;
  };
  const Row rows[] = {
      {"a surface of invalid size",
       [] {
         // Cairo returns an error surface here, not null, and a context created on it carries the
         // same status. Both can still be passed to the destroy functions.
         auto* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, -1, -1);
         return Context{s, cairo_create(s)};
       },
       "Failed to build chart", CAIRO_STATUS_INVALID_SIZE},
      {"a source set from an errored pattern",
       [] {
         auto* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 400, 120);
         auto* cr = cairo_create(s);
         auto* mesh = cairo_pattern_create_mesh();
         cairo_mesh_pattern_begin_patch(mesh);
         // Beginning a second patch before ending the first puts the pattern in error, and setting
         // it as the source passes that status to the context.
         cairo_mesh_pattern_begin_patch(mesh);
         cairo_set_source(cr, mesh);
         cairo_pattern_destroy(mesh);
         return Context{s, cr};
       },
       "Failed to build chart", CAIRO_STATUS_INVALID_MESH_CONSTRUCTION},
      {"a singular transformation",
       [] {
         auto* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 400, 120);
         auto* cr = cairo_create(s);
         // A zero scale cannot be inverted, so the context is in error before the frame starts.
         cairo_scale(cr, 0, 0);
         return Context{s, cr};
       },
       "Failed to build chart", CAIRO_STATUS_INVALID_MATRIX},
      {"a surface finished under a sound context fails at the first series",
       [] {
         auto* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 400, 120);
         auto* cr = cairo_create(s);
         // Finishing the surface does not touch the context's own status, so the frame gets past
         // its setup and fails only when it paints. That is why this row expects the other
         // message.
         cairo_surface_finish(s);
         return Context{s, cr};
       },
       "Failed to draw series", CAIRO_STATUS_SURFACE_FINISHED},
  };
  auto history = std::make_shared<TrafficHistory>();
  for (int i = 0; i < 50; ++i) history->append(100, 100);
  const Samples samples = history->samples();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string expected = std::string(row.text) + ": " + cairo_status_to_string(row.status);
    // ASSERT_EQ returns from the enclosing function, here just the lambda. A wrong count therefore
    // skips the records[0] lookups, yet the caller still goes on to destroy its cairo handles.
    const auto check_one_line = [&](telvo_protocol::log::ScopedCapture& capture) {
      const auto records = capture.sink().records();
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].target, kTarget);
      EXPECT_EQ(records[0].level, spdlog::level::err);
      EXPECT_EQ(records[0].message, expected);
    };
    {
      const Context c = row.make();
      telvo_protocol::log::ScopedCapture capture;
      EXPECT_FALSE(draw_traffic_chart(c.cr, samples));
      check_one_line(capture);
      cairo_destroy(c.cr);
      cairo_surface_destroy(c.surface);
    }
    {
      const Context c = row.make();
      telvo_protocol::log::ScopedCapture capture;
      // The handler reports the event as handled even when the frame failed, unlike the direct
      // call above, which returns false. Its user data is the address of the shared_ptr, not of
      // the history.
      EXPECT_EQ(on_traffic_chart_draw(nullptr, c.cr, &history), TRUE);
      check_one_line(capture);
      cairo_destroy(c.cr);
      cairo_surface_destroy(c.surface);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The handler and its signal.

TEST(TrafficChart, HandlerDrawsTheSharedHistoryAndCountsAsHandled) {
  auto history = std::make_shared<TrafficHistory>();
  // 2^32 + 100 is stored as 100, so both series fill their halves. Kept unwrapped, sent would
  // dwarf received and the probe at (200, 75) would find nothing.
  for (int i = 0; i < 50; ++i) history->append(k2to32 + 100, 100);
  Surface surface(400, 120);
  telvo_protocol::log::ScopedCapture capture;
  EXPECT_EQ(on_traffic_chart_draw(nullptr, surface.cr(), &history), TRUE);
  EXPECT_EQ(surface.at(200, 25), kSent);
  EXPECT_EQ(surface.at(200, 75), kReceived);
  EXPECT_EQ(surface.at(200, 110), kNone);
  EXPECT_TRUE(capture.sink().records().empty());
  // The handler must not leave a reference to the history behind after it returns.
  EXPECT_EQ(history.use_count(), 1);
}

// Counts how often emission gets past the chart's handler. A TRUE result stops a draw emission, so
// the count should stay at zero.
gboolean count_later_handler(GtkWidget*, cairo_t*, gpointer calls) {
  ++*static_cast<int*>(calls);
  return FALSE;
}

TEST(TrafficChart, SignalHoldsTheHistoryUntilTheAreaGoes) {
  if (!g_skip_reason.empty()) GTEST_SKIP() << g_skip_reason;
  auto history = std::make_shared<TrafficHistory>();
  for (int i = 0; i < 50; ++i) history->append(100, 100);
  const std::weak_ptr<TrafficHistory> watch = history;
  GtkWidget* area = gtk_drawing_area_new();
  // A new widget has a floating reference. Sinking it makes the test the owner, so the area stays
  // valid without a parent until the unref at the end.
  g_object_ref_sink(area);
  EXPECT_NE(connect_traffic_chart(GTK_DRAWING_AREA(area), history), 0u);
  int later_calls = 0;
  // Connected after the chart's handler so that it comes later in the emission.
  g_signal_connect(area, "draw", G_CALLBACK(count_later_handler), &later_calls);
  // Gives up the test's own reference; from here only the connection can keep the history alive,
  // which the weak pointer observes without prolonging it.
  history.reset();
  EXPECT_FALSE(watch.expired());

  Surface surface(400, 120);
  gboolean handled = FALSE;
  // Emitting by name with an image context draws without showing a window. The handler's result is
  // written to the last argument, which starts as FALSE, so TRUE has to come from the emission.
  g_signal_emit_by_name(area, "draw", surface.cr(), &handled);
  EXPECT_EQ(handled, TRUE);
  EXPECT_EQ(later_calls, 0);
  EXPECT_EQ(surface.at(200, 25), kSent);

  // Destroying the widget and dropping the test's reference ends its signal connections, and with
  // them the hold on the history.
  gtk_widget_destroy(area);
  g_object_unref(area);
  EXPECT_TRUE(watch.expired());
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Opened after GoogleTest has taken its own flags out of argv. The session is a local of main,
  // so it outlives the whole test run.
  auto session = testing_support::gui_main::open(argc, argv, false);
  // Has to be set before RUN_ALL_TESTS, or the signal test would see an empty reason and try to
  // create a widget without a display.
  g_skip_reason = session.skip_reason;
  return RUN_ALL_TESTS();
}
