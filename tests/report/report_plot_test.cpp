// SPDX-License-Identifier: Apache-2.0
// The report's pure parts: downsampling to min/max per pixel column, time
// ticks in local time, value scales, HTML escaping and --since/--until
// times. Local time is pinned with POSIX TZ rules (no zoneinfo needed).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <regex>

#include "devhost/report/plot.h"
#include "devhost/report/text.h"
#include "sys/parse.h"
#include "sys/time_text.h"

namespace {

using namespace report;

// Sets TZ for one test and puts the old one back.
class LocalZone {
public:
    explicit LocalZone(const char* tz) {
        // The value is copied because the pointer from getenv may go stale once setenv changes TZ.
        // The comma keeps both assignments under the one `if`.
        if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    // Zones nest: destructors run in reverse order, so an inner LocalZone hands back the outer
    // one's TZ at the end of its block. The tzset call is needed for the C library to take up the
    // restored value.
    ~LocalZone() {
        if (had_)
            ::setenv("TZ", old_.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::string old_;
    // Tells an unset TZ from one set to an empty text; the two mean different zones and are
    // restored differently.
    bool had_ = false;
};

// POSIX counts offsets westwards, so "-8" is eight hours ahead of UTC.
const char kShanghai[] = "CST-8";
// Summer time runs from the last Sunday of March (at 02:00, the default) to the last Sunday of
// October at 03:00.
const char kBerlin[] = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr double kT0 = 1714528800;  // 2024-05-01 02:00:00 UTC, 10:00 in Shanghai

int count(const std::string& s, const std::string& what) {
    int n = 0;
    // The search moves on by one character, so overlapping matches would count too; the texts
    // looked for here cannot overlap themselves.
    for (std::size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
}

// --------------------------------------------------------- downsampling

TEST(ColumnSeries, PathKeepsEachColumnsExtremesInTheirOrder) {
    struct Sample {
        double t, v;
    };
    // Traced for the first case: 20, 10 and 60 all fall in column 0. Only the minimum 10 (y 90)
    // and the maximum 60 (y 40) are kept, in the order they came, giving "M0,90L0,40". A run with
    // a single point gets "h0", a line of no length. In the non-finite case 0.5 s and 3.5 s are
    // exactly 3 s apart, which is not over the gap, so the line goes on.
    struct Case {
        const char* name;
        std::vector<Sample> samples;
        const char* path;  // scale 0..100 over 100 px: y = 100 - v
    };
    // 10 columns over 10 s: a column per second; gaps over 3 s break.
    const Case cases[] = {
        {"min before max in one column", {{0.1, 20}, {0.5, 10}, {0.9, 60}}, "M0,90L0,40"},
        {"max before min", {{0.1, 60}, {0.5, 10}}, "M0,40L0,90"},
        {"level run merged to its ends",
         {{0.5, 50}, {1.5, 50}, {2.5, 50}, {3.5, 50}, {4.5, 70}},
         "M0,50L3,50 4,30"},
        {"empty columns are bridged", {{0.5, 10}, {2.5, 30}}, "M0,90L2,70"},
        {"a pause longer than the gap starts a run",
         {{0.5, 10}, {1.5, 10}, {8.5, 30}},
         "M0,90L1,90M8,70h0"},
        {"non-finite readings left out",
         {{0.5, 10}, {1.5, NAN}, {2.5, INFINITY}, {3.5, 20}},
         "M0,90L3,80"},
        {"times outside the span are clamped", {{-5, 10}, {50, 20}}, "M0,90h0M9,80h0"},
        {"a lone sample is a dot", {{4.2, 25}}, "M4,75h0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One column a second, so a sample's column is its time rounded down, and times of 10 s or
        // more land in the last column, 9.
        const TimeAxis axis(0, 10, 10);
        ColumnSeries s(axis, 3);
        for (const Sample& x : c.samples) s.add(x.t, x.v);
        ValueScale scale;
        // With 0..100 over 100 pixels the expected y can be read off a sample by hand: 25 is drawn
        // at 75.
        scale.lo = 0, scale.hi = 100, scale.height = 100;
        EXPECT_EQ(s.path(scale), c.path);
    }
}

TEST(ColumnSeries, AWeekOfRoundsStaysWithinTwoPointsAColumn) {
    const double week = 7 * 86400;
    const TimeAxis axis(kT0, kT0 + week, kPlotColumns);
    // The gap is at least two columns wide, so a column's width of time between points cannot
    // break the line; readings 2 s apart are far below the 60 s floor.
    ColumnSeries s(axis, std::max(60.0, 2 * axis.seconds_per_column()));
    // The sine has a period of about 44 s, some 22 samples, so over a week the samples come within
    // 0.01 of both extremes, 47 and 53.
    for (double t = kT0; t <= kT0 + week; t += 2) s.add(t, 50 + std::sin(t / 7) * 3);
    // 604800 s at one sample every 2 s is 302400, plus one because the loop includes the end of
    // the span.
    EXPECT_EQ(s.samples(), std::size_t(week / 2) + 1);
    EXPECT_NEAR(s.min(), 47, 0.01);
    EXPECT_NEAR(s.max(), 53, 0.01);
    const std::string path = s.path(ValueScale::cover(s.min(), s.max(), kPlotHeight));
    // One "M" means one unbroken run. Each point has one comma, so the comma count bounds the
    // points at a minimum and a maximum per column.
    EXPECT_EQ(count(path, "M"), 1);
    EXPECT_LE(count(path, ","), 2 * kPlotColumns);
    // Bounds the text as well: ten characters a point on average.
    EXPECT_LE(path.size(), std::size_t(2 * kPlotColumns * 10));
}

// ------------------------------------------------------------- time axis

TEST(TimeTicks, StepFollowsTheSpanAndSitsOnWholeLocalUnits) {
    LocalZone zone(kShanghai);
    struct Case {
        double from, span;
        const char* first_label;
        const char* first_date;
        double step;
    };
    // The first tick is the first whole local step at or after the start. From 10:00:07 over 600 s
    // the step is 120 s, so it is 10:02. From 10:00 on 1 May over a week the step is a day, so it
    // is midnight of 2 May. At steps of a day or more the label turns into month and day, and the
    // date line holds just the year.
    const Case cases[] = {
        {kT0 + 3, 30, "10:00:05", "2024-05-01", 5},
        {kT0 + 7, 600, "10:02", "2024-05-01", 120},
        {kT0 + 100, 3600, "10:10", "2024-05-01", 600},
        {kT0, 86400, "12:00", "2024-05-01", 6 * 3600},
        {kT0, 7 * 86400, "05-02", "2024", 86400},
        {kT0, 30 * 86400, "05-02", "2024", 7 * 86400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.span);
        const auto ticks = time_ticks(TimeAxis(c.from, c.from + c.span, kPlotColumns));
        // Fatal if it fails, because ticks[0] and ticks[1] are read below.
        ASSERT_GE(ticks.size(), 2u);
        EXPECT_LE(ticks.size(), 8u);
        EXPECT_EQ(ticks[0].label, c.first_label);
        EXPECT_EQ(ticks[0].date, c.first_date);
        EXPECT_GE(ticks[0].t, c.from);
        EXPECT_DOUBLE_EQ(ticks[1].t - ticks[0].t, c.step);
        EXPECT_LE(ticks.back().t, c.from + c.span);
    }
}

TEST(TimeTicks, DateAppearsWhereTheDayChanges) {
    LocalZone zone(kShanghai);
    // 20:00 to 04:00 local: a tick every 2 h, the date again at midnight.
    const double from = kT0 + 10 * 3600;
    const auto ticks = time_ticks(TimeAxis(from, from + 8 * 3600, kPlotColumns));
    // Both ends of the span fall on a tick, hence five. Fatal on a mismatch, since the loop
    // indexes the five-element arrays by tick number.
    ASSERT_EQ(ticks.size(), 5u);
    const char* labels[] = {"20:00", "22:00", "00:00", "02:00", "04:00"};
    const char* dates[] = {"2024-05-01", "", "2024-05-02", "", ""};
    for (std::size_t i = 0; i < ticks.size(); ++i) {
        EXPECT_EQ(ticks[i].label, labels[i]);
        EXPECT_EQ(ticks[i].date, dates[i]);
    }
}

TEST(TimeTicks, WholeHoursAndMidnightsAcrossDaylightSavingChanges) {
    LocalZone zone(kBerlin);
    // The day of the change lasts 23 hours. Stepping by a fixed 86400 s from its midnight would
    // land on 01:00 the next day, so ticks must be found in local time.
    const double spring = 1711846800;  // 2024-03-31 01:00 UTC, clocks go 02:00 -> 03:00
    for (const auto& axis : {TimeAxis(spring - 4 * 3600, spring + 4 * 3600, kPlotColumns),
                             TimeAxis(spring - 3 * 86400, spring + 3 * 86400, kPlotColumns)}) {
        const auto ticks = time_ticks(axis);
        // Keeps the loop below from passing on an empty or nearly empty list.
        ASSERT_GE(ticks.size(), 3u);
        for (const TimeTick& t : ticks) {
            const std::string clock = sys::local_clock(t.t, true);
            EXPECT_TRUE(std::regex_match(clock, std::regex("[0-9]{2}:00:00"))) << clock;
            // Just the six-day axis is longer than a day, and its ticks must be midnights; the
            // eight-hour axis needs whole hours only.
            if (axis.t1 - axis.t0 > 86400) {
                EXPECT_EQ(clock, "00:00:00");
            }
        }
    }
}

// ------------------------------------------------------------- timeline

TEST(Timeline, ABarPerOccurrenceUntilALaneWouldSwell) {
    const TimeAxis axis(0, 870, 870);  // a pixel a second
    struct Case {
        const char* name;
        std::vector<TimelineBar> bars;
        // `rects` counts every bar, open ones included; `open` counts the open ones alone.
        int rects, open;
        const char* first_rect;  // x and width of the first bar
    };
    std::vector<TimelineBar> flapping;  // 1 s on, 1 s off, far beyond the cap
    // The last bar starts at 858 s and ends at 859 s. The pauses are one pixel wide, so once the
    // lane is over its cap the bars join into a single one from 0 to 859, the width expected
    // below.
    for (int i = 0; i < 430; ++i) flapping.push_back({2.0 * i, 2.0 * i + 1, false, "x"});
    const Case cases[] = {
        {"closed and open",
         {{100, 200, false, "a"}, {500, 870, true, "b"}},
         2,
         1,
         "x=\"100\" y=\"16\" width=\"100\""},
        {"clipped to the span", {{-50, 20, false, "a"}}, 1, 0, "x=\"0\" y=\"16\" width=\"20\""},
        {"a short one keeps a pixel",
         {{869.8, 869.9, false, "a"}},
         1,
         0,
         "x=\"869\" y=\"16\" width=\"1\""},
        {"flapping bars within a pixel joined", flapping, 1, 0, "x=\"0\" y=\"16\" width=\"859\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string svg =
            render_timeline({{"A & B", "level-1", c.bars}}, axis, time_ticks(axis));
        // The text searched for stops before the closing quote of the class, so it matches both
        // "alarm-bar" and "alarm-bar open".
        EXPECT_EQ(count(svg, "<rect class=\"alarm-bar"), c.rects);
        EXPECT_EQ(count(svg, "<rect class=\"alarm-bar open\""), c.open);
        EXPECT_NE(svg.find(c.first_rect), std::string::npos) << svg.substr(0, 2000);
        // Lane names go through HTML escaping on their way into the SVG.
        EXPECT_NE(svg.find(">A &amp; B</text>"), std::string::npos);
    }
}

// Occurrences streamed into a lane one at a time: the lane holds a bounded
// number of bars however many there are, and draws as a lane given them
// all at once.
TEST(Timeline, AStreamedLaneStaysBoundedAndDrawsTheSame) {
    const TimeAxis axis(0, 870000, 870);  // 1000 s a pixel
    struct Case {
        const char* name;
        long occurrences;
        double every;  // seconds from one start to the next
        std::size_t max_bars;
    };
    // Start distances in pixels are `every` / 1000: 2.9, 0.004, 1.5 and 2. The spread-out starts
    // run to 150 million seconds on an axis of 870000, so its bars are bounded by the 870 columns
    // and not by the number of occurrences.
    const Case cases[] = {
        {"under the cap", 300, 2900, 300},
        {"flapping", 200000, 4, 1},             // all within a pixel of each other
        {"spread out", 100000, 1500, 870},      // 1.5 pixels apart, most past the axis
        {"every other pixel", 435, 2000, 435},  // beyond the cap, none joined
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TimelineLane streamed{"alarm", "level-2", {}};
        TimelineLane whole{"alarm", "level-2", {}};
        // The largest size seen after any add_bar, so a lane that grows and is cut down only at
        // the end would fail.
        std::size_t most = 0;
        for (long i = 0; i < c.occurrences; ++i) {
            const TimelineBar bar{i * c.every, i * c.every + 1, false, "t"};
            add_bar(streamed, bar, axis);
            most = std::max(most, streamed.bars.size());
            // The unjoined copy is kept for the short cases alone; the long ones would need up to
            // 200000 bars.
            if (c.occurrences <= 1000) whole.bars.push_back(bar);
        }
        // A lane may go one bar over the cap before its bars are joined, and stays larger only
        // where the bars lie too far apart to join.
        EXPECT_LE(most, std::max(kBarsPerLane + 1, c.max_bars));
        EXPECT_LE(streamed.bars.size(), c.max_bars);
        std::size_t drawn = 0;
        // Joining adds up the occurrences of the bars it merges, so the sum must equal what was
        // fed in, those past the end of the axis included.
        for (const TimelineBar& b : streamed.bars) drawn += b.occurrences;
        EXPECT_EQ(drawn, std::size_t(c.occurrences));
        const std::string svg = render_timeline({streamed}, axis, time_ticks(axis));
        // One rectangle per stored bar: rendering joins nothing further in a lane that add_bar has
        // already reduced.
        EXPECT_EQ(std::size_t(count(svg, "<rect class=\"alarm-bar")), streamed.bars.size());
        if (c.occurrences <= 1000) {
            EXPECT_EQ(svg, render_timeline({whole}, axis, time_ticks(axis)));
        }
    }
}

// ------------------------------------------------------------ value axis

TEST(ValueScale, RoundBoundsAndLabels) {
    struct Case {
        double lo, hi;
        double want_lo, want_hi, step;
        const char* lo_label;
    };
    // Bounds are widened outwards to multiples of the step. The flat 53.5 first becomes
    // 50.825..56.175, then 50..58 at a step of 2. Labels carry no trailing zeros: 49.9 stays
    // "49.9" at a step of 0.05.
    const Case cases[] = {
        {46.1, 53.6, 46, 54, 2, "46"},  // the DC bus through a sag
        {45, 57.5, 45, 60, 5, "45"},    // with its thresholds
        {49.93, 50.04, 49.9, 50.05, 0.05, "49.9"},
        {53.5, 53.5, 50, 58, 2, "50"},   // flat: widened by 5 % each side
        {0, 0, -1, 1, 0.5, "-1"},        // flat at zero
        {-15.2, 1.6, -20, 5, 5, "-20"},  // battery discharge and charge
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lo);
        const ValueScale s = ValueScale::cover(c.lo, c.hi, 100);
        EXPECT_NEAR(s.lo, c.want_lo, 1e-9);
        EXPECT_NEAR(s.hi, c.want_hi, 1e-9);
        EXPECT_NEAR(s.step, c.step, 1e-9);
        // SVG's y grows downwards, so the low bound sits at the full height and the high bound at
        // 0.
        EXPECT_NEAR(s.y(s.lo), 100, 1e-9);
        EXPECT_NEAR(s.y(s.hi), 0, 1e-9);
        // Rounded, not cut off: (50.05 - 49.9) / 0.05 may come out just under 3 in floating point.
        // One more for the tick at the lower end.
        EXPECT_EQ(s.ticks().size(),
                  std::size_t(std::llround((c.want_hi - c.want_lo) / c.step)) + 1);
        EXPECT_EQ(s.label(s.lo), c.lo_label);
    }
    // Thresholds at the ends of a double: a finite scale, numbers in the SVG.
    const ValueScale wide = ValueScale::cover(-1.7e308, 1.7e308, 100);
    // The plain difference of these bounds, 3.4e308, overflows a double to infinity, so the scale
    // has to be worked out without it.
    EXPECT_TRUE(std::isfinite(wide.lo) && std::isfinite(wide.hi) && wide.step > 0);
    EXPECT_TRUE(std::isfinite(wide.y(1.7e308)));
    // "nan" and "inf" both contain an "n", so a label with neither letter is a number.
    for (double v : wide.ticks()) EXPECT_EQ(wide.label(v).find_first_of("ni"), std::string::npos);
    EXPECT_EQ(number(NAN, 1), "0");
    EXPECT_EQ(number(-HUGE_VAL, 1), "0");
}

// ------------------------------------------------------------ HTML text

TEST(HtmlText, EscapesMarkupAndKeepsThePageValidUtf8) {
    struct Case {
        const char* name;
        // std::string, not a pointer, because some inputs hold a NUL and need an explicit length.
        std::string in, out;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    // The count of U+FFFD follows where decoding stops. In "\xED\xA0\x80" the second byte cannot
    // follow the first, so each byte is replaced on its own: three. "\xE7\x9B" is a proper start
    // of a character, so it gives one. C2 85 is a complete character that is not allowed, also
    // one. "a\x80" is split from "b" because the hex escape would take in the "b" as a digit.
    const Case cases[] = {
        {"markup", "<b a='1'>&\"x\"</b>", "&lt;b a=&#39;1&#39;&gt;&amp;&quot;x&quot;&lt;/b&gt;"},
        {"Chinese name as it is", "48V直流系统直流总电压过低告警", "48V直流系统直流总电压过低告警"},
        {"four-byte character", "\xF0\x9F\x94\x8B", "\xF0\x9F\x94\x8B"},
        {"stray continuation byte",
         "a\x80"
         "b",
         "a" + fffd + "b"},
        {"overlong slash", "\xC0\xAF", fffd + fffd},
        {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        // One U+FFFD for the maximal part of a sequence, as a browser decodes it.
        {"cut short at the end", "ok\xE7\x9B", "ok" + fffd},
        {"cut short by a letter", "\xF0\x9F\x94z", fffd + "z"},
        {"controls but tab and newline", std::string("a\x01\tb\nc\x7F\r", 8),
         "a" + fffd + "\tb\nc" + fffd + fffd},
        {"NUL", std::string("a\0b", 3), "a" + fffd + "b"},
        {"C1 control and non-character", "\xC2\x85\xEF\xBF\xBE", fffd + fffd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(html(c.in), c.out);
    }
}

TEST(ReportTime, SinceAndUntilForms) {
    LocalZone zone(kShanghai);
    struct Case {
        const char* text;
        bool ok;
        double t;
    };
    // Dates are read as local time: midnight of 1 May in Shanghai is ten hours before kT0. Numbers
    // are plain decimals, so "1e9" is refused although strtod would take it, and 29 February
    // passes in leap years only.
    const Case cases[] = {
        {"1714528800", true, kT0},
        {"1714528800.5", true, kT0 + 0.5},
        {"2024-05-01", true, kT0 - 10 * 3600},  // local midnight
        {"2024-05-01 10:00", true, kT0},
        {"2024-05-01T10:00:07", true, kT0 + 7},
        {"2024-02-29 00:00", true, 1709136000},
        {"2023-02-29", false, 0},
        {"2024-05-01 24:00", false, 0},
        {"2024-05-01 10:60", false, 0},
        {"2024-05-01 10", false, 0},
        {"2024-05-01x10:00", false, 0},
        {"2024-5-1", false, 0},
        {"yesterday", false, 0},
        {"", false, 0},
        {"1e9", false, 0},
        {"1.2.3", false, 0},
        // Only times the formatter can show: years 0001 to 9999.
        {"-86400", true, -86400},
        {"253402214399", true, 253402214399},
        {"253402214400", false, 0},
        {"1000000000000000000000000000000000000", false, 0},
        {"0000-01-01", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        double t = -1;
        EXPECT_EQ(sys::parse_time(c.text, t), c.ok);
        // The parsed value is checked on success only; the test asks nothing of `t` after a
        // refusal.
        if (c.ok) {
            EXPECT_DOUBLE_EQ(t, c.t);
        }
    }
}

TEST(ReportTime, LocalTimesAndDurations) {
    LocalZone zone(kShanghai);
    EXPECT_EQ(sys::local_time(kT0 + 0.9), "2024-05-01 10:00:00");
    EXPECT_EQ(sys::utc_offset(kT0), "UTC+08:00");
    {
        // 1 May is in daylight saving time there, so the offset is four hours and not the five of
        // the rule's first part.
        LocalZone west("EST5EDT,M3.2.0,M11.1.0");
        EXPECT_EQ(sys::utc_offset(kT0), "UTC-04:00");
    }
    // At most two units are shown and the rest is dropped: 2 days, 4 hours and 5 seconds reads "2
    // d 4 h". Negative lengths read as zero.
    const std::pair<double, const char*> durations[] = {{0, "0 s"},
                                                        {59.4, "59 s"},
                                                        {61, "1 min 1 s"},
                                                        {3 * 3600 + 20 * 60, "3 h 20 min"},
                                                        {2 * 86400 + 4 * 3600 + 5, "2 d 4 h"},
                                                        {-3, "0 s"},
                                                        {1e36, sys::kOutOfRange},
                                                        {NAN, sys::kOutOfRange}};
    for (const auto& d : durations) EXPECT_EQ(sys::duration(d.first), d.second);
}

// The one formatter of times: whatever a database holds, a bounded text or
// the marker, the same for export's Unix seconds and the page's local time.
TEST(ReportTime, OutOfRangeTimesAreMarkedNeverPrinted) {
    LocalZone zone(kShanghai);
    const bool wide = sizeof(std::time_t) > 4;  // a 32-bit time_t ends in 2038
    struct Case {
        double t;
        const char* unix_text;  // nullptr: out of range
        const char* local;      // for a 64-bit time_t
    };
    // Local time rounds down, not towards zero: -1.5 s is shown as second -2, 07:59:58. The two
    // limits lie a day inside years 1 and 9999, so a zone's offset cannot carry a shown time out
    // of them.
    const Case cases[] = {
        {kT0 + 0.25, "1714528800.250", "2024-05-01 10:00:00"},
        {0, "0.000", "1970-01-01 08:00:00"},
        {-1.5, "-1.500", "1970-01-01 07:59:58"},
        {-2208988800, "-2208988800.000", "1900-01-01 08:00:00"},
        {sys::kEarliestTime, "-62135510400.000", "0001-01-02 08:00:00"},
        {sys::kLatestTime, "253402214399.000", "9999-12-31 07:59:59"},
        {sys::kEarliestTime - 1, nullptr, nullptr},
        {sys::kLatestTime + 1, nullptr, nullptr},
        {1e36, nullptr, nullptr},
        {-1e36, nullptr, nullptr},
        {HUGE_VAL, nullptr, nullptr},
        {-HUGE_VAL, nullptr, nullptr},
        {NAN, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        char text[sys::kUnixTimeTextSize];
        const std::size_t n = sys::unix_time_text(c.t, text);
        EXPECT_EQ(sys::printable_time(c.t), c.unix_text != nullptr);
        // A length of 0 means out of range; the buffer is then not read.
        EXPECT_EQ(n > 0 ? std::string(text, n) : "(none)", c.unix_text ? c.unix_text : "(none)");
        // With a 32-bit time_t the early and late cases lose their local text while their Unix
        // text stays, since that one does not depend on time_t.
        const bool local = c.local && (wide || std::fabs(c.t) < 2147483647.0);
        EXPECT_EQ(sys::local_time(c.t), local ? c.local : sys::kOutOfRange);
        EXPECT_EQ(sys::local_date(c.t),
                  local ? std::string(c.local).substr(0, 10) : sys::kOutOfRange);
        EXPECT_EQ(sys::local_clock(c.t, false),
                  local ? std::string(c.local).substr(11, 5) : sys::kOutOfRange);
        if (!local) {
            EXPECT_EQ(sys::utc_offset_seconds(c.t), 0);
        }
    }
    // Ticks over a span at the end of what can be shown stay few and sane;
    // an axis given times beyond it is brought within.
    const TimeAxis axis(sys::kLatestTime - 90 * 86400.0, sys::kLatestTime, 870);
    for (const TimeTick& tick : time_ticks(axis)) {
        EXPECT_LE(tick.t, sys::kLatestTime);
        // Over 90 days the labels are month and day, five characters; where time_t is too narrow
        // the marker takes their place.
        EXPECT_EQ(tick.label.size(), wide ? 5u : std::string(sys::kOutOfRange).size())
            << tick.label;
    }
    // NAN is a float, so without the cast its pair would have another type than the rest and the
    // list would not compile.
    for (const auto& [from, to] : {std::pair{-HUGE_VAL, HUGE_VAL}, std::pair{double(NAN), 1e300},
                                   std::pair{kT0, HUGE_VAL}}) {
        const TimeAxis far(from, to, 870);
        // Comparisons with NaN are false, so these two checks also fail if a NaN bound gets
        // through.
        EXPECT_GE(far.t0, sys::kEarliestTime);
        EXPECT_LE(far.t1, sys::kLatestTime);
        EXPECT_LE(time_ticks(far).size(), 8u);
    }
}

}  // namespace
