// SPDX-License-Identifier: Apache-2.0
#include "devhost/report/rounds.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "record/fields.h"
#include "sys/time_text.h"

namespace report {

// ------------------------------------------------------------ round interval

RoundInterval::RoundInterval() : bins_(kBins + 1, 0) {}

void RoundInterval::add(double t) {
    if (any_) {
        const double pause = std::max(0.0, t - last_);
        const double bin = std::round(pause / kBin);
        ++bins_[bin < double(kBins) ? std::size_t(bin) : kBins];
        ++pauses_;
    }
    any_ = true;
    last_ = t;
}

double RoundInterval::usual() const {
    if (pauses_ == 0) return 0;
    const uint64_t half = (pauses_ + 1) / 2;
    uint64_t seen = 0;
    for (std::size_t i = 0; i <= kBins; ++i) {
        seen += bins_[i];
        if (seen >= half) return double(i) * kBin;
    }
    return double(kBins) * kBin;
}

double RoundInterval::gap() const {
    const double u = usual();
    // Rounds a few hundredths apart (replayed or cached images) still need a
    // pause a person could see before a line is broken.
    return pauses_ == 0 ? std::numeric_limits<double>::infinity() : std::max(2.5 * u, 1.0);
}

std::size_t rounds_expected(double first, double last, double usual) {
    if (!(usual > 0) || !(last >= first)) return 0;
    return std::size_t(std::llround((last - first) / usual)) + 1;
}

// -------------------------------------------------------------- same series

SameSeries::SameSeries(std::size_t series) : class_(series), classes_(series ? 1 : 0) {
    // Every series starts in the first one's class.
    std::fill(class_.begin(), class_.end(), 0);
}

namespace {

uint32_t bits(float v) {
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

}  // namespace

void SameSeries::add(const float* readings) {
    const std::size_t n = class_.size();
    if (classes_ == n) return;
    bool split = false;
    for (std::size_t i = 0; i < n && !split; ++i)
        split = bits(readings[i]) != bits(readings[class_[i]]);
    if (!split) return;
    before_ = class_;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t r = before_[i];
        if (r == i || bits(readings[i]) == bits(readings[r])) continue;
        // Leaves its class: joins a series that left it before with the same
        // reading this round, or starts a class of its own.
        class_[i] = i;
        for (std::size_t j = r + 1; j < i; ++j)
            if (before_[j] == r && class_[j] == j && bits(readings[j]) == bits(readings[i])) {
                class_[i] = j;
                break;
            }
        if (class_[i] == i) ++classes_;
    }
}

// ------------------------------------------------------------------- states

namespace {

std::string hex_byte(unsigned b) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", b & 0xFF);
    return buf;
}

void also(std::string& text, const std::string& part) { text += (text.empty() ? "" : ", ") + part; }

constexpr std::size_t kModules = 40;
constexpr std::size_t kSwitches = 8;

const int kRcCount = rec::offset_of("rc.channel_count");
const int kAcSwitchCount = rec::offset_of("ac.airlock_count");
const int kAcSwitches = rec::offset_of("ac.airlock");
const int kModule0 = rec::offset_of("rc.rcChannel[0]");
const int kModuleBytes = rec::offset_of("rc.rcChannel[1]") - kModule0;
const int kStateAt = rec::offset_of("rc.rcChannel[0].state") - kModule0;
const int kAlarmAt = rec::offset_of("rc.rcChannel[0].alarm") - kModule0;

}  // namespace

std::string module_state(const uint8_t state[3], uint8_t alarm) {
    std::string text;
    if (alarm == 1)
        also(text, "fault");
    else if (alarm != 0)
        also(text, "fault " + hex_byte(alarm));
    if (state[0] == 1)
        also(text, "off");
    else if (state[0] != 0)
        also(text, "on/off " + hex_byte(state[0]));
    if (state[1] != 0) also(text, "current limit " + hex_byte(state[1]));
    if (state[2] == 1)
        also(text, "equalise charge");
    else if (state[2] == 2)
        also(text, "battery test");
    else if (state[2] != 0)
        also(text, "charge mode " + hex_byte(state[2]));
    return text;
}

StateSpells::StateSpells(const TimeAxis& axis, double gap) : axis_(axis), gap_(gap) {
    for (std::size_t i = 0; i < kModules; ++i)
        lanes_.push_back({"module " + std::to_string(i + 1), 0, "", 0, {}});
    for (std::size_t i = 0; i < kSwitches; ++i)
        lanes_.push_back({"AC switch " + std::to_string(i + 1), 0, "", 0, {}});
}

namespace {

std::string state_class(const std::string& text) {
    if (text.find("fault") != std::string::npos) return "state-fault";
    if (text.compare(0, 3, "off") == 0) return "state-off";
    return "state-other";
}

}  // namespace

template <typename Text>
void StateSpells::change(Lane& lane, uint32_t bytes, const Text& text, double t) {
    if (bytes == lane.bytes) return;
    if (lane.bytes != 0) {
        TimelineBar bar{lane.since, t, false,
                        lane.label + ": " + lane.text + ", " + sys::local_time(lane.since) +
                            " \xE2\x80\x93 " + sys::local_time(t)};
        bar.css_class = state_class(lane.text);
        add_bar(lane.out, std::move(bar), axis_);
    }
    lane.bytes = bytes;
    lane.text = bytes ? text() : std::string();
    lane.since = t;
}

namespace {

const auto kNormal = [] { return std::string(); };

}  // namespace

void StateSpells::add(double t, const unsigned char* record) {
    // Missing rounds end every spell at the last round before them.
    const bool gap = any_ && t - last_ > gap_;
    if (gap)
        for (Lane& lane : lanes_) change(lane, 0, kNormal, last_);
    // Each lane's bytes this round; most rounds change none of them.
    uint32_t bytes[kModules + kSwitches];
    const std::size_t modules = std::min<std::size_t>(record[kRcCount], kModules);
    for (std::size_t i = 0; i < kModules; ++i) {
        const unsigned char* m = record + kModule0 + int(i) * kModuleBytes;
        bytes[i] = i < modules ? uint32_t(m[kStateAt]) | uint32_t(m[kStateAt + 1]) << 8 |
                                     uint32_t(m[kStateAt + 2]) << 16 | uint32_t(m[kAlarmAt]) << 24
                               : 0;
    }
    const std::size_t switches = std::min<std::size_t>(record[kAcSwitchCount], kSwitches);
    for (std::size_t i = 0; i < kSwitches; ++i)
        bytes[kModules + i] = i < switches ? record[kAcSwitches + int(i)] : 0;
    for (std::size_t i = 0; i < kModules + kSwitches; ++i) {
        if (bytes[i] == lanes_[i].bytes) continue;
        if (i < kModules) {
            const unsigned char* m = record + kModule0 + int(i) * kModuleBytes;
            change(
                lanes_[i], bytes[i], [&] { return module_state(m + kStateAt, m[kAlarmAt]); }, t);
        } else {
            change(
                lanes_[i], bytes[i], [&] { return "reads " + hex_byte(bytes[i]); }, t);
        }
    }
    any_ = true;
    last_ = t;
}

std::vector<TimelineLane> StateSpells::finish() {
    std::vector<TimelineLane> out;
    for (Lane& lane : lanes_) {
        change(lane, 0, kNormal, last_);
        if (lane.out.bars.empty()) continue;
        lane.out.label = lane.label;
        lane.out.css_class = "states";
        out.push_back(std::move(lane.out));
    }
    return out;
}

// ------------------------------------------------------------------ summary

namespace {

const rec::Place kBus = rec::find("dc.out_v");
const rec::Place kBattery[2] = {rec::find("dc.m_value[0]"), rec::find("dc.m_value[1]")};

float reading(const unsigned char* record, const rec::Place& p) {
    const float v = rec::stored(record, p) > 0 ? rec::f32_at(record, p) : NAN;
    return std::isfinite(v) ? v : NAN;
}

}  // namespace

UnitSummary::UnitSummary(std::vector<BusThreshold> thresholds, double gap)
    : thresholds_(std::move(thresholds)), gap_(gap) {
    f_.beyond.assign(thresholds_.size(), 0);
}

void UnitSummary::add(double t, const unsigned char* record) {
    const float bus = reading(record, kBus);
    const float battery[2] = {reading(record, kBattery[0]), reading(record, kBattery[1])};
    if (f_.rounds > 0 && t - f_.last <= gap_) {
        // The pause since the last round counts as that round read.
        const double dt = t - f_.last;
        for (std::size_t k = 0; k < thresholds_.size(); ++k) {
            const BusThreshold& th = thresholds_[k];
            // Strict, as the alarm rules compare; NaN is beyond nothing.
            if (th.below ? bus_ < th.value : bus_ > th.value) f_.beyond[k] += dt;
        }
        for (int g = 0; g < 2; ++g)
            if (battery_[g] < 0) f_.discharged_ah[g] += -double(battery_[g]) * dt / 3600;
    }
    if (!std::isnan(bus)) {
        if (!f_.bus || bus < f_.bus_lo) f_.bus_lo = bus, f_.bus_lo_t = t;
        if (!f_.bus || bus > f_.bus_hi) f_.bus_hi = bus, f_.bus_hi_t = t;
        f_.bus = true;
    }
    for (int g = 0; g < 2; ++g) f_.battery[g] = f_.battery[g] || !std::isnan(battery[g]);
    if (f_.rounds == 0) f_.first = t;
    f_.last = t;
    ++f_.rounds;
    bus_ = bus;
    battery_[0] = battery[0];
    battery_[1] = battery[1];
}

}  // namespace report
