// SPDX-License-Identifier: Apache-2.0
#include "devhost/report/report.h"

// Built with the database (SQLite) only; without it (the mipsel build) the
// command says it has none. The guard also keeps the target's check for host
// headers, a preprocessor pass over every devhost source, off them.
#if MIRVAK_HAVE_DATABASE

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <map>
#include <stdexcept>

#include "devhost/report/alarm_words.h"
#include "devhost/report/data.h"
#include "devhost/report/fields.h"
#include "devhost/report/line_words.h"
#include "devhost/report/plot.h"
#include "devhost/report/rounds.h"
#include "devhost/report/style.h"
#include "devhost/report/text.h"
#include "sys/number_text.h"
#include "sys/text.h"
#include "sys/time_text.h"

#ifndef MIRVAK_VERSION
// A build that passes no version still compiles; the page header then reads "written ... by
// devhost unknown".
#define MIRVAK_VERSION "unknown"
#endif

namespace report {

namespace {

// -------------------------------------------------------------- the plots

struct SeriesDef {
    // The legend text of the line, such as "branch 1"; read_history does not use it except through
    // the plot it belongs to.
    std::string label;
    // The path of a record element in the form record_element() resolves, such as "dc.m_value[0]".
    // A path it does not know makes read_history throw, so a change to the record's fields has to
    // be followed here.
    std::string field;
};

// The fixed description of one plot, the same for all units. Its id does two jobs: render_plots
// puts the unit in front of it to make the figure's id, and plot_rules compares it with
// ThresholdLine::plot to find the thresholds. The order of `lines` is the order of the matching
// inner vector in History::series.
struct PlotDef {
    const char* id;
    const char* title;
    const char* unit;
    std::vector<SeriesDef> lines;
};

// The order of the pushes is the order of the plots on the page. Labels count from 1 and fields
// from 0, so i = 0 gives "battery group 1" reading "dc.m_value[0]". Seven plots with 72 lines come
// out of it, which is also the number of series that are kept in memory while a unit is read.
std::vector<PlotDef> plot_defs() {
    std::vector<PlotDef> defs;
    defs.push_back({"dc-voltage", "DC bus voltage", "V", {{"bus voltage", "dc.out_v"}}});
    defs.push_back({"dc-current", "Load current", "A", {{"load current", "dc.out_i"}}});
    PlotDef battery{"battery-currents", "Battery group currents", "A", {}};
    for (int i = 0; i < 2; ++i)
        battery.lines.push_back(
            {"battery group " + std::to_string(i + 1), "dc.m_value[" + std::to_string(i) + "]"});
    defs.push_back(battery);
    PlotDef branches{"branch-currents", "Load branch currents", "A", {}};
    for (int i = 0; i < 20; ++i)
        branches.lines.push_back(
            {"branch " + std::to_string(i + 1), "dc.n_value[" + std::to_string(i) + "]"});
    defs.push_back(branches);
    PlotDef ac{"ac-voltage", "AC phase voltages", "V", {}};
    PlotDef freq{"ac-frequency", "AC frequency", "Hz", {}};
    // One pass over the inputs fills two plots. For i = 0 the voltage plot gets "input 1 phase A"
    // to "input 1 phase C" from "ac.acChannel[0].a" to ".c", and the frequency plot gets "input 1"
    // from "ac.acChannel[0].f": six lines and two in the end.
    for (int i = 0; i < 2; ++i) {
        const std::string in = "input " + std::to_string(i + 1);
        const std::string group = "ac.acChannel[" + std::to_string(i) + "].";
        // std::toupper returns an int, so the cast is needed to append the phase as a letter.
        for (const char* phase : {"a", "b", "c"})
            ac.lines.push_back({in + " phase " + char(std::toupper(phase[0])), group + phase});
        freq.lines.push_back({in, group + "f"});
    }
    defs.push_back(ac);
    defs.push_back(freq);
    PlotDef modules{"module-currents", "Rectifier module output currents", "A", {}};
    for (int i = 0; i < 40; ++i)
        modules.lines.push_back(
            {"module " + std::to_string(i + 1), "rc.rcChannel[" + std::to_string(i) + "].value"});
    defs.push_back(modules);
    return defs;
}

// Thresholds drawn on a plot, by alarm id.
struct ThresholdLine {
    // Has to be spelled exactly as a PlotDef id: an entry whose plot matches none is fetched from
    // the database but drawn nowhere.
    const char* plot;
    const char* alarm_id;
    // The short word shown beside the line, followed by the value: "high 57.5".
    const char* name;
};
// Entries of one plot may stand in any order; plot_rules keeps the order given here.
// plotted_thresholds takes its ids from the same table, so a new entry is both queried and drawn
// without a change elsewhere.
const ThresholdLine kRules[] = {
    {"dc-voltage", "210600340010", "high"},     {"dc-voltage", "210600320010", "low"},
    {"dc-voltage", "210600330010", "very low"}, {"ac-frequency", "220600160010", "high"},
    {"ac-frequency", "220600170010", "low"},
};

std::string level_text(int64_t level) { return sys::level_text(level); }

// The style sheet below has colours for level-1, level-2, level-3 and level-other, so other
// numbers, zero and negative ones among them, share the last class instead of naming one without a
// rule.
std::string level_class(int64_t level) {
    return level >= 1 && level <= 3 ? "level-" + std::to_string(level) : "level-other";
}

// ------------------------------------------------------------- one unit

// Every time the report can show, unless --since or --until narrow it.
struct Span {
    double since = sys::kEarliestTime;
    double until = sys::kLatestTime;
};

// What a page holds at most, whatever the database: the rows of a unit's
// alarm table, the alarms (lanes) of its timeline, the units of a page and
// the error reasons of a unit. Each says on the page what it left out.
constexpr std::size_t kTableRows = 1000;
constexpr std::size_t kTimelineLanes = 64;
constexpr std::size_t kUnitsPerPage = 64;
// Passed to the query as its limit; the full number of reasons comes back separately, so the rest
// can be counted on the page.
constexpr std::size_t kErrorReasons = 20;

// "1 occurrence", "2 occurrences".
std::string counted(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// An alarm's name in English beside the plug-in's own, as HTML; the
// plug-in's alone for an alarm it does not know.
std::string alarm_name_html(const Alarm& a) {
    const std::string english = alarm_english(a.alarm_id);
    const std::string own = "<span class=\"zh\" lang=\"zh-Hans\">" + html(a.name) + "</span>";
    return english.empty() ? own : html(english) + "<br>" + own;
}

// The same as plain text, for labels and tooltips.
std::string alarm_name_text(const Alarm& a) {
    const std::string english = alarm_english(a.alarm_id);
    return english.empty() ? a.name : english + " \xC2\xB7 " + a.name;
}

// A count that may come from a floating-point sum: whole up to 10^15.
std::string count_text(double v) {
    char buf[32];
    // Below 10^15 a double still holds whole numbers exactly, so "%.0f" prints true digits:
    // 1234567 stays "1234567". Larger values switch to "%.3g" (2e15 gives "2e+15"), which also
    // keeps them within the 32 bytes, where "%.0f" of 1e300 would need 301 digits. A NaN fails the
    // comparison and takes the short form too.
    std::snprintf(buf, sizeof buf, std::fabs(v) < 1e15 ? "%.0f" : "%.3g", v);
    return buf;
}

// The name is escaped here but the value goes in as markup, so that a caller can pass "<em>not
// recorded</em>". Text from the database has to go through html() before it is passed.
std::string facts_row(const std::string& name, const std::string& value_html) {
    return "<tr><th>" + html(name) + "</th><td>" + value_html + "</td></tr>";
}

// ----------------------------------------------------------- clock steps

// An occurrence open when the clock stepped: its times are of two clocks.
std::string clock_step_note(const Alarm& a) {
    // The result is markup with its own leading space, appended unescaped after the duration in
    // the table cell.
    return a.across_clock_step ? " <em class=\"clock-note\">across a clock step</em>" : "";
}

// `from_t` is what the clock read before the step and `to_t` what it read after. A step from 1000
// to 400 is "set back" by the duration of 600 seconds; the sign is carried by the words, so the
// duration is taken from the absolute difference. The result is plain text, which clock_steps_row
// escapes.
std::string clock_step_text(const ClockStep& s) {
    return (s.to_t < s.from_t ? "set back " : "ahead ") +
           sys::duration(std::fabs(s.to_t - s.from_t)) + " at " + sys::local_time(s.to_t) +
           " (from " + sys::local_time(s.from_t) + ")";
}

// The facts row naming the steps in the span (the first few), or nothing.
std::string clock_steps_row(const std::vector<ClockStep>& steps) {
    // With seven steps the row lists five, joined by "; ", and ends in "; 2 more".
    constexpr std::size_t kListed = 5;
    if (steps.empty()) return "";
    std::string text;
    for (std::size_t i = 0; i < steps.size() && i < kListed; ++i)
        text += (i == 0 ? "" : "; ") + clock_step_text(steps[i]);
    if (steps.size() > kListed) text += "; " + std::to_string(steps.size() - kListed) + " more";
    return facts_row("clock steps", html(text));
}

std::string clock_step_marks(const std::vector<ClockStep>& steps, const TimeAxis& axis,
                             const std::vector<TimeTick>& ticks) {
    // The axis ends at the first and last history record, so a step shortly before or after them
    // would be lost without some slack: two columns and a minute on both sides. On an axis of one
    // day a column is 86400 / 870, about 99 seconds, which makes the slack about 259 seconds.
    const double slack = 2 * axis.seconds_per_column() + 60;
    std::vector<ClockMark> marks;
    for (const ClockStep& s : steps)
        if (s.to_t >= axis.t0 - slack && s.to_t <= axis.t1 + slack)
            marks.push_back({s.to_t, "clock " + clock_step_text(s)});
    // With no step near the axis the strip is left out altogether instead of being drawn empty.
    return marks.empty() ? "" : render_clock_marks(marks, axis, ticks);
}

std::string alarm_table(const std::vector<Alarm>& alarms, std::size_t total, double span_end) {
    std::string out =
        "<table class=\"alarms\"><thead><tr><th>started</th><th>ended</th><th>duration</th>"
        "<th>alarm</th><th>level</th><th>id</th><th>description at start</th>"
        "<th>description at end</th></tr></thead><tbody>";
    for (const Alarm& a : alarms) {
        const std::string id = a.key == a.alarm_id ? a.alarm_id : a.alarm_id + " (" + a.key + ")";
        out += "<tr class=\"" + level_class(a.level) + "\"><td>" +
               html(sys::local_time(a.started)) + "</td><td>" +
               (a.open ? std::string("<em>open</em>") : html(sys::local_time(a.ended))) +
               "</td><td>" +
               html(sys::duration((a.open ? std::max(span_end, a.started) : a.ended) - a.started)) +
               (a.open ? "+" : "") + clock_step_note(a) + "</td><td>" + alarm_name_html(a) +
               "</td><td>" + html(level_text(a.level)) + "</td><td>" + html(id) + "</td><td>" +
               html(description_text(a.alarm_id, a.description_start)) + "</td><td>" +
               html(description_text(a.alarm_id, a.description_end)) + "</td></tr>";
    }
    out += "</tbody></table>";
    if (total > alarms.size())
        out += "<p class=\"note\">" +
               counted(total - alarms.size(), "more occurrence is", "more occurrences are") +
               " not listed; <code>devhost export</code> has them all.</p>";
    return out;
}

// A unit's alarm occurrences in a span, read in one pass: the first
// kTableRows for the table, and those of the first kTimelineLanes alarms
// (by their first start) on the timeline's lanes; the rest only counted.
struct UnitAlarms {
    std::vector<Alarm> table;
    // The count db.alarms returns, listed or not. unit_section takes zero to mean that the span
    // had no alarm and leaves the table out.
    std::size_t total = 0;
    // Stays empty where the alarms are read without an axis, or where none of them touches it.
    std::vector<TimelineLane> lanes;
    std::size_t off_timeline = 0;  // occurrences of alarms beyond the lanes
    std::size_t bad_times = 0;     // starts and ends shown as out of range
};

UnitAlarms read_alarms(Database& db, const Unit& unit, const Span& span, const TimeAxis* axis) {
    UnitAlarms out;
    std::map<std::string, std::size_t> lane_of;
    out.total = db.alarms(unit.data_id, span.since, span.until, [&](const Alarm& a) {
        out.bad_times +=
            !sys::printable_time(a.started) + (!a.open && !sys::printable_time(a.ended));
        if (out.table.size() < kTableRows) out.table.push_back(a);
        if (axis == nullptr) return;
        const double end = a.open ? axis->t1 : a.ended;
        if (end < axis->t0 || a.started > axis->t1) return;
        const std::string key = a.alarm_id + '\n' + a.key + '\n' + std::to_string(a.level);
        auto it = lane_of.find(key);
        if (it == lane_of.end()) {
            if (out.lanes.size() == kTimelineLanes) {
                ++out.off_timeline;
                return;
            }
            it = lane_of.emplace(key, out.lanes.size()).first;
            out.lanes.push_back({alarm_name_text(a) + " \xC2\xB7 " + level_text(a.level) +
                                     " \xC2\xB7 " + a.alarm_id,
                                 level_class(a.level),
                                 {}});
        }
        const std::string title =
            alarm_name_text(a) + ", " + level_text(a.level) + ": " + sys::local_time(a.started) +
            " \xE2\x80\x93 " + (a.open ? std::string("open") : sys::local_time(a.ended)) +
            (a.description_start.empty()
                 ? ""
                 : " (" + description_text(a.alarm_id, a.description_start) + ")");
        add_bar(out.lanes[it->second], {a.started, end, a.open, title}, *axis);
    });
    return out;
}

// Battery currents of the fixed-point replies (the only form a mirvak_419
// asks for) are read unsigned: a discharge cannot show, it reads 0 A.
bool unsigned_battery_currents(const Unit& unit) { return unit.device_type == "mirvak_419"; }

const char kUnsignedBatteryNote[] =
    "fixed-point replies carry no sign: a discharge reads as 0 A, not as a negative current";

// The bus thresholds of the alarm rules, as the summary names them.
struct BusRule {
    const char* alarm_id;
    const char* name;
    bool below;
};
const BusRule kBusRules[] = {
    {"210600320010", "low", true},
    {"210600330010", "very low", true},
    {"210600340010", "high", false},
};

// A unit's history in a span, read in one pass into the plots' series, the
// summary, the state spells and the missing rounds; the round interval
// comes first from the rows' times alone.
struct History {
    std::vector<PlotDef> defs = plot_defs();
    // series[p][i]: line i of plot p, with the record element it reads.
    std::vector<std::vector<std::pair<RecordElement, ColumnSeries>>> series;
    std::vector<SameSeries> same;  // per plot
    int64_t polled = 0, cached = 0;
    std::size_t skipped = 0;
    double usual_interval = 0;
    std::size_t no_frequency = 0;  // frequency readings of 0 (no mains) left out
    SummaryFigures summary;
    std::vector<BusThreshold> bus_thresholds;
    std::vector<TimelineLane> states;
    TimelineLane missing;  // pauses beyond the gap
};

// Frequencies at or below this are no reading (as the alarm rules take them).
constexpr float kNoFrequency = 0.01f;

History read_history(Database& db, const Unit& unit, const Span& span, const TimeAxis& axis,
                     const std::vector<Threshold>& thresholds) {
    History h;
    RoundInterval interval;
    db.history_times(unit.data_id, span.since, span.until, [&](double t) { interval.add(t); });
    h.usual_interval = interval.usual();
    const double gap = interval.gap();
    for (const PlotDef& def : h.defs) {
        h.series.emplace_back();
        for (const SeriesDef& l : def.lines) {
            RecordElement e;
            if (!record_element(l.field, e))
                throw std::logic_error("the report reads an unknown field " + l.field);
            h.series.back().emplace_back(e, ColumnSeries(axis, gap));
        }
        h.same.emplace_back(def.lines.size());
    }
    for (const BusRule& r : kBusRules)
        for (const Threshold& t : thresholds)
            if (t.alarm_id == r.alarm_id && t.level > 0 && t.has_value &&
                std::isfinite(float(t.value)))
                h.bus_thresholds.push_back({r.name, t.alarm_id, t.level, float(t.value), r.below});
    UnitSummary summary(h.bus_thresholds, gap);
    StateSpells states(axis, gap);
    h.missing = {"missing rounds", "missing", {}};
    bool any = false;
    double last = 0;
    std::vector<float> readings;
    std::vector<bool> frequency;
    for (const PlotDef& def : h.defs) frequency.push_back(std::string(def.unit) == "Hz");
    h.skipped = db.history(unit.data_id, span.since, span.until, [&](const HistoryRow& row) {
        ++(row.from_cache ? h.cached : h.polled);
        if (any && row.t - last > gap)
            add_bar(h.missing,
                    {last, row.t, false,
                     "no round for " + sys::duration(row.t - last) + ", " + sys::local_time(last) +
                         " \xE2\x80\x93 " + sys::local_time(row.t)},
                    axis);
        for (std::size_t p = 0; p < h.series.size(); ++p) {
            readings.assign(h.series[p].size(), NAN);
            for (std::size_t i = 0; i < h.series[p].size(); ++i) {
                auto& [element, series] = h.series[p][i];
                if (!reported(row.record, element)) continue;
                const float v = element_value(row.record, element);
                readings[i] = v;
                if (frequency[p] && !(v > kNoFrequency)) {
                    ++h.no_frequency;
                    continue;
                }
                series.add(row.t, v);
            }
            h.same[p].add(readings.data());
        }
        summary.add(row.t, row.record);
        states.add(row.t, row.record);
        any = true;
        last = row.t;
    });
    h.summary = summary.figures();
    h.states = states.finish();
    return h;
}

// The alarm ids of the thresholds the plots draw.
std::vector<std::string> plotted_thresholds() {
    std::vector<std::string> ids;
    for (const ThresholdLine& r : kRules) ids.push_back(r.alarm_id);
    return ids;
}

// The thresholds in effect that belong on a plot (level above 0, a value).
std::vector<PlotRule> plot_rules(const PlotDef& def, const std::vector<Threshold>& thresholds) {
    std::vector<PlotRule> rules;
    for (const ThresholdLine& r : kRules) {
        if (def.id != std::string(r.plot)) continue;
        for (const Threshold& t : thresholds) {
            if (t.alarm_id != r.alarm_id || t.level <= 0 || !t.has_value || !std::isfinite(t.value))
                continue;
            const std::string value = number(t.value, 3);
            rules.push_back({t.value, std::string(r.name) + " " + value + " " + def.unit,
                             std::string(r.name) + " threshold " + value + " " + def.unit + ", " +
                                 level_text(t.level) + ", " + t.alarm_id,
                             level_class(t.level)});
        }
    }
    return rules;
}

// The plots that have data, and a note naming those that have none.
std::string render_plots(const Unit& unit, const History& h,
                         const std::vector<Threshold>& thresholds, const TimeAxis& axis,
                         const std::vector<TimeTick>& ticks) {
    // Axes: currents from zero; no quantity zoomed below a volt or an ampere;
    // the frequency within its band at least.
    const auto range = [](const std::string& unit_text) {
        ValueRange r;
        if (unit_text == "A") r.from_zero = true, r.min_span = 1;
        if (unit_text == "V") r.min_span = 1;
        if (unit_text == "Hz") r.band = true, r.band_lo = 45, r.band_hi = 65;
        return r;
    };
    std::string out, absent;
    for (std::size_t p = 0; p < h.defs.size(); ++p) {
        const PlotDef& def = h.defs[p];
        Plot plot{"u" + std::to_string(unit.data_id) + "-" + def.id,
                  def.title,
                  def.unit,
                  {},
                  plot_rules(def, thresholds),
                  range(def.unit),
                  {}};
        bool any = false;
        for (std::size_t i = 0; i < def.lines.size(); ++i) {
            const ColumnSeries& series = h.series[p][i].second;
            const std::size_t r = h.same[p].same_as(i);
            plot.lines.push_back(
                {def.lines[i].label, &series, r < i && !series.empty() ? r : SIZE_MAX});
            any = any || !series.empty();
        }
        if (def.id == std::string("battery-currents") && unsigned_battery_currents(unit))
            plot.note = kUnsignedBatteryNote;
        if (def.id == std::string("ac-frequency") && h.no_frequency > 0)
            plot.note = "readings of 0 Hz (no mains) are not drawn";
        if (any)
            out += render_plot(plot, axis, ticks);
        else
            absent += (absent.empty() ? "" : ", ") + std::string(def.title);
    }
    if (!absent.empty())
        out += "<p class=\"note absent\">Not reported by this unit in this span: " + html(absent) +
               ".</p>";
    return out;
}

// A voltage or a current as the summary writes it: two decimals at most.
std::string figure_text(double v, const char* unit) { return number(v, 2) + " " + unit; }

// The summary of a unit over the span: the bus voltage's extremes, the time
// beyond each bus threshold the alarm rules use, the ampere-hours the
// batteries discharged (where the replies can show a discharge), and the
// rounds published against those the usual interval expects.
std::string summary_table(const Unit& unit, const History& h) {
    const SummaryFigures& f = h.summary;
    std::string rows;
    if (f.bus) {
        rows += facts_row("lowest bus voltage",
                          html(figure_text(f.bus_lo, "V") + " at " + sys::local_time(f.bus_lo_t)));
        rows += facts_row("highest bus voltage",
                          html(figure_text(f.bus_hi, "V") + " at " + sys::local_time(f.bus_hi_t)));
    }
    for (std::size_t k = 0; k < h.bus_thresholds.size(); ++k) {
        const BusThreshold& t = h.bus_thresholds[k];
        rows += facts_row(
            std::string("time ") + (t.below ? "below " : "above ") + shortest(t.value) + " V",
            html(sys::duration(f.beyond[k]) + " (the " + t.name + " threshold, " +
                 level_text(t.level) + ", " + t.alarm_id + ")"));
    }
    if (f.bus && h.bus_thresholds.empty())
        rows += facts_row("bus thresholds", "<em>none in effect (no bus alarm rule)</em>");
    for (int g = 0; g < 2; ++g) {
        if (!f.battery[g]) continue;
        const std::string name = "battery group " + std::to_string(g + 1) + " discharged";
        rows += facts_row(name, unsigned_battery_currents(unit)
                                    ? "<em>not known: " + html(kUnsignedBatteryNote) + "</em>"
                                    : html(number(f.discharged_ah[g], 3) + " Ah"));
    }
    const std::size_t expected = rounds_expected(f.first, f.last, h.usual_interval);
    std::string rounds = std::to_string(f.rounds);
    if (expected > 0) {
        rounds += " of " + std::to_string(expected) + " expected at the usual interval of " +
                  sys::duration(h.usual_interval);
        if (f.rounds < expected)
            rounds += " (" + number(100.0 * double(f.rounds) / double(expected), 1) + "%)";
    }
    rows += facts_row("rounds published", html(rounds));
    return "<h3>Summary</h3><table class=\"facts summary\">" + rows + "</table>";
}

// A block of the page that a printed page does not split: a heading and
// what it heads.
std::string block(const std::string& heading, const std::string& body) {
    return "<div class=\"block\"><h3>" + html(heading) + "</h3>" + body + "</div>";
}

// A line error's words for a tooltip: plain, then the protocol's.
std::string error_title(const ErrorSpell& e) {
    const LineWords w = line_words(e.reason);
    return w.plain + " \xC3\x97" + count_text(e.count) + ", " + sys::local_time(e.first) +
           " \xE2\x80\x93 " + sys::local_time(e.last) +
           (w.detail.empty() ? "" : " (" + w.detail + ")");
}

// The line's lanes: where rounds are missing (a pause beyond 2.5 times the
// usual interval) and the minutes with frame-layer errors, with their
// legend; nothing when the span has neither.
std::string line_lanes(Database& db, const Unit& unit, const Span& span, const History& h,
                       const TimeAxis& axis, const std::vector<TimeTick>& ticks) {
    std::vector<TimelineLane> lanes;
    std::vector<LaneKey> keys;
    if (!h.missing.bars.empty()) {
        lanes.push_back(h.missing);
        keys.push_back({"missing", "spell-bar",
                        "missing rounds: no round for longer than 2.5 times the usual interval" +
                            (h.usual_interval > 0 ? " of " + sys::duration(h.usual_interval)
                                                  : std::string())});
    }
    TimelineLane errors{"line errors", "errors", {}};
    db.error_spells(unit.data_id, span.since, span.until, [&](const ErrorSpell& e) {
        if (!sys::printable_time(e.first) || !sys::printable_time(e.last) || e.last < axis.t0 ||
            e.first > axis.t1)
            return;
        add_bar(errors, {e.first, std::max(e.first, e.last), false, error_title(e)}, axis);
    });
    if (!errors.bars.empty()) {
        lanes.push_back(std::move(errors));
        keys.push_back({"errors", "spell-bar",
                        "line errors: from the first to the last error of each minute (what they "
                        "were: the unit's facts, \"errors\")"});
    }
    if (lanes.empty()) return "";
    return block("Rounds and line",
                 render_lanes("line-lane", "spell-bar", "missing rounds and line errors", lanes,
                              axis, ticks) +
                     render_lane_legend(keys));
}

// The timeline's legend: the colour of each level drawn, and of an
// occurrence still open at the end of the span.
std::string timeline_legend(const std::vector<TimelineLane>& lanes) {
    std::vector<LaneKey> keys;
    bool open = false;
    for (const char* level : {"level-1", "level-2", "level-3", "level-other"}) {
        bool drawn = false;
        for (const TimelineLane& lane : lanes) {
            if (lane.css_class != level) continue;
            drawn = true;
            for (const TimelineBar& bar : lane.bars) open = open || bar.open;
        }
        static const std::map<std::string, std::string> kText = {{"level-1", "level 1, critical"},
                                                                 {"level-2", "level 2, major"},
                                                                 {"level-3", "level 3, minor"},
                                                                 {"level-other", "another level"}};
        if (drawn) keys.push_back({level, "alarm-bar", "alarm of " + kText.at(level)});
    }
    if (open) keys.push_back({"level-1", "alarm-bar open", "paler: still open at the end"});
    return render_lane_legend(keys);
}

// The states' legend: the colour of each kind of state drawn.
std::string states_legend(const std::vector<TimelineLane>& lanes) {
    static const LaneKey kKeys[] = {
        {"states", "state-bar state-fault", "fault (the module reports an alarm)"},
        {"states", "state-bar state-off", "module off"},
        {"states", "state-bar state-other",
         "other state: equalise charge, battery test, current limit, an AC switch not in its "
         "usual state"}};
    std::vector<LaneKey> keys;
    for (const LaneKey& k : kKeys) {
        const std::string kind = k.bar_class.substr(k.bar_class.find(' ') + 1);
        bool drawn = false;
        for (const TimelineLane& lane : lanes)
            for (const TimelineBar& bar : lane.bars) drawn = drawn || bar.css_class == kind;
        if (drawn) keys.push_back(k);
    }
    return render_lane_legend(keys);
}

// The facts row of the unit's line errors, most frequent first, in plain
// words; the protocol's words of each in a numbered note below the facts.
std::string errors_row(Database& db, const Unit& unit, const Span& span, std::string& notes) {
    std::string errors;
    std::size_t reasons = 0, noted = 0;
    for (const ErrorCount& e :
         db.errors(unit.data_id, span.since, span.until, kErrorReasons, reasons)) {
        const LineWords w = line_words(e.reason);
        errors += (errors.empty() ? "" : ", ") + html(w.plain) + ": " + count_text(e.count);
        if (w.detail.empty()) continue;
        // "[1]", not a superscript that would read as a power of the count.
        const std::string ref = "[" + std::to_string(++noted) + "]";
        errors += " <span class=\"note-ref\">" + ref + "</span>";
        notes += "<li>" + ref + " " + html(w.detail) + "</li>";
    }
    if (reasons > kErrorReasons)
        errors += " and " + counted(reasons - kErrorReasons, "more reason", "more reasons");
    if (!notes.empty())
        notes = "<div class=\"footnotes\">The errors as the line recorded them:<ul>" + notes +
                "</ul></div>";
    return facts_row("errors", errors.empty() ? std::string("none") : errors);
}

// A unit as the page names it: its device type, data id and address.
std::string unit_heading(const Unit& unit) {
    return html(unit.device_type) + " \xC2\xB7 data id " + std::to_string(unit.data_id) +
           (unit.has_address ? " \xC2\xB7 address " + std::to_string(unit.address) : "");
}

// A unit's section: its facts, the alarm timeline, the plots and the table
// of alarm occurrences. `hs` is the unit's history in the span, if any;
// `bad_times` counts the times shown as out of range and the history rows
// left out for their time.
std::string unit_section(Database& db, const Unit& unit, const Span& span, HistorySpan& hs,
                         std::size_t& bad_times) {
    hs = db.history_span(unit.data_id, span.since, span.until);
    const std::vector<ClockStep> steps = db.clock_steps(span.since, span.until);
    const bool had_history = hs.any;
    const std::size_t timeless = db.history_out_of_range(unit.data_id);
    bad_times +=
        timeless + !sys::printable_time(unit.first_seen) + !sys::printable_time(unit.last_seen);

    std::string facts = "<table class=\"facts\">";
    facts += facts_row("device type", html(unit.device_type));
    facts += facts_row("data id", std::to_string(unit.data_id));
    facts += facts_row("port", unit.port.empty() ? "<em>not recorded</em>" : html(unit.port));
    facts += facts_row("address", unit.has_address ? std::to_string(unit.address)
                                                   : std::string("<em>not recorded</em>"));
    facts += facts_row("seen", html(sys::local_time(unit.first_seen) + " \xE2\x80\x93 " +
                                    sys::local_time(unit.last_seen)));

    std::string timeline, plots, states, summary;
    UnitAlarms alarms;
    if (!had_history) {
        facts += facts_row("history", "<em>none in this span</em>");
        alarms = read_alarms(db, unit, span, nullptr);
    } else {
        const TimeAxis axis(hs.first, hs.last, kPlotColumns);
        const std::vector<TimeTick> ticks = time_ticks(axis);
        const std::vector<Threshold> thresholds = db.thresholds(unit.data_id, plotted_thresholds());
        const History h = read_history(db, unit, span, axis, thresholds);
        facts += facts_row(
            "span", html(sys::local_time(hs.first) + " \xE2\x80\x93 " + sys::local_time(hs.last) +
                         " (" + sys::duration(hs.last - hs.first) + ")"));
        std::string rounds = std::to_string(h.polled) + " polled";
        if (h.cached > 0) rounds += ", " + std::to_string(h.cached) + " loaded from the cache";
        if (h.skipped > 0)
            rounds +=
                ", " + counted(h.skipped, "unreadable record", "unreadable records") + " skipped";
        facts += facts_row("rounds", rounds);
        summary = summary_table(unit, h);
        alarms = read_alarms(db, unit, span, &axis);
        if (!alarms.lanes.empty())
            timeline = render_timeline(alarms.lanes, axis, ticks) + timeline_legend(alarms.lanes);
        if (alarms.off_timeline > 0)
            timeline += "<p class=\"note\">The timeline shows the first " +
                        std::to_string(kTimelineLanes) + " alarms; " +
                        counted(alarms.off_timeline, "occurrence", "occurrences") +
                        " of further alarms are not drawn.</p>";
        states = h.states.empty()
                     ? "<p class=\"note\">Rectifier modules and AC switches: no fault, no "
                       "module off and no state other than the usual in this span.</p>"
                     : render_lanes("states", "state-bar", "rectifier and AC switch states",
                                    h.states, axis, ticks) +
                           states_legend(h.states);
        plots = line_lanes(db, unit, span, h, axis, ticks) + clock_step_marks(steps, axis, ticks) +
                render_plots(unit, h, thresholds, axis, ticks);
    }
    facts += clock_steps_row(steps);
    bad_times += alarms.bad_times;
    if (timeless > 0)
        facts += facts_row("left out", counted(timeless, "history record", "history records") +
                                           " whose time is " + sys::kOutOfRange);
    std::string error_notes;
    facts += errors_row(db, unit, span, error_notes) + "</table>" + error_notes;

    std::string out = "<section class=\"unit\" id=\"unit-" + std::to_string(unit.data_id) +
                      "\"><h2>" + unit_heading(unit) + "</h2>" + facts + summary;
    out += block("Alarms",
                 alarms.total == 0 ? "<p class=\"note\">No alarm in this span.</p>" : timeline);
    if (had_history) out += block("States", states);
    out += plots;
    if (alarms.total > 0) {
        out += "<h3>Alarm occurrences</h3>";
        out += alarm_table(alarms.table, alarms.total, had_history ? hs.last : unit.last_seen);
    }
    return out + "</section>\n";
}

// ---------------------------------------------------------------- page

// The facts of the page as a whole: the site, the engineer, the period its
// units' history covers and where it came from.
struct PageFacts {
    bool any = false;
    double first = 0, last = 0;  // of every unit's history in the span
};

std::string page_header(const PageRequest& r, const PageFacts& facts, double now) {
    const std::string title = r.title.empty() ? "Site report" : r.title;
    std::string out = "<header><h1>" + html(title) + "</h1><table class=\"facts page-facts\">";
    if (!r.site.empty()) out += facts_row("site", html(r.site));
    if (!r.engineer.empty()) out += facts_row("engineer", html(r.engineer));
    if (facts.any)
        out += facts_row("period", html(sys::local_time(facts.first) + " \xE2\x80\x93 " +
                                        sys::local_time(facts.last) + " (" +
                                        sys::duration(facts.last - facts.first) + ")"));
    out += facts_row("written", html(sys::local_time(now) + " by devhost " + MIRVAK_VERSION +
                                     ". Times are local (" + sys::utc_offset(now) + ")."));
    out += facts_row("database", "<code>" + html(r.db_path) + "</code>");
    out += "</table>";
    if (!r.notes.empty()) out += "<h2>Notes</h2><div class=\"notes\">" + html(r.notes) + "</div>";
    return out;
}

std::string page(const PageRequest& r, const PageFacts& facts, const std::vector<Unit>& units,
                 std::size_t units_left_out, const std::string& sections) {
    const double now = static_cast<double>(std::time(nullptr));
    const std::string title = r.title.empty() ? "Site report" : r.title;
    const std::string named = !r.site.empty() ? r.site : r.db_path;
    std::string out =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        "<title>" +
        html(title + " \xC2\xB7 " + named) + "</title><style>" + kPageStyle +
        "</style></head><body>\n" + page_header(r, facts, now);
    if (units.size() > 1) {
        out += "<nav>";
        for (const Unit& u : units)
            out += "<a href=\"#unit-" + std::to_string(u.data_id) + "\">data id " +
                   std::to_string(u.data_id) + "</a>";
        out += "</nav>";
    }
    if (units_left_out > 0)
        out += "<p class=\"note\">The first " + std::to_string(units.size()) + " units; " +
               std::to_string(units_left_out) + (units_left_out == 1 ? " more is" : " more are") +
               " in the database: name them with <code>--data-id</code>.</p>";
    out += "</header>\n" + sections + "</body></html>\n";
    return out;
}

}  // namespace

Page build_page(const PageRequest& request) {
    Page out;
    const std::string db = sys::one_line(request.db_path);
    const Span span{request.since, request.until};
    std::string sections;
    std::vector<Unit> chosen;
    std::size_t units = 0;
    PageFacts facts;
    try {
        Database database(request.db_path);
        if (request.data_ids.empty()) {
            chosen = database.units(kUnitsPerPage, units);
        } else {
            chosen = database.units(request.data_ids);
            if (chosen.empty()) {
                const std::vector<Unit> known = database.units(kUnitsPerPage, units);
                std::string ids;
                for (const Unit& u : known)
                    ids += (ids.empty() ? "" : ", ") + std::to_string(u.data_id);
                if (units > known.size())
                    ids += " and " + std::to_string(units - known.size()) + " more";
                out.status = sys::ExitStatus::Failed;
                out.error = units == 0
                                ? db + " holds no unit yet: nothing to report"
                                : "no unit with that data id in " + db + " (it has " + ids + ")";
                return out;
            }
            units = chosen.size();
        }
        if (chosen.empty()) {
            out.status = sys::ExitStatus::Failed;
            out.error = db + " holds no unit yet: nothing to report";
            return out;
        }
        for (const Unit& u : chosen) {
            HistorySpan hs;
            sections += unit_section(database, u, span, hs, out.bad_times);
            if (hs.any) {
                facts.first = facts.any ? std::min(facts.first, hs.first) : hs.first;
                facts.last = facts.any ? std::max(facts.last, hs.last) : hs.last;
                facts.any = true;
            }
        }
    } catch (const DbError& e) {
        out.status = sys::ExitStatus::BadInput;
        out.error = "cannot read " + db + ": " + sys::one_line(e.what());
        return out;
    }
    if (!facts.any) {
        out.status = sys::ExitStatus::Failed;
        out.error = "no history in " + db + (request.span_given ? " in that span" : "") +
                    ": nothing to report";
        return out;
    }
    out.units = chosen.size();
    out.html = page(request, facts, chosen, units - chosen.size(), sections);
    return out;
}

}  // namespace report

#endif
