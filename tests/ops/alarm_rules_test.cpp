// SPDX-License-Identifier: Apache-2.0
// Alarm rules: what each mode reports to the host, argument by argument, and
// where each condition turns.
#include <gmock/gmock.h>

#include <map>
#include <string>
#include <vector>

#include "devhost/framework/host_side.h"
#include "ops_support.h"

namespace {

using namespace ops_test;
using testing::ElementsAre;
using testing::IsEmpty;

// Mode 2 with every rule switched on at a distinct level, the thresholds of
// the frequency and DC rules given.
void mode2(MirvakProbe& d) {
    d.b_mode_ = 2;
    const char* ids[] = {kOverV, kUnderV, kPowerCut, kOverF, kUnderF, kDcLow, kDcVeryLow, kDcHigh};
    // Levels 1 to 8 follow the order of ids, which is also the order in which the rules report, so
    // a report's level tells which rule made it. ModeTwoReportsInOrderWithAllArguments relies on
    // this, so keep the two orders the same.
    for (int i = 0; i < 8; ++i) d.threshold_levels_[ids[i]] = i + 1;
    // The over-voltage, under-voltage and power-cut rules get a level but no value here: their
    // cases turn at 280.0 and 150.0 without one. The low limit lies above the very low one, so
    // 46.0 raises only the first and 44.5 raises both.
    d.threshold_values_[kOverF] = 55.0f;
    d.threshold_values_[kUnderF] = 45.0f;
    d.threshold_values_[kDcLow] = 47.0f;
    d.threshold_values_[kDcVeryLow] = 45.0f;
    d.threshold_values_[kDcHigh] = 57.0f;
}

TEST(AlarmRules, OnlyModesOneAndTwoReport) {
    for (int mode : {0, 3, 4, -1, 100}) {
        SCOPED_TRACE(mode);
        Bench b;
        mode2(b.dev);
        // mode2() sets b_mode_ to 2, so the mode under test must be written after it. All rules
        // stay switched on, which leaves the mode as the only reason for silence.
        b.dev.b_mode_ = mode;
        EXPECT_THAT(run_rules(b), IsEmpty());
    }
    // Nothing sets b_mode_ on this bench, because a new one starts in mode 1.
    Bench b;
    b.dev.has_ac_ = false;  // mode 1 has only the AC rule
    EXPECT_THAT(run_rules(b), IsEmpty());
}

TEST(AlarmRules, ModeOneReport) {
    Bench b;
    // The count byte says how many phase groups are announced. With 0 no group could supply, and
    // the alarm would be active in spite of 230 V on every phase.
    b.dev.bytes()[kChannelCount] = 1;
    set_phases(b.dev, all_phases(230.0f));
    const auto reports = run_rules(b);
    ASSERT_EQ(reports.size(), 1u);
    const AlarmReport& r = reports[0];
    EXPECT_EQ(r.level, 1);
    EXPECT_EQ(r.key, "PowerOff");
    EXPECT_EQ(r.id, "419415001");
    EXPECT_EQ(r.description, "输入电源中断告警");
    EXPECT_EQ(r.name, "输入电源中断告警");
    // A rule whose condition does not hold still reports, with active false; the host needs that
    // report to see an alarm end.
    EXPECT_FALSE(r.active);
    // Mode 1 reports kind 100 and has a key that differs from its id, whereas mode 2 reports kind
    // 1 and uses the rule's id for both.
    EXPECT_EQ(r.kind, 100);
    // The device passes no threshold maps in mode 1.
    EXPECT_THAT(b.dev.threshold_levels_, IsEmpty());
}

// The alarm is off as soon as one announced group has all its monitored phases above 120.0. With
// two groups announced, 230/230/120 fails in group 0 but 121/121/121 passes in group 1, so active
// is false; if one phase of group 1 drops to 0, neither passes and active is true.
struct ModeOneCase {
    const char* name;
    int channel_count;
    bool a, b, c;  // phase settings
    Phases phases;
    float beyond;  // written where a third group would lie (rc.common on)
    bool active;
};

// Two edges follow from that rule. With no phase monitored, an announced group passes without any
// reading, so zeros everywhere raise nothing. With no group announced there is nothing to pass, so
// 230 V everywhere still leaves the alarm active.
const ModeOneCase kModeOne[] = {
    {"no groups announced", 0, true, true, true, all_phases(230.0f), 0.0f, true},
    {"group 0 supplied", 1, true, true, true, all_phases(230.0f), 0.0f, false},
    {"120.0 is not above 120.0", 1, true, true, true, {{230.0f, 230.0f, 120.0f, 230.0f, 230.0f, 230.0f}}, 0.0f, true},
    {"group 1 supplies", 2, true, true, true, {{230.0f, 230.0f, 120.0f, 121.0f, 121.0f, 121.0f}}, 0.0f, false},
    {"group 1 short of one phase", 2, true, true, true, {{230.0f, 230.0f, 120.0f, 121.0f, 0.0f, 121.0f}}, 0.0f, true},
    {"group 1 not announced", 1, true, true, true, {{0.0f, 0.0f, 0.0f, 230.0f, 230.0f, 230.0f}}, 0.0f, true},
    {"only two groups are read", 3, true, true, true, all_phases(0.0f), 230.0f, true},
    {"no phase monitored", 1, false, false, false, all_phases(0.0f), 0.0f, false},
    {"unmonitored phase ignored", 1, false, true, true, {{0.0f, 230.0f, 230.0f, 0.0f, 0.0f, 0.0f}}, 0.0f, false},
    {"single phase a", 1, true, false, false, {{121.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}}, 0.0f, false},
    {"NaN is not above", 1, true, true, true, {{kNaN, 230.0f, 230.0f, 0.0f, 0.0f, 0.0f}}, 0.0f, true},
};

TEST(AlarmRules, ModeOnePowerOff) {
    for (const ModeOneCase& c : kModeOne) {
        SCOPED_TRACE(c.name);
        Bench b;
        b.dev.has_a_ = c.a;
        b.dev.has_b_ = c.b;
        b.dev.has_c_ = c.c;
        b.dev.bytes()[kChannelCount] = static_cast<unsigned char>(c.channel_count);
        set_phases(b.dev, c.phases);
        // This fills offsets 85, 89, 93 and 97 with the same value. In the case that announces
        // three groups, 230 V here would clear the alarm if the device read beyond the second
        // group.
        for (int off = 85; off < 85 + 16; off += 4) rec::put_f32_le(b.dev.bytes() + off, c.beyond);
        const auto reports = run_rules(b);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].active, c.active);
    }
}

TEST(AlarmRules, ModeTwoReportsInOrderWithAllArguments) {
    Bench b;
    mode2(b.dev);
    b.dev.bytes()[kChannelCount] = 0;  // mode 2 reads both groups regardless
    // Group 0 lies within the limits and group 1 is all zero, which counts as absent and not as
    // low, so every rule should report inactive.
    set_phases(b.dev, {{220.5f, 221.0f, 219.87f, 0.0f, 0.0f, 0.0f}});
    set_freqs(b.dev, 50.0f, 0.0f);
    set_out_v(b.dev, 53.5f);

    const std::string volts = "ua1:220.5 ub1:221 uc1:219.87 ua2:0 ub2:0 uc2:0";
    struct Want {
        int level;
        const char* id;
        std::string description;
        const char* name;
        bool active;
    };
    const Want want[] = {
        {1, kOverV, volts, "001#48V直流系统交流输入电压过高告警", false},
        {2, kUnderV, volts, "001#48V直流系统交流输入电压过低告警", false},
        {3, kPowerCut, volts, "001#48V直流系统交流输入停电告警", false},
        {4, kOverF, "f1:50 f2:0", "001#48V直流系统交流输入频率过高告警", false},
        {5, kUnderF, "f1:50 f2:0", "001#48V直流系统交流输入频率过低告警", false},
        {6, kDcLow, "53.5", "48V直流系统直流总电压过低告警", false},
        {7, kDcVeryLow, "53.5", "48V直流系统直流总电压超低告警", false},
        {8, kDcHigh, "53.5", "直流总电压过高告警", false},
    };
    const auto reports = run_rules(b);
    // ASSERT, because the loop below indexes eight reports and must not run with fewer. All eight
    // are expected although no condition holds.
    ASSERT_EQ(reports.size(), 8u);
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(want[i].id);
        EXPECT_EQ(reports[i].level, want[i].level);
        EXPECT_EQ(reports[i].key, want[i].id);
        EXPECT_EQ(reports[i].id, want[i].id);
        EXPECT_EQ(reports[i].description, want[i].description);
        EXPECT_EQ(reports[i].name, want[i].name);
        EXPECT_EQ(reports[i].active, want[i].active);
        EXPECT_EQ(reports[i].kind, 1);
    }
}

struct VoltageCase {
    const char* name;
    Phases phases;
    bool a, b, c;
    bool over, under, cut;
};

// A phase is present only above 0.01. The float nearest 0.01 is about 0.0099999998, so it is
// absent and raises only the cut; the next float up, about 0.0100000007, is present and raises
// under as well. NaN fails every comparison, so it is not low either, and one NaN beside five
// zeros is enough to prevent the cut.
const VoltageCase kVoltage[] = {
    {"280.0 is not over", all_phases(280.0f), true, true, true, false, false, false},
    {"just above 280.0", {{220.0f, 220.0f, 220.0f, 220.0f, above(280.0f), 220.0f}}, true, true, true, true, false, false},
    {"150.0 is neither under nor cut", all_phases(150.0f), true, true, true, false, false, false},
    {"all at 100.0", all_phases(100.0f), true, true, true, false, true, true},
    {"0.01 as stored is not present", {{0.01f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}}, true, true, true, false, false, true},
    {"just above 0.01 is present", {{above(0.01f), 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}}, true, true, true, false, true, true},
    {"group 1 under", {{220.0f, 220.0f, 220.0f, 100.0f, 220.0f, 220.0f}}, true, true, true, false, true, false},
    {"unmonitored phase neither over nor under", {{300.0f, 100.0f, 220.0f, 0.0f, 0.0f, 0.0f}}, false, false, true, false, false, false},
    {"cut ignores the phase settings", {{100.0f, 200.0f, 100.0f, 0.0f, 0.0f, 0.0f}}, true, false, true, false, true, false},
    {"single phase a, supplied", {{220.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}}, true, false, false, false, false, false},
    {"single phase a, low", {{100.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}}, true, false, false, false, true, true},
    {"NaN counts for nothing", {{kNaN, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}}, true, true, true, false, false, false},
};

TEST(AlarmRules, ModeTwoVoltageRules) {
    for (const VoltageCase& c : kVoltage) {
        SCOPED_TRACE(c.name);
        Bench b;
        mode2(b.dev);
        b.dev.has_a_ = c.a;
        b.dev.has_b_ = c.b;
        b.dev.has_c_ = c.c;
        set_phases(b.dev, c.phases);
        const auto got = actives(run_rules(b));
        // at() fails the test when a rule made no report, so a missing report can't pass for an
        // inactive one.
        EXPECT_EQ(got.at(kOverV), c.over);
        EXPECT_EQ(got.at(kUnderV), c.under);
        EXPECT_EQ(got.at(kPowerCut), c.cut);
    }
}

// Both limits are strict and either group can raise a rule. A frequency has to be above 0.01 to
// count as present, and only a present one can be under.
struct FrequencyCase {
    const char* name;
    float f0, f1;
    bool over, under;  // against 55.0 and 45.0
};

// For example, 50.0 with 44.0 is under because of group 1 alone, while 50.0 with 0.0 raises
// nothing, since the second group is absent. A reading just above 0.01 is present and far below
// 45.0, so it is under.
const FrequencyCase kFrequency[] = {
    {"nominal", 50.0f, 0.0f, false, false},
    {"55.0 is not over", 55.0f, 55.0f, false, false},
    {"group 0 over", above(55.0f), 0.0f, true, false},
    {"group 1 over", 50.0f, 56.0f, true, false},
    {"45.0 is not under", 45.0f, 0.0f, false, false},
    {"group 1 under", 50.0f, 44.0f, false, true},
    {"frequency 0 is absent", 0.0f, 0.0f, false, false},
    {"0.01 as stored is absent", 0.01f, 0.01f, false, false},
    {"just above 0.01 is present", above(0.01f), 0.0f, false, true},
    {"NaN", kNaN, kNaN, false, false},
};

TEST(AlarmRules, ModeTwoFrequencyRules) {
    for (const FrequencyCase& c : kFrequency) {
        SCOPED_TRACE(c.name);
        Bench b;
        mode2(b.dev);
        set_freqs(b.dev, c.f0, c.f1);
        const auto got = actives(run_rules(b));
        EXPECT_EQ(got.at(kOverF), c.over);
        EXPECT_EQ(got.at(kUnderF), c.under);
    }
}

// The text is the report's description and has up to nine significant digits, where the phase and
// frequency texts have six. The float nearest 53.2 is about 53.20000076 and so reads 53.2000008,
// while 53.5 is exact and stays short.
struct DcCase {
    const char* name;
    float volts;
    const char* text;
    bool low, very_low, high;  // against 47.0, 45.0 and 57.0
};

// Unlike phases and frequencies, the DC voltage has no level below which it counts as absent:
// 1.5e-7 raises both low and very low. Infinities compare like ordinary numbers, and NaN raises
// nothing.
const DcCase kDc[] = {
    {"nominal", 53.5f, "53.5", false, false, false},
    {"nine digits", 53.2f, "53.2000008", false, false, false},
    {"47.0 is not low", 47.0f, "47", false, false, false},
    {"low", 46.0f, "46", true, false, false},
    {"45.0 is not very low", 45.0f, "45", true, false, false},
    {"very low", 44.5f, "44.5", true, true, false},
    {"57.0 is not high", 57.0f, "57", false, false, false},
    {"high", 57.25f, "57.25", false, false, true},
    {"NaN", kNaN, "nan", false, false, false},
    {"negative NaN", kNegNaN, "-nan", false, false, false},
    {"infinity", kInf, "inf", false, false, true},
    {"negative infinity", -kInf, "-inf", true, true, false},
    {"small", 1.5e-7f, "1.50000005e-07", true, true, false},
};

TEST(AlarmRules, ModeTwoDcRules) {
    for (const DcCase& c : kDc) {
        SCOPED_TRACE(c.name);
        Bench b;
        mode2(b.dev);
        set_out_v(b.dev, c.volts);
        const auto reports = run_rules(b);
        const auto got = actives(reports);
        EXPECT_EQ(got.at(kDcLow), c.low);
        EXPECT_EQ(got.at(kDcVeryLow), c.very_low);
        EXPECT_EQ(got.at(kDcHigh), c.high);
        for (const AlarmReport& r : reports) {
            // The DC voltage text is expected only in reports whose key starts with "21"; the AC
            // rules in the same round describe phases or frequencies.
            if (r.key.compare(0, 2, "21") == 0) {
                EXPECT_EQ(r.description, c.text) << r.key;
            }
        }
    }
}

struct TextCase {
    Phases phases;
    // The default form has six significant digits, so 1234567 becomes 1.23457e+06. It turns to an
    // exponent below 0.0001, so 0.0001 is written plainly and 0.00001 becomes 1e-05. The sign of a
    // zero or a NaN is kept.
    float f0, f1;
    const char* volts;
    const char* freqs;
};

// The voltage and frequency texts take every reading, monitored or not, in
// an output stream's default form.
const TextCase kTexts[] = {
    {{{220.5f, 221.0f, 219.87f, 0.0f, 0.0f, 0.0f}}, 50.0f, 0.0f,
     "ua1:220.5 ub1:221 uc1:219.87 ua2:0 ub2:0 uc2:0", "f1:50 f2:0"},
    {{{1234567.0f, 0.0001f, 1e-5f, -3.25f, 123456.0f, 0.1f}}, 49.98f, 50.02f,
     "ua1:1.23457e+06 ub1:0.0001 uc1:1e-05 ua2:-3.25 ub2:123456 uc2:0.1", "f1:49.98 f2:50.02"},
    {{{kNaN, kNegNaN, kInf, -kInf, 0.01f, -0.0f}}, kNaN, kNegNaN,
     "ua1:nan ub1:-nan uc1:inf ua2:-inf ub2:0.01 uc2:-0", "f1:nan f2:-nan"},
};

TEST(AlarmRules, ModeTwoTexts) {
    for (const TextCase& c : kTexts) {
        SCOPED_TRACE(c.volts);
        Bench b;
        mode2(b.dev);
        // With phase b unmonitored, ub1 and ub2 must still appear in the texts.
        b.dev.has_b_ = false;
        set_phases(b.dev, c.phases);
        set_freqs(b.dev, c.f0, c.f1);
        const auto reports = run_rules(b);
        ASSERT_EQ(reports.size(), 8u);
        // The first three reports come from the voltage rules and the next two from the frequency
        // rules; within each group the text is the same.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(reports[i].description, c.volts);
        for (int i = 3; i < 5; ++i) EXPECT_EQ(reports[i].description, c.freqs);
    }
}

TEST(AlarmRules, LevelZeroOrAbsentSwitchesARuleOff) {
    Bench b;
    mode2(b.dev);
    // The three rules are switched off in different ways: kUnderV keeps an entry with level 0,
    // kOverF loses both its entries, and kDcVeryLow has level 0 and no value. The counts at the
    // end can then show which map a rule that is off has touched.
    b.dev.threshold_levels_[kUnderV] = 0;
    b.dev.threshold_levels_.erase(kOverF);
    b.dev.threshold_values_.erase(kOverF);
    b.dev.threshold_levels_[kDcVeryLow] = 0;
    b.dev.threshold_values_.erase(kDcVeryLow);
    const auto reports = run_rules(b);
    std::vector<std::string> keys;
    for (const AlarmReport& r : reports) keys.push_back(r.key);
    EXPECT_THAT(keys, ElementsAre(kOverV, kPowerCut, kUnderF, kDcLow, kDcHigh));
    // The absent id is now in the level map with 0; the value map was not
    // consulted for the rules that are off.
    ASSERT_EQ(b.dev.threshold_levels_.count(kOverF), 1u);
    EXPECT_EQ(b.dev.threshold_levels_.at(kOverF), 0);
    EXPECT_EQ(b.dev.threshold_values_.count(kOverF), 0u);
    EXPECT_EQ(b.dev.threshold_values_.count(kDcVeryLow), 0u);
}

TEST(AlarmRules, LevelWithoutValueComparesWithZero) {
    Bench b;
    mode2(b.dev);
    // The levels stay in place, so these rules still run and have to look up a value that is not
    // there. kDcVeryLow keeps its 45.0.
    for (const char* id : {kOverF, kUnderF, kDcLow, kDcHigh}) b.dev.threshold_values_.erase(id);
    // 0.5 is above 0.01 and so present; against the usual 45.0 it would be under, which makes the
    // missing limit visible in the result.
    set_freqs(b.dev, 0.5f, 0.0f);
    set_out_v(b.dev, 53.5f);
    const auto got = actives(run_rules(b));
    EXPECT_TRUE(got.at(kOverF));     // 0.5 > 0.0
    EXPECT_FALSE(got.at(kUnderF));   // nothing is below 0.0
    EXPECT_FALSE(got.at(kDcLow));
    EXPECT_TRUE(got.at(kDcHigh));
    // Reading a missing value stored it as 0.0.
    for (const char* id : {kOverF, kUnderF, kDcLow, kDcHigh}) {
        ASSERT_EQ(b.dev.threshold_values_.count(id), 1u) << id;
        EXPECT_EQ(b.dev.threshold_values_.at(id), 0.0f) << id;
    }
}

TEST(AlarmRules, UnitsLeftOutLeaveTheirRulesOut) {
    struct Case {
        bool has_ac, has_dc;
        std::vector<std::string> keys;
    };
    const Case cases[] = {
        {false, true, {kDcLow, kDcVeryLow, kDcHigh}},
        {true, false, {kOverV, kUnderV, kPowerCut, kOverF, kUnderF}},
        {false, false, {}},
    };
    // Levels and values are set for all eight rules in each case, so only has_ac_ and has_dc_ can
    // take rules out. The remaining keys are compared in order, and an empty list means no report
    // at all.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.has_ac << c.has_dc);
        Bench b;
        mode2(b.dev);
        b.dev.has_ac_ = c.has_ac;
        b.dev.has_dc_ = c.has_dc;
        std::vector<std::string> keys;
        for (const AlarmReport& r : run_rules(b)) keys.push_back(r.key);
        EXPECT_EQ(keys, c.keys);
    }
}

// The host side: it keeps each key's state, reports starts and ends, and a
// round that changes a state marks alarm_changed_.
TEST(HostAlarms, StartsAndEndsPerKey) {
    Bench b;
    struct Step {
        const char* key;
        bool active, started, ended, changed;
    };
    // The steps share one bench, and each builds on the state left by those before it. The fifth
    // ends k1 because the second raised it, and raising k2 in between must not disturb that.
    const Step steps[] = {
        {"k1", false, false, false, false},  // a new key starts inactive
        {"k1", true, true, false, true},
        {"k1", true, false, false, false},
        {"k2", true, true, false, true},     // keys are independent
        {"k1", false, false, true, true},
        {"k1", false, false, false, false},
    };
    for (const Step& s : steps) {
        // The flag is cleared by hand so that each check sees only what its own call did to it.
        b.dev.alarm_changed_ = false;
        b.host->alarms.clear();
        EXPECT_EQ(b.dev.CheckThresholdBool(1, s.key, "id", "d", "n", s.active, 1), s.changed);
        // The host gets a report for each call, even when the state stays the same; only the
        // started and ended marks differ.
        ASSERT_EQ(b.host->alarms.size(), 1u);
        EXPECT_EQ(b.host->alarms[0].started, s.started) << s.key;
        EXPECT_EQ(b.host->alarms[0].ended, s.ended) << s.key;
        EXPECT_EQ(b.dev.alarm_changed_, s.changed) << s.key;
        EXPECT_EQ(hostside::alarm_active(b.dev, s.key), s.active);
    }
}

TEST(HostAlarms, RoundsRaiseAndClearThroughTheRules) {
    Bench b;
    mode2(b.dev);
    // Zero phases are absent and therefore not under, so the power cut is the only rule that
    // starts here. The count of ended alarms below depends on that.
    set_phases(b.dev, all_phases(0.0f));  // power cut
    set_freqs(b.dev, 50.0f, 0.0f);
    set_out_v(b.dev, 53.5f);
    // Clearing the list first leaves only this round's reports to look at, and the capture keeps
    // what RoundDone prints out of the test's output.
    auto round = [&] {
        b.host->alarms.clear();
        capture_stdout([&] { b.dev.RoundDone(); });
    };
    round();
    EXPECT_TRUE(b.dev.alarm_changed_);
    EXPECT_TRUE(hostside::alarm_active(b.dev, kPowerCut));
    round();  // the same state again: no change
    // The test does not reset the flag between rounds, so RoundDone itself has to clear the mark
    // left by the first round.
    EXPECT_FALSE(b.dev.alarm_changed_);
    set_phases(b.dev, all_phases(220.0f));
    round();
    EXPECT_TRUE(b.dev.alarm_changed_);
    EXPECT_FALSE(hostside::alarm_active(b.dev, kPowerCut));
    int ended = 0;
    // Each true adds 1. All eight rules report in the last round, but only the power cut goes from
    // active to inactive, so the sum is 1.
    for (const AlarmReport& r : b.host->alarms) ended += r.ended;
    EXPECT_EQ(ended, 1);
}

}  // namespace
