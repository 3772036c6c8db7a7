// SPDX-License-Identifier: Apache-2.0
// Record readings and run helpers for the alarm, query and control tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <string>

#include "support/device_bench.h"
#include "record/encoding.h"
#include "support/record_fields.h"

namespace ops_test {

using bench::Bench;
using bench::capture_stdout;

// Record offsets of the readings the rules and the query look at.
constexpr int kChannelCount = fields::at("ac.channel_count");
inline int phase_offset(int group, int phase) {  // a, b, c of ac.acChannel[group]
    const char* names[3] = {"a", "b", "c"};
    return fields::element("ac.acChannel", group) + fields::in("ac.acChannel[0]", names[phase]);
}
inline int freq_offset(int group) {
    return fields::element("ac.acChannel", group) + fields::in("ac.acChannel[0]", "f");
}
constexpr int kOutV = fields::at("dc.out_v");

inline float bits(uint32_t b) { return rec::f32_from_bits(b); }
const float kNaN = bits(0x7FC00000u);
const float kNegNaN = bits(0xFFC00000u);
const float kInf = INFINITY;
// The smallest single above x.
inline float above(float x) { return std::nextafter(x, INFINITY); }

// Six phase voltages, channel group 0 (a, b, c) then group 1.
struct Phases {
    float v[6];
};
inline Phases all_phases(float x) { return {{x, x, x, x, x, x}}; }

inline void set_phases(MirvakProbe& d, const Phases& p) {
    for (int i = 0; i < 6; ++i) rec::put_f32_le(d.bytes() + phase_offset(i / 3, i % 3), p.v[i]);
}
inline void set_freqs(MirvakProbe& d, float f0, float f1) {
    rec::put_f32_le(d.bytes() + freq_offset(0), f0);
    rec::put_f32_le(d.bytes() + freq_offset(1), f1);
}
inline void set_out_v(MirvakProbe& d, float v) { rec::put_f32_le(d.bytes() + kOutV, v); }

// The alarm ids of mode 2.
constexpr const char* kOverV = "220600120010";
constexpr const char* kUnderV = "220600130010";
constexpr const char* kPowerCut = "220600140010";
constexpr const char* kOverF = "220600160010";
constexpr const char* kUnderF = "220600170010";
constexpr const char* kDcLow = "210600320010";
constexpr const char* kDcVeryLow = "210600330010";
constexpr const char* kDcHigh = "210600340010";

// Runs the rules once; the reports they made, and nothing printed.
inline std::vector<AlarmReport> run_rules(Bench& b) {
    b.host->alarms.clear();
    const std::string out = capture_stdout([&] { b.dev.RunCheckThreshold(); });
    EXPECT_EQ(out, "");
    return b.host->alarms;
}

// key -> active of each report.
inline std::map<std::string, bool> actives(const std::vector<AlarmReport>& reports) {
    std::map<std::string, bool> m;
    for (const AlarmReport& r : reports) m[r.key] = r.active;
    return m;
}

}  // namespace ops_test
