// SPDX-License-Identifier: Apache-2.0
// What the report works out from a unit's rounds as they stream past: the
// usual round interval (and so where rounds are missing), which series of a
// plot are identical, the spells of rectifier and AC switch states, and the
// summary figures (bus voltage, time beyond its thresholds, ampere-hours
// discharged, rounds published). Pure: records in, figures out; each keeps
// a bounded state whatever the number of rounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "devhost/report/plot.h"

namespace report {

// The usual interval between a unit's rounds: the median of the pauses
// between consecutive rows, from a histogram of 0.05 s bins up to 10 min.
class RoundInterval {
public:
    RoundInterval();
    // Row times in time order.
    void add(double t);
    // The median pause, 0 before two rows; a median beyond the histogram
    // reads as its end (10 min).
    double usual() const;
    // Rounds are missing where the pause exceeds 2.5 times the usual
    // interval; infinite while that is unknown.
    double gap() const;

private:
    static constexpr double kBin = 0.05;
    static constexpr std::size_t kBins = 12000;
    std::vector<uint64_t> bins_;  // kBins + 1: the last holds every longer pause
    uint64_t pauses_ = 0;
    bool any_ = false;
    double last_ = 0;
};

// Which series of a plot are identical over the window: the same reading
// (bit for bit) in every round, and reported in the same rounds. Classes of
// equal series are split as rounds differ; once every series stands alone a
// round costs nothing.
class SameSeries {
public:
    explicit SameSeries(std::size_t series);
    // One round: a reading per series, NaN where the series is not reported.
    void add(const float* readings);
    // The first series that series i has equalled in every round so far, or
    // i itself.
    std::size_t same_as(std::size_t i) const { return class_[i]; }

private:
    std::vector<std::size_t> class_;  // the smallest index of each series' class
    std::vector<std::size_t> before_;
    std::size_t classes_;
};

// A rectifier module's state as the report names it: "" when on, float
// charge and no fault; else "off", "fault", "equalise charge", "battery
// test", "current limit 0x01" and bytes it does not know, joined by ", ".
std::string module_state(const uint8_t state[3], uint8_t alarm);

// Spells of a unit's states, a lane per rectifier module and per AC switch
// that leaves its normal state in the window: a spell runs from the first
// round that reads its text to the next round that reads another (or to
// the last round before missing rounds, or the last of all). Modules count
// up to rc.channel_count, switches up to ac.airlock_count.
class StateSpells {
public:
    StateSpells(const TimeAxis& axis, double gap);
    void add(double t, const unsigned char* record);
    // The lanes with spells: modules, then AC switches.
    std::vector<TimelineLane> finish();

private:
    struct Lane {
        std::string label;
        uint32_t bytes = 0;  // the state's bytes now, 0 when normal
        std::string text;    // their text
        double since = 0;
        TimelineLane out;
    };
    // The lane's state from round t on: its bytes, and their text (made
    // only when they change, as most rounds change nothing).
    template <typename Text>
    void change(Lane& lane, uint32_t bytes, const Text& text, double t);
    TimeAxis axis_;
    double gap_;
    std::vector<Lane> lanes_;  // 40 modules, then 8 switches
    bool any_ = false;
    double last_ = 0;
};

// A bus voltage threshold of the alarm rules in effect for the unit.
struct BusThreshold {
    std::string name;  // "low", "very low", "high"
    std::string alarm_id;
    int64_t level = 0;
    float value = 0;
    bool below = true;  // the alarm holds below the value (else above)
};

// The summary figures of a unit over the window.
struct SummaryFigures {
    std::size_t rounds = 0;
    double first = 0, last = 0;  // of the rounds
    bool bus = false;            // the bus voltage was reported
    float bus_lo = 0, bus_hi = 0;
    double bus_lo_t = 0, bus_hi_t = 0;
    // Per threshold: seconds beyond it, the pauses between rounds that
    // began beyond it and are not missing rounds.
    std::vector<double> beyond;
    // Per battery group: reported at all, and the ampere-hours of its
    // negative (discharge) currents, held from round to round.
    bool battery[2] = {false, false};
    double discharged_ah[2] = {0, 0};
};

class UnitSummary {
public:
    UnitSummary(std::vector<BusThreshold> thresholds, double gap);
    void add(double t, const unsigned char* record);
    const SummaryFigures& figures() const { return f_; }
    const std::vector<BusThreshold>& thresholds() const { return thresholds_; }

private:
    std::vector<BusThreshold> thresholds_;
    double gap_;
    SummaryFigures f_;
    // The previous round's readings, NaN where not reported.
    float bus_ = 0, battery_[2] = {0, 0};
};

// Rounds expected over [first, last] at the usual interval; 0 when that is
// unknown.
std::size_t rounds_expected(double first, double last, double usual);

}  // namespace report
