// SPDX-License-Identifier: Apache-2.0
#include "devhost/report/plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "devhost/report/text.h"
#include "sys/time_text.h"

namespace report {

namespace {

// A time on the axis: within what the formatter can show (a damaged
// database can hand over any double).
double axis_time(double t) {
    return std::isnan(t) ? sys::kEarliestTime : std::clamp(t, sys::kEarliestTime, sys::kLatestTime);
}

}  // namespace

TimeAxis::TimeAxis(double from, double to, int cols)
    : t0(axis_time(from)), t1(axis_time(to)), columns(std::max(1, cols)) {
    if (!(t1 > t0)) {
        t0 -= 1;
        t1 = t0 + 2;
    }
}

int TimeAxis::column(double t) const {
    const double c = std::floor(x(t));
    if (!(c >= 0)) return 0;
    if (c >= columns) return columns - 1;
    return static_cast<int>(c);
}

// ---------------------------------------------------------------- time ticks

namespace {

constexpr double kDay = 86400;

// The first local midnight at or after t, or the one `days` after a given
// midnight (mktime keeps daylight-saving changes right); infinity where
// local time is not known, which ends a walk over the axis.
double local_midnight(double t, int days_on) {
    std::tm tm{};
    if (!sys::local_tm(t, tm)) return HUGE_VAL;
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    tm.tm_mday += days_on;
    tm.tm_isdst = -1;
    const std::time_t m = std::mktime(&tm);
    return m == std::time_t(-1) ? HUGE_VAL : static_cast<double>(m);
}

// The first time at or after t that is a whole multiple of step in local
// time.
double align_up(double t, double step) {
    const double off = static_cast<double>(sys::utc_offset_seconds(t));
    return std::ceil((t + off) / step) * step - off;
}

}  // namespace

std::vector<TimeTick> time_ticks(const TimeAxis& axis, int max_ticks) {
    static const double kSteps[] = {
        1,    2,    5,    10,    15,    30,    60,   120,      300,      600,       900,
        1800, 3600, 7200, 10800, 21600, 43200, kDay, 2 * kDay, 7 * kDay, 14 * kDay, 28 * kDay};
    const double span = axis.t1 - axis.t0;
    max_ticks = std::max(2, max_ticks);
    double step = 0;
    for (double s : kSteps)
        if (std::floor(span / s) + 1 <= max_ticks) {
            step = s;
            break;
        }
    if (step == 0) step = std::ceil(span / max_ticks / (28 * kDay)) * 28 * kDay;

    std::vector<TimeTick> ticks;
    std::string last_date;
    const auto add = [&](double t) {
        TimeTick tick{t, {}, {}};
        const std::string date = sys::local_date(t);
        if (step >= kDay) {
            tick.label = sys::local_month_day(t);
            if (ticks.empty()) tick.date = date.substr(0, 4);
        } else {
            tick.label = sys::local_clock(t, step < 60);
            if (date != last_date) tick.date = date;
        }
        last_date = date;
        ticks.push_back(std::move(tick));
    };
    if (step >= kDay) {
        const int days = static_cast<int>(step / kDay);
        double t = local_midnight(axis.t0, 0);
        if (t < axis.t0) t = local_midnight(axis.t0, 1);
        for (int k = 1; t <= axis.t1 && ticks.size() < 64; ++k) {
            add(t);
            t = local_midnight(t, days);
        }
    } else {
        for (double t = align_up(axis.t0, step); t <= axis.t1 && ticks.size() < 64;) {
            add(t);
            double next = align_up(t + step, step);
            if (next <= t) next = t + step;
            t = next;
        }
    }
    return ticks;
}

// --------------------------------------------------------------- value scale

ValueScale ValueScale::cover(double lo, double hi, int height, int max_ticks) {
    // Values are finite; kept within a range whose width is finite too.
    constexpr double kLimit = 1e300;
    lo = std::isnan(lo) ? 0 : std::clamp(lo, -kLimit, kLimit);
    hi = std::isnan(hi) ? 0 : std::clamp(hi, -kLimit, kLimit);
    if (hi < lo) std::swap(lo, hi);
    if (hi - lo <= 1e-9 * std::max(1.0, std::fabs(lo))) {
        const double d = lo == 0 ? 1 : std::fabs(lo) * 0.05;
        lo -= d;
        hi += d;
    }
    const double raw = (hi - lo) / std::max(1, max_ticks);
    const double mag = std::pow(10.0, std::floor(std::log10(raw)));
    const double norm = raw / mag;
    const double step = (norm <= 1 ? 1 : norm <= 2 ? 2 : norm <= 5 ? 5 : 10) * mag;
    ValueScale s;
    s.step = step;
    s.lo = std::floor(lo / step) * step;
    s.hi = std::ceil(hi / step) * step;
    if (!(s.hi > s.lo)) s.hi = s.lo + step;
    s.height = height;
    return s;
}

std::vector<double> ValueScale::ticks() const {
    std::vector<double> out;
    const int n = static_cast<int>(std::llround((hi - lo) / step));
    for (int k = 0; k <= n && k <= 64; ++k) out.push_back(lo + k * step);
    return out;
}

std::string ValueScale::label(double v) const {
    const int decimals = std::clamp(static_cast<int>(-std::floor(std::log10(step))), 0, 6);
    return number(v, decimals);
}

std::string number(double v, int decimals) {
    char buf[64];
    // Only finite values are drawn or labelled; anything else would break
    // the SVG's syntax.
    if (!std::isfinite(v)) return "0";
    decimals = std::clamp(decimals, 0, 9);
    if (std::fabs(v) >= 1e7) {
        std::snprintf(buf, sizeof buf, "%.3g", v);
        return buf;
    }
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    std::string s = buf;
    if (s.find('.') != std::string::npos) {
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
    }
    if (s == "-0") s = "0";
    return s;
}

// ------------------------------------------------------------ column series

ColumnSeries::ColumnSeries(const TimeAxis& axis, double gap_seconds)
    : axis_(axis), gap_(gap_seconds), columns_(static_cast<std::size_t>(axis.columns)) {}

void ColumnSeries::add(double t, double v) {
    if (!std::isfinite(v)) return;
    Column& c = columns_[static_cast<std::size_t>(axis_.column(t))];
    const float f = static_cast<float>(v);
    if (!c.used) {
        c.used = true;
        c.lo = c.hi = f;
        c.starts_run = samples_ > 0 && t - last_t_ > gap_;
    } else if (f < c.lo) {
        c.lo = f;
        c.lo_first = false;
    } else if (f > c.hi) {
        c.hi = f;
        c.lo_first = true;
    }
    if (samples_ == 0) {
        min_ = max_ = v;
    } else {
        min_ = std::min(min_, v);
        max_ = std::max(max_, v);
    }
    last_t_ = t;
    ++samples_;
}

namespace {

// Builds path data, merging points that continue a level line.
class PathWriter {
public:
    void move(int x, long y10) {
        flush();
        run_.push_back({x, y10});
    }
    void line(int x, long y10) {
        const std::size_t n = run_.size();
        if (n >= 2 && run_[n - 1].y10 == y10 && run_[n - 2].y10 == y10)
            run_[n - 1].x = x;
        else if (n >= 1 && run_[n - 1].x == x && run_[n - 1].y10 == y10)
            return;
        else
            run_.push_back({x, y10});
    }
    std::string finish() {
        flush();
        return std::move(out_);
    }

private:
    struct Point {
        int x;
        long y10;
    };
    void flush() {
        if (run_.empty()) return;
        for (std::size_t i = 0; i < run_.size(); ++i) {
            out_ += i == 0 ? "M" : i == 1 ? "L" : " ";
            out_ += std::to_string(run_[i].x);
            out_ += ',';
            out_ += number(run_[i].y10 / 10.0, 1);
        }
        // A lone sample still shows, as a dot (round line caps).
        if (run_.size() == 1) out_ += "h0";
        run_.clear();
    }
    std::vector<Point> run_;
    std::string out_;
};

}  // namespace

std::string ColumnSeries::path(const ValueScale& scale) const {
    PathWriter w;
    bool open = false;
    const auto put = [&](int x, float v) {
        const long y10 = std::lround(scale.y(v) * 10);
        if (open)
            w.line(x, y10);
        else
            w.move(x, y10);
        open = true;
    };
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        const Column& c = columns_[i];
        if (!c.used) continue;
        if (c.starts_run) open = false;
        const int x = static_cast<int>(i);
        if (c.lo == c.hi) {
            put(x, c.lo);
        } else if (c.lo_first) {
            put(x, c.lo);
            put(x, c.hi);
        } else {
            put(x, c.hi);
            put(x, c.lo);
        }
    }
    return w.finish();
}

// --------------------------------------------------------------------- SVG

namespace {

std::string px(double v) { return number(v, 1); }

std::string line_classes(std::size_t i) {
    std::string c = "s" + std::to_string(i % 10);
    if (i >= 10) c += " d" + std::to_string(i / 10 % 4);
    return c;
}

std::string svg_open(const char* css_class, const std::string& label, int height) {
    return "<svg class=\"" + std::string(css_class) + "\" viewBox=\"0 0 " +
           std::to_string(kPlotWidth) + ' ' + std::to_string(height) +
           "\" role=\"img\" aria-label=\"" + html(label) + "\"><g transform=\"translate(" +
           std::to_string(kPlotLeft) + ',' + std::to_string(kPlotTop) + ")\">";
}

}  // namespace

std::string render_time_axis(const TimeAxis& axis, const std::vector<TimeTick>& ticks, int height) {
    std::string out;
    for (const TimeTick& tick : ticks) {
        const std::string x = px(axis.x(tick.t));
        out += "<line class=\"grid\" x1=\"" + x + "\" x2=\"" + x + "\" y1=\"0\" y2=\"" +
               std::to_string(height) + "\"/>";
        out += "<text class=\"tick\" x=\"" + x + "\" y=\"" + std::to_string(height + 14) +
               "\" text-anchor=\"middle\">" + html(tick.label);
        if (!tick.date.empty())
            out += "<tspan x=\"" + x + "\" dy=\"13\">" + html(tick.date) + "</tspan>";
        out += "</text>";
    }
    return out;
}

ValueScale plot_scale(const Plot& plot) {
    bool any = false;
    double lo = 0, hi = 0;
    const auto cover = [&](double v) {
        lo = any ? std::min(lo, v) : v;
        hi = any ? std::max(hi, v) : v;
        any = true;
    };
    for (const PlotLine& l : plot.lines)
        if (!l.series->empty()) {
            cover(l.series->min());
            cover(l.series->max());
        }
    for (const PlotRule& r : plot.rules) cover(r.value);
    const ValueRange& range = plot.range;
    if (range.band) {
        cover(range.band_lo);
        cover(range.band_hi);
    }
    if (range.from_zero) cover(0);
    if (hi - lo < range.min_span) {
        if (range.from_zero && lo >= 0) {
            hi = lo + range.min_span;
        } else {
            const double mid = (lo + hi) / 2;
            lo = mid - range.min_span / 2;
            hi = mid + range.min_span / 2;
        }
    }
    return ValueScale::cover(lo, hi, kPlotHeight);
}

namespace {

// The dash pattern that lets each member of a group of identical lines show
// in turn: the first solid, the others in interleaved dashes over it.
std::string same_style(std::size_t member, std::size_t members) {
    if (member == 0 || members < 2) return "";
    constexpr int kDash = 6;
    return " style=\"stroke-dasharray:" + std::to_string(kDash) + ' ' +
           std::to_string(kDash * int(members - 1)) +
           ";stroke-dashoffset:" + std::to_string(-kDash * int(member - 1)) + "\"";
}

}  // namespace

std::string render_plot(const Plot& plot, const TimeAxis& axis,
                        const std::vector<TimeTick>& ticks) {
    const ValueScale scale = plot_scale(plot);
    // Each line's place in its group of identical lines, and the group's size.
    std::vector<std::size_t> member(plot.lines.size(), 0), members(plot.lines.size(), 1);
    for (std::size_t i = 0; i < plot.lines.size(); ++i) {
        const std::size_t r = plot.lines[i].same_as;
        if (r < i) member[i] = members[r]++;
    }

    std::string out =
        "<figure class=\"plot-box\" id=\"" + html(plot.id) + "\"><figcaption>" + html(plot.title) +
        " <span class=\"unit\">(" + html(plot.unit) + ")</span>" +
        (plot.note.empty() ? "" : " <span class=\"plot-note\">" + html(plot.note) + "</span>") +
        "</figcaption>";
    out += svg_open("plot", plot.title, kPlotTop + kPlotHeight + kAxisHeight);
    out += "<rect class=\"frame\" width=\"" + std::to_string(kPlotColumns) + "\" height=\"" +
           std::to_string(kPlotHeight) + "\"/>";
    for (double v : scale.ticks()) {
        const std::string y = px(scale.y(v));
        out += "<line class=\"grid\" x1=\"0\" x2=\"" + std::to_string(kPlotColumns) + "\" y1=\"" +
               y + "\" y2=\"" + y + "\"/><text class=\"tick\" x=\"-6\" y=\"" + y +
               "\" dy=\"4\" text-anchor=\"end\">" + html(scale.label(v) + " " + plot.unit) +
               "</text>";
    }
    out += render_time_axis(axis, ticks, kPlotHeight);
    for (const PlotRule& r : plot.rules) {
        const std::string y = px(scale.y(r.value));
        out += "<line class=\"rule " + html(r.css_class) + "\" x1=\"0\" x2=\"" +
               std::to_string(kPlotColumns) + "\" y1=\"" + y + "\" y2=\"" + y +
               "\"/><text class=\"rule-label\" x=\"" + std::to_string(kPlotColumns + 4) +
               "\" y=\"" + y + "\" dy=\"4\">" + html(r.label) + "</text>";
    }
    for (std::size_t i = 0; i < plot.lines.size(); ++i) {
        const ColumnSeries& s = *plot.lines[i].series;
        if (s.empty()) continue;
        const std::size_t r = plot.lines[i].same_as;
        const std::size_t group = r < i ? r : i;
        out += "<path class=\"series " + line_classes(i) + "\"" +
               same_style(member[i], members[group]) + " d=\"" + s.path(scale) + "\"/>";
    }
    out += "</g></svg><ul class=\"legend\">";
    for (std::size_t i = 0; i < plot.lines.size(); ++i) {
        if (plot.lines[i].series->empty()) continue;
        const std::size_t r = plot.lines[i].same_as;
        const bool same = r < i;
        out += "<li><i class=\"" + line_classes(i) + (same ? " same" : "") + "\"></i>" +
               html(plot.lines[i].label) +
               (same ? " <span class=\"same-as\">(same as " + html(plot.lines[r].label) + ")</span>"
                     : "") +
               "</li>";
    }
    for (const PlotRule& r : plot.rules)
        out += "<li><i class=\"rule " + html(r.css_class) + "\"></i>" + html(r.legend) + "</li>";
    out += "</ul></figure>\n";
    return out;
}

namespace {

double lane_x(const TimeAxis& axis, double t) {
    return std::clamp(axis.x(t), 0.0, static_cast<double>(kPlotColumns));
}

// Joins `bar` into the last bar when it starts within a pixel of its end.
bool join_last(std::vector<TimelineBar>& bars, const TimelineBar& bar, const TimeAxis& axis) {
    if (bars.empty()) return false;
    TimelineBar& last = bars.back();
    if (lane_x(axis, bar.start) > lane_x(axis, last.end) + 1 + 1e-6) return false;
    last.end = std::max(last.end, bar.end);
    last.open = last.open || bar.open;
    last.occurrences += bar.occurrences;
    last.title.clear();
    return true;
}

void join_lane(TimelineLane& lane, const TimeAxis& axis) {
    std::vector<TimelineBar> joined;
    for (TimelineBar& bar : lane.bars)
        if (!join_last(joined, bar, axis)) joined.push_back(std::move(bar));
    lane.bars = std::move(joined);
    lane.joined = true;
}

}  // namespace

void add_bar(TimelineLane& lane, TimelineBar bar, const TimeAxis& axis) {
    if (lane.joined && join_last(lane.bars, bar, axis)) return;
    lane.bars.push_back(std::move(bar));
    if (!lane.joined && lane.bars.size() > kBarsPerLane) join_lane(lane, axis);
}

std::string render_lanes(const char* svg_class, const char* bar_class, const std::string& label,
                         const std::vector<TimelineLane>& lanes, const TimeAxis& axis,
                         const std::vector<TimeTick>& ticks) {
    constexpr int kLane = 30;  // label line above a bar of 12
    const int height = static_cast<int>(lanes.size()) * kLane;
    std::string out = svg_open(svg_class, label, kPlotTop + height + kAxisHeight);
    out += "<rect class=\"frame\" width=\"" + std::to_string(kPlotColumns) + "\" height=\"" +
           std::to_string(height) + "\"/>";
    out += render_time_axis(axis, ticks, height);
    for (std::size_t i = 0; i < lanes.size(); ++i) {
        TimelineLane joined;
        if (!lanes[i].joined && lanes[i].bars.size() > kBarsPerLane) {
            joined = lanes[i];
            join_lane(joined, axis);
        }
        const TimelineLane& lane = joined.joined ? joined : lanes[i];
        const int top = static_cast<int>(i) * kLane;
        out += "<g class=\"lane " + html(lane.css_class) +
               "\"><text class=\"lane-label\" x=\"4\" y=\"" + std::to_string(top + 12) + "\">" +
               html(lane.label) + "</text>";
        for (const TimelineBar& bar : lane.bars) {
            double x0 = lane_x(axis, bar.start);
            // Keep a short occurrence visible: at least a pixel wide.
            const double w = std::max(1.0, lane_x(axis, bar.end) - x0);
            x0 = std::min(x0, kPlotColumns - w);
            out += "<rect class=\"" + std::string(bar_class) + (bar.open ? " open" : "") +
                   (bar.css_class.empty() ? "" : " " + html(bar.css_class)) + "\" x=\"" + px(x0) +
                   "\" y=\"" + std::to_string(top + 16) + "\" width=\"" + px(w) +
                   "\" height=\"12\"><title>";
            out += bar.occurrences == 1 ? html(bar.title)
                                        : std::to_string(bar.occurrences) + " occurrences from " +
                                              html(sys::local_time(bar.start));
            out += "</title></rect>";
        }
        out += "</g>";
    }
    out += "</g></svg>\n";
    return out;
}

std::string render_lane_legend(const std::vector<LaneKey>& keys) {
    // Classes of their own (key, key-bar) beside the lanes' colour classes,
    // so that a swatch is never taken for a lane or a bar.
    std::string out = "<ul class=\"legend lane-legend\">";
    for (const LaneKey& k : keys)
        out +=
            "<li><svg class=\"swatch\" viewBox=\"0 0 18 10\" aria-hidden=\"true\"><g class=\"key " +
            html(k.lane_class) + "\"><rect class=\"key-bar " + html(k.bar_class) +
            "\" width=\"18\" height=\"10\"/></g></svg>" + html(k.text) + "</li>";
    return out + "</ul>\n";
}

std::string render_clock_marks(const std::vector<ClockMark>& marks, const TimeAxis& axis,
                               const std::vector<TimeTick>& ticks) {
    constexpr int kStrip = 18;
    std::string out = svg_open("clock-steps", "clock steps", kPlotTop + kStrip + kAxisHeight);
    out += "<rect class=\"frame\" width=\"" + std::to_string(kPlotColumns) + "\" height=\"" +
           std::to_string(kStrip) + "\"/>";
    out += render_time_axis(axis, ticks, kStrip);
    out += "<text class=\"lane-label\" x=\"4\" y=\"13\">clock steps</text>";
    // A step comes a moment before the history of the run after it: a mark
    // just off the axis is drawn at its edge.
    for (const ClockMark& m : marks) {
        const std::string x = px(std::clamp(axis.x(m.t), 0.0, double(kPlotColumns)));
        out += "<path class=\"clock-step\" d=\"M" + x + " 0v" + std::to_string(kStrip) +
               "m-5 0l5-7 5 7z\"><title>" + html(m.title) + "</title></path>";
    }
    out += "</g></svg>\n";
    return out;
}

}  // namespace report
