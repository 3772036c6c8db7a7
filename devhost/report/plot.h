// SPDX-License-Identifier: Apache-2.0
// The report's plots: a time axis in local time, series downsampled to the
// smallest and largest value of each pixel column in one pass, value scales
// with round ticks, and the SVG they become. Pure: no database, no files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace report {

// A span of Unix seconds mapped onto `columns` pixel columns.
struct TimeAxis {
    double t0 = 0;
    double t1 = 1;
    int columns = 1;

    TimeAxis() = default;
    // A span of no length is widened by a second each side so that a single
    // record still has a place; times beyond what the formatter can show
    // (sys/time_text.h) are brought to its ends.
    TimeAxis(double from, double to, int cols);
    double seconds_per_column() const { return (t1 - t0) / columns; }
    // The column of t, clamped into [0, columns).
    int column(double t) const;
    // The x position of t in pixels from the left of the plot area.
    double x(double t) const { return (t - t0) / (t1 - t0) * columns; }
};

// A tick on the time axis: where, its label in local time, and the date
// under it where the day changes (empty elsewhere).
struct TimeTick {
    double t;
    std::string label;
    std::string date;
};

// Ticks at whole local seconds, minutes, hours or days, the step chosen so
// that at most `max_ticks` fit the span.
std::vector<TimeTick> time_ticks(const TimeAxis& axis, int max_ticks = 8);

// A value range with round bounds and ticks (steps of 1, 2 or 5 times a
// power of ten).
struct ValueScale {
    double lo = 0;
    double hi = 1;
    double step = 0.2;
    int height = 1;

    // Covers [lo, hi] with at most about `max_ticks` ticks; a flat range is
    // widened so that its line sits inside the plot.
    static ValueScale cover(double lo, double hi, int height, int max_ticks = 5);
    double y(double v) const { return height - (v - lo) / (hi - lo) * height; }
    std::vector<double> ticks() const;
    // A tick's text with as many decimals as the step needs.
    std::string label(double v) const;
};

// One series, downsampled while it is read: for each pixel column the
// smallest and the largest value and which of them came first. A pause in
// the samples longer than the gap starts a new run, so a line is not drawn
// across hours in which nothing was recorded.
class ColumnSeries {
public:
    ColumnSeries(const TimeAxis& axis, double gap_seconds);

    // Samples arrive in time order; non-finite values are left out.
    void add(double t, double v);

    bool empty() const { return samples_ == 0; }
    std::size_t samples() const { return samples_; }
    double min() const { return min_; }
    double max() const { return max_; }

    // SVG path data for the plot area: x is the column (at its middle), y
    // by the scale, one decimal. Consecutive points on one level are merged.
    std::string path(const ValueScale& scale) const;

private:
    struct Column {
        float lo = 0, hi = 0;
        bool used = false;
        bool lo_first = true;     // the smallest value came before the largest
        bool starts_run = false;  // a gap lies before this column's first sample
    };
    TimeAxis axis_;
    double gap_;
    std::vector<Column> columns_;
    std::size_t samples_ = 0;
    double last_t_ = 0;
    double min_ = 0, max_ = 0;
};

// A line of a plot: its legend text and a style class (`s0`..`s9`, dashed
// from the tenth on).
// A line identical to an earlier one over the window names it (`same_as`,
// its index) and is drawn dashed over it, so that every member of a group of
// identical lines shows.
struct PlotLine {
    std::string label;
    const ColumnSeries* series;
    std::size_t same_as = SIZE_MAX;  // or the index of the first identical line
};

// A horizontal reference line (an alarm threshold): its short label beside
// the line, its legend text and its level's style class.
struct PlotRule {
    double value;
    std::string label;
    std::string legend;
    std::string css_class;
};

// How a plot's value axis is chosen: around the data and the rules, at
// least `min_span` wide (small variations are not zoomed into noise), from
// zero when `from_zero` (currents), and covering [band_lo, band_hi] when
// that is given (the frequency band).
struct ValueRange {
    double min_span = 0;
    bool from_zero = false;
    bool band = false;
    double band_lo = 0, band_hi = 0;
};

struct Plot {
    std::string id;     // unique in the page
    std::string title;  // shown above the plot
    std::string unit;   // of the values: "V", "A", "Hz"
    std::vector<PlotLine> lines;
    std::vector<PlotRule> rules;
    ValueRange range = {};
    std::string note = {};  // plain text under the caption, or empty
};

// The value scale of a plot: its lines' and rules' extremes, widened as its
// range asks.
ValueScale plot_scale(const Plot& plot);

// Layout of every plot and of the alarm timeline, in SVG user units.
constexpr int kPlotLeft = 60;
constexpr int kPlotRight = 70;
constexpr int kPlotColumns = 870;
constexpr int kPlotWidth = kPlotLeft + kPlotColumns + kPlotRight;
constexpr int kPlotTop = 10;
constexpr int kPlotHeight = 170;
constexpr int kAxisHeight = 34;

// The figure of one plot: a caption, the SVG (class "plot") and a legend.
// Texts are escaped here; the caller passes plain text.
std::string render_plot(const Plot& plot, const TimeAxis& axis, const std::vector<TimeTick>& ticks);

// One alarm occurrence on the timeline: from its start to its end, or to
// the end of the axis while it is still open; `title` is its tooltip. A bar
// that joins several occurrences has their count and no title of its own.
struct TimelineBar {
    double start;
    double end;
    bool open;
    std::string title;
    std::size_t occurrences = 1;
    std::string css_class = {};  // a class of the bar's own (a state's colour), or empty
};

// A row of the timeline: one alarm (id and level) and its occurrences.
struct TimelineLane {
    std::string label;      // name and level, drawn above the bars
    std::string css_class;  // the level's colour
    std::vector<TimelineBar> bars;
    bool joined = false;  // bars closer than a pixel are joined (see add_bar)
};

// A lane draws each occurrence as its own bar (class "alarm-bar") up to
// this many; beyond that, bars closer than a pixel are joined into one so
// that a flapping alarm cannot swell the page.
constexpr std::size_t kBarsPerLane = 400;

// Adds an occurrence to a lane, in order of their starts. Past kBarsPerLane
// the lane's bars are joined and every later one joins the last where it is
// within a pixel of it, so a lane holds a bounded number of bars however
// many occurrences it draws.
void add_bar(TimelineLane& lane, TimelineBar bar, const TimeAxis& axis);

// Lanes of bars on the plots' time axis, in an SVG of class `svg_class`: the
// alarm timeline ("timeline"), the states ("states"), the line's missing
// rounds and errors ("line-lane"), each bar of class `bar_class`. A lane of
// more than kBarsPerLane bars is drawn joined as add_bar would join it.
std::string render_lanes(const char* svg_class, const char* bar_class, const std::string& label,
                         const std::vector<TimelineLane>& lanes, const TimeAxis& axis,
                         const std::vector<TimeTick>& ticks);
inline std::string render_timeline(const std::vector<TimelineLane>& lanes, const TimeAxis& axis,
                                   const std::vector<TimeTick>& ticks) {
    return render_lanes("timeline", "alarm-bar", "alarm timeline", lanes, axis, ticks);
}

// An entry of a lane's printed legend: a swatch drawn as the lanes draw a
// bar of `bar_class` in a lane of `lane_class`, and what it means.
struct LaneKey {
    std::string lane_class;
    std::string bar_class;
    std::string text;
};

// The legend under lanes (class "legend lane-legend"), a swatch an entry, so
// that what a colour means is on the page and in print, not only in the
// bars' tooltips. Texts are escaped here.
std::string render_lane_legend(const std::vector<LaneKey>& keys);

// A clock step on the time axis: where the clock read after it, and its
// tooltip.
struct ClockMark {
    double t;
    std::string title;
};

// A strip (class "clock-steps") on the plots' time axis with a mark for each
// clock step within it.
std::string render_clock_marks(const std::vector<ClockMark>& marks, const TimeAxis& axis,
                               const std::vector<TimeTick>& ticks);

// The time axis (ticks, labels, grid lines) for a plot area of `height`.
std::string render_time_axis(const TimeAxis& axis, const std::vector<TimeTick>& ticks, int height);

// A number in the shortest form that reads back the same at the given
// number of decimals ("47", "57.5"): for labels and coordinates.
std::string number(double v, int decimals);

}  // namespace report
