// SPDX-License-Identifier: Apache-2.0
// What the report works out from a unit's rounds: the round interval and
// where rounds are missing, identical series, state spells, the summary's
// figures on a small fixture, the value axes by quantity, numbers in their
// shortest form, and the words the page uses for alarms and line errors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "devhost/report/alarm_words.h"
#include "devhost/report/line_words.h"
#include "devhost/report/plot.h"
#include "devhost/report/rounds.h"
#include "devhost/report/text.h"
#include "record/encoding.h"
#include "record/fields.h"
#include "record/mirvak_data.h"

namespace {

using namespace report;

constexpr double kT0 = 1714528800;  // 2024-05-01 02:00:00 UTC

int count(const std::string& s, const std::string& what) {
    int n = 0;
    for (std::size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
}

// A record with named fields set, the rest zero.
struct Record {
    std::vector<unsigned char> bytes = std::vector<unsigned char>(sizeof(mirvak_Data_t), 0);
    Record& f32(const char* name, float v) {
        rec::put_f32_le(bytes.data() + rec::offset_of(name), v);
        return *this;
    }
    Record& u8(const char* name, unsigned v) {
        bytes[std::size_t(rec::offset_of(name))] = uint8_t(v);
        return *this;
    }
    const unsigned char* data() const { return bytes.data(); }
};

TEST(RoundInterval, TheMedianPauseAndTheGapBeyondWhichRoundsAreMissing) {
    struct Case {
        const char* what;
        std::vector<double> pauses;
        double usual;
    } cases[] = {
        {"2 s rounds", {2, 2, 2, 2, 2}, 2},
        {"the round gate's 2 to 3 s", {2, 3, 2, 2, 3, 2, 3}, 2},
        {"a 40 s silence does not move the median", {2, 2, 40, 2, 2}, 2},
        {"5 s rounds", {5, 5, 5, 5.05, 4.95}, 5},
        {"hourly rounds beyond the histogram", {3600, 3600, 3600}, 600},
    };
    for (const Case& c : cases) {
        RoundInterval r;
        double t = kT0;
        r.add(t);
        for (double p : c.pauses) r.add(t += p);
        EXPECT_NEAR(r.usual(), c.usual, 1e-9) << c.what;
        EXPECT_NEAR(r.gap(), 2.5 * c.usual, 1e-9) << c.what;
    }
    RoundInterval one;
    one.add(kT0);
    EXPECT_EQ(one.usual(), 0);
    EXPECT_TRUE(std::isinf(one.gap()));  // a single round breaks nothing
    EXPECT_EQ(rounds_expected(kT0, kT0 + 18, 2), 10u);
    EXPECT_EQ(rounds_expected(kT0, kT0, 2), 1u);
    EXPECT_EQ(rounds_expected(kT0, kT0 + 18, 0), 0u);  // unknown interval
}

TEST(ColumnSeries, BreaksWhereRoundsAreMissing) {
    // 2 s rounds over 10 min on 870 columns, a 40 s silence in the middle:
    // two runs at the data's gap of 5 s; a 4 s pause breaks nothing.
    const TimeAxis axis(kT0, kT0 + 600, kPlotColumns);
    ColumnSeries series(axis, 5);
    for (double t = kT0; t <= kT0 + 600; t += (t >= kT0 + 200 && t < kT0 + 240) ? 40 : 2)
        series.add(t, 53.5);
    const ValueScale scale = ValueScale::cover(53, 54, kPlotHeight);
    EXPECT_EQ(count(series.path(scale), "M"), 2);
    ColumnSeries steady(axis, 5);
    for (double t = kT0; t <= kT0 + 600; t += 4) steady.add(t, 53.5);
    EXPECT_EQ(count(steady.path(scale), "M"), 1);
}

TEST(SameSeries, IdenticalOverTheWindowOrNot) {
    const float kNo = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        std::vector<std::vector<float>> rounds;  // a reading per series
        std::vector<std::size_t> same_as;
    } cases[] = {
        {"six phases alike", {{220, 220, 220}, {0, 0, 0}, {220, 220, 220}}, {0, 0, 0}},
        {"one differs once", {{220, 220, 220}, {220, 221, 220}, {220, 220, 220}}, {0, 1, 0}},
        {"two pairs", {{1, 1, 2, 2}, {3, 3, 4, 4}}, {0, 0, 2, 2}},
        {"a split class regroups", {{1, 1, 1, 1}, {1, 2, 1, 2}, {1, 5, 1, 5}}, {0, 1, 0, 1}},
        {"reported in other rounds", {{5, 5}, {5, kNo}}, {0, 1}},
        {"never reported alike", {{kNo, kNo}}, {0, 0}},
        {"all differ", {{1, 2, 3}, {1, 2, 3}}, {0, 1, 2}},
    };
    for (const Case& c : cases) {
        SameSeries same(c.same_as.size());
        for (const auto& r : c.rounds) same.add(r.data());
        for (std::size_t i = 0; i < c.same_as.size(); ++i)
            EXPECT_EQ(same.same_as(i), c.same_as[i]) << c.what << ", series " << i;
    }
}

TEST(StateSpells, ModuleFaultsAndSwitchesAsSpellsThatMissingRoundsEnd) {
    const TimeAxis axis(kT0, kT0 + 40, kPlotColumns);
    StateSpells spells(axis, 5);
    Record r;
    r.u8("rc.channel_count", 2).u8("ac.airlock_count", 2);
    const auto at = [&](double s) { spells.add(kT0 + s, r.data()); };
    at(0);
    r.u8("rc.rcChannel[1].alarm", 1);  // module 2 faults from 2 s
    at(2);
    r.u8("rc.rcChannel[0].state[0]", 1).u8("ac.airlock[1]", 1);  // module 1 off, switch 2
    at(4);
    at(6);
    at(20);  // rounds missing from 6 s: every spell ends there and starts again
    r.u8("rc.rcChannel[1].alarm", 0);
    r.u8("rc.rcChannel[3].alarm", 1);  // beyond the module count: not a lane
    at(22);
    const std::vector<TimelineLane> lanes = spells.finish();
    ASSERT_EQ(lanes.size(), 3u);
    EXPECT_EQ(lanes[0].label, "module 1");
    EXPECT_EQ(lanes[1].label, "module 2");
    EXPECT_EQ(lanes[2].label, "AC switch 2");
    // module 1 off from 4 s to 6 s, then from 20 s to the last round
    ASSERT_EQ(lanes[0].bars.size(), 2u);
    EXPECT_EQ(lanes[0].bars[0].start, kT0 + 4);
    EXPECT_EQ(lanes[0].bars[0].end, kT0 + 6);
    EXPECT_EQ(lanes[0].bars[1].start, kT0 + 20);
    EXPECT_EQ(lanes[0].bars[1].end, kT0 + 22);
    EXPECT_EQ(lanes[0].bars[0].css_class, "state-off");
    // module 2 faulted from 2 s to 6 s, then 20 s to 22 s
    ASSERT_EQ(lanes[1].bars.size(), 2u);
    EXPECT_EQ(lanes[1].bars[0].start, kT0 + 2);
    EXPECT_EQ(lanes[1].bars[1].end, kT0 + 22);
    EXPECT_EQ(lanes[1].bars[0].css_class, "state-fault");
    EXPECT_NE(lanes[1].bars[0].title.find("module 2: fault"), std::string::npos);
    EXPECT_NE(lanes[2].bars[0].title.find("AC switch 2: reads 0x01"), std::string::npos);

    const uint8_t normal[3] = {0, 0, 0}, odd[3] = {1, 3, 2}, mode[3] = {0, 0, 1};
    EXPECT_EQ(module_state(normal, 0), "");
    EXPECT_EQ(module_state(odd, 0x81), "fault 0x81, off, current limit 0x03, battery test");
    EXPECT_EQ(module_state(mode, 0), "equalise charge");
}

TEST(UnitSummary, FiguresOfASmallRun) {
    // 2 s rounds; the bus 53.5, 46.5, 44.5, 46.5 then a 20 s silence beyond
    // the 5 s gap, then 53.5. Battery 1 reads -10 A over two pauses (a
    // discharge of 2 x 10 A x 2 s), battery 2 is not reported.
    const std::vector<BusThreshold> th = {{"low", "210600320010", 2, 47, true},
                                          {"very low", "210600330010", 1, 45, true},
                                          {"high", "210600340010", 2, 57.5f, false}};
    UnitSummary summary(th, 5);
    struct Round {
        double t;
        float bus, battery;
    } rounds[] = {{0, 53.5f, 5},   {2, 46.5f, -10}, {4, 44.5f, -10},
                  {6, 46.5f, -10}, {26, 53.5f, 0},  {28, 53.5f, 0}};
    for (const Round& r : rounds) {
        Record rec;
        rec.u8("dc.m_count", 1).f32("dc.out_v", r.bus).f32("dc.m_value[0]", r.battery);
        summary.add(kT0 + r.t, rec.data());
    }
    const SummaryFigures& f = summary.figures();
    EXPECT_EQ(f.rounds, 6u);
    EXPECT_EQ(f.first, kT0);
    EXPECT_EQ(f.last, kT0 + 28);
    EXPECT_TRUE(f.bus);
    EXPECT_EQ(f.bus_lo, 44.5f);
    EXPECT_EQ(f.bus_lo_t, kT0 + 4);
    EXPECT_EQ(f.bus_hi, 53.5f);
    EXPECT_EQ(f.bus_hi_t, kT0);
    // Below 47 V: the pauses after 2 s and 4 s (the one after 6 s is a gap).
    ASSERT_EQ(f.beyond.size(), 3u);
    EXPECT_DOUBLE_EQ(f.beyond[0], 4);
    EXPECT_DOUBLE_EQ(f.beyond[1], 2);
    EXPECT_DOUBLE_EQ(f.beyond[2], 0);
    EXPECT_TRUE(f.battery[0]);
    EXPECT_FALSE(f.battery[1]);
    EXPECT_NEAR(f.discharged_ah[0], 2 * 10.0 * 2 / 3600, 1e-12);
    EXPECT_EQ(f.discharged_ah[1], 0);
}

TEST(PlotScale, AxesByQuantity) {
    const TimeAxis axis(kT0, kT0 + 100, kPlotColumns);
    struct Case {
        const char* what;
        std::vector<double> values;
        ValueRange range;
        double lo, hi;  // the scale's bounds at least cover these, and at most
        double lo_max, hi_min;
    } cases[] = {
        // A bus steady within 0.01 V is drawn across at least a volt.
        {"flat bus", {53.50, 53.51}, {1, false, false, 0, 0}, 52.9, 54.1, 53.0, 54.0},
        // Currents from zero, and a tiny one over at least an ampere.
        {"load current", {48, 50}, {1, true, false, 0, 0}, 0, 50, 0, 50},
        {"tiny current", {0.02, 0.03}, {1, true, false, 0, 0}, 0, 1, 0, 1},
        // The frequency within its band, not from zero.
        {"frequency", {49.9, 50.1}, {0, false, true, 45, 65}, 45, 65, 45, 65},
    };
    for (const Case& c : cases) {
        std::vector<ColumnSeries> series;
        series.emplace_back(axis, 5);
        for (std::size_t i = 0; i < c.values.size(); ++i)
            series[0].add(kT0 + double(i), c.values[i]);
        Plot plot{"p", "p", "", {{"line", &series[0]}}, {}, c.range};
        const ValueScale s = plot_scale(plot);
        EXPECT_GE(s.lo, c.lo) << c.what;
        EXPECT_LE(s.lo, c.lo_max) << c.what;
        EXPECT_LE(s.hi, c.hi + (c.hi - c.lo)) << c.what;
        EXPECT_GE(s.hi, c.hi_min) << c.what;
        EXPECT_GE(s.hi - s.lo, c.range.min_span) << c.what;
    }
}

TEST(RenderPlot, IdenticalLinesAreDashedAndNamedInTheLegend) {
    const TimeAxis axis(kT0, kT0 + 100, kPlotColumns);
    std::vector<ColumnSeries> series(3, ColumnSeries(axis, 5));
    for (auto& s : series)
        for (int i = 0; i <= 100; i += 2) s.add(kT0 + i, 220);
    Plot plot{"ac",
              "AC",
              "V",
              {{"phase A", &series[0]}, {"phase B", &series[1], 0}, {"phase C", &series[2], 0}},
              {}};
    const std::string svg = render_plot(plot, axis, time_ticks(axis));
    EXPECT_EQ(count(svg, "<path class=\"series"), 3);
    // The first solid; the others in dashes that take turns over it.
    EXPECT_NE(svg.find("style=\"stroke-dasharray:6 12;stroke-dashoffset:0\""), std::string::npos);
    EXPECT_NE(svg.find("style=\"stroke-dasharray:6 12;stroke-dashoffset:-6\""), std::string::npos);
    EXPECT_EQ(count(svg, "(same as phase A)"), 2);
}

TEST(ShortestNumbers, DecimalsAsTheSingleTheyWerePrintedFrom) {
    EXPECT_EQ(shortest(46.92f), "46.92");
    EXPECT_EQ(shortest(53.5f), "53.5");
    EXPECT_EQ(shortest(220.0f), "220");
    EXPECT_EQ(shortest(NAN), "nan");
    EXPECT_EQ(shortest(-INFINITY), "-inf");
    const std::pair<const char*, const char*> cases[] = {
        {"46.9199982", "46.92"},
        {"53.2000008", "53.2"},
        {"ua1:220.5 ub1:0 uc1:219.899994", "ua1:220.5 ub1:0 uc1:219.9"},  // "ua1" stays
        {"f1:49.9900017 f2:0", "f1:49.99 f2:0"},
        {"-0.100000001", "-0.1"},
        {"1.00000001e-07", "1e-07"},
        {"210600320010 and 4294967295", "210600320010 and 4294967295"},  // whole: as written
        {"nan", "nan"},
        {"v1.2.3 x2.5y", "v1.2.3 x2.5y"},  // parts of words
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(shortest_numbers(in), out) << in;
}

// Each alarm's description as the plug-in writes it, with the unit of its
// readings: volts for the AC inputs and the bus, hertz for the frequency.
TEST(AlarmWords, EnglishNamesAndUnitsByAlarmId) {
    struct Case {
        const char* id;
        const char* english;
        const char* description;
        const char* shown;
    };
    const Case cases[] = {
        {"220600140010", "AC input power cut", "ua1:0 ub1:0 uc1:0 ua2:0 ub2:0 uc2:0",
         "ua1:0\xC2\xA0V ub1:0\xC2\xA0V uc1:0\xC2\xA0V ua2:0\xC2\xA0V ub2:0\xC2\xA0V uc2:0\xC2\xA0V"},
        {"220600120010", "AC input over-voltage", "ua1:280.100006", "ua1:280.1\xC2\xA0V"},
        {"220600160010", "AC input frequency high", "f1:52.5 f2:0", "f1:52.5\xC2\xA0Hz f2:0\xC2\xA0Hz"},
        {"220600170010", "AC input frequency low", "f1:47.9900017", "f1:47.99\xC2\xA0Hz"},
        {"210600320010", "DC bus voltage low", "46.9199982", "46.92\xC2\xA0V"},
        {"210600330010", "DC bus voltage very low", "-nan", "-nan"},  // no reading, no unit
        {"210600340010", "DC bus voltage high", "57.6", "57.6\xC2\xA0V"},
        {"419415001", "Input power supply interrupted", "输入电源中断告警", "输入电源中断告警"},
        {"999", "", "12.5", "12.5"},  // an alarm of another plug-in: no unit guessed
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(alarm_english(c.id), c.english) << c.id;
        EXPECT_EQ(description_text(c.id, c.description), c.shown) << c.id;
    }
}

// The frame layer's reasons in plain words, the reason itself kept as the
// detail; a reason the report does not know is shown as it is.
TEST(LineWords, ReasonsInPlainWords) {
    const std::pair<const char*, const char*> cases[] = {
        {"unit returned RTN 0x06 (invalid data) to command 42/42",
         "the unit refused the command (invalid data) when asked for the DC distribution's "
         "readings"},
        {"unit returned RTN 0x04 (CID2 invalid) to command 40/44",
         "the unit does not know the command when asked for the AC distribution's alarm states"},
        {"unit returned RTN 0x90 (defined by the unit's maker) to command 41/43",
         "the unit refused the command with an error of its maker's when asked for the "
         "rectifiers' switch states"},
        {"unit returned RTN 0x06 (invalid data) to command 47/99",
         "the unit refused the command (invalid data) when asked for command 47/99"},
        {"response time-out, command 41/41",
         "the unit did not answer in time when asked for the rectifiers' readings"},
        {"bad frame: CHKSUM mismatch", "a reply came damaged (its checksum was wrong)"},
        {"bad frame: LCHKSUM mismatch", "a reply came damaged (its length check was wrong)"},
        {"bad frame: frame cut short by a new SOI with no command outstanding",
         "a damaged frame came while nothing was asked (another frame began before it ended)"},
        {"reply VER 0x20, expected 0x21", "the unit answered in another protocol version"},
        {"command 42/42 not sent: port closed",
         "a command could not be sent (the serial port failed)"},
        {"frame from ADR 0x03 (CID1 0x42) while ADR 0x01 is polled; ignored",
         "another unit's frame came while this unit was asked (ignored)"},
    };
    for (const auto& [reason, plain] : cases) {
        const LineWords w = line_words(reason);
        EXPECT_EQ(w.plain, plain) << reason;
        EXPECT_EQ(w.detail, reason);
    }
    for (const char* kept : {"time-out", "bad frame: something new", "<reason>", ""}) {
        const LineWords w = line_words(kept);
        EXPECT_EQ(w.plain, kept);
        EXPECT_EQ(w.detail, "");
    }
}

}  // namespace
