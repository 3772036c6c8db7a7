// SPDX-License-Identifier: Apache-2.0
// A synthetic site for the store's benchmarks and for generated databases:
// one unit's records at the 2 s round pace, with a daily swing of the mains,
// scripted events that raise alarms, the host thresholds of devhost's demo
// settings, and a rare frame error. Deterministic: the same round number
// gives the same record, so generated databases are the same on every run.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "devhost/store/store.h"
#include "record/encoding.h"
#include "record/mirvak_data.h"

namespace site {

constexpr double kRoundSeconds = 2;
constexpr double kRoundsPerDay = 86400 / kRoundSeconds;
// 2024-01-01 00:00:00 UTC: generated history starts here unless told.
constexpr double kDefaultStart = 1704067200;

// The scripted events, as offsets from the start of the run (seconds).
struct Script {
    // Both AC inputs fail on the second day from 10:00 to 12:00: the
    // battery carries the bus, which falls below the 47 V low threshold
    // in the last half hour.
    double ac_off = 86400 + 10 * 3600;
    double ac_on = 86400 + 12 * 3600;
    // A rectifier fault on the fifth day sags the bus to 46.5 V for ten
    // minutes with the mains present.
    double sag_from = 4 * 86400 + 15 * 3600;
    double sag_to = 4 * 86400 + 15 * 3600 + 600;
    // devhost restarted on the third day at 08:00: that round's record comes
    // from the cache.
    double restart = 2 * 86400 + 8 * 3600;
};

inline uint32_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return uint32_t(x);
}

// A small deterministic jitter in [-1, 1].
inline double jitter(uint64_t round, int channel) {
    return double(mix(round * 64 + uint64_t(channel)) % 2001) / 1000.0 - 1.0;
}

struct Round {
    mirvak_Data_t record;
    bool from_cache = false;
    bool frame_error = false;
};

// The record of unit `data_id` at round `n` (the first is 0) of a run that
// started at Unix time `start`.
inline Round make_round(uint32_t data_id, uint64_t n, double start, const Script& s = {}) {
    Round r;
    std::memset(&r.record, 0, sizeof r.record);
    mirvak_Data_t& d = r.record;
    const double since = double(n) * kRoundSeconds;
    const double t = start + since;
    const bool ac_off = since >= s.ac_off && since < s.ac_on;
    const bool sag = since >= s.sag_from && since < s.sag_to;

    d.data_id = data_id;
    // AC distribution: two inputs of three phases.
    const double swing = 4 * std::sin(2 * M_PI * std::fmod(t, 86400) / 86400);
    d.ac.common[0] = d.ac.common[1] = d.ac.common[2] = rec::missing_common_value();
    d.ac.channel_count = 2;
    d.ac.airlock_count = 2;
    d.ac.p40_43_count = 0;
    for (int i = 0; i < mirvak_ac_t::kChannels; ++i) {
        const float a = ac_off ? 0.0f : float(228 + swing + jitter(n, 6 * i));
        const float b = ac_off ? 0.0f : float(229 + swing + jitter(n, 6 * i + 1));
        const float c = ac_off ? 0.0f : float(227 + swing + jitter(n, 6 * i + 2));
        const float f = ac_off ? 0.0f : float(50 + 0.02 * jitter(n, 6 * i + 3));
        d.ac.acChannel[i].a = a;
        d.ac.acChannel[i].b = b;
        d.ac.acChannel[i].c = c;
        d.ac.acChannel[i].f = f;
        for (int k = 0; k < 3; ++k) d.ac.acChannel[i].alarm[k] = ac_off ? 1 : 0;
    }
    // Rectifiers: four modules sharing the load and the battery charge.
    const double load = 30 + 2 * jitter(n, 20);
    d.rc.channel_count = 4;
    d.rc.common = 53.5f;
    for (int m = 0; m < 4; ++m) {
        d.rc.rcChannel[m].value = ac_off ? 0.0f : float((load + 8) / 4 + 0.1 * jitter(n, 21 + m));
        d.rc.rcChannel[m].alarm = (sag && m == 2) ? 1 : 0;
    }
    // DC bus: 53.5 V float charge; on battery it falls from 51 V to 46 V over
    // the outage and recovers over ten minutes once the mains return.
    double v = 53.5 + 0.02 * jitter(n, 30);
    if (ac_off) {
        v = 51.0 - 5.0 * (since - s.ac_off) / (s.ac_on - s.ac_off);
    } else if (since >= s.ac_on && since < s.ac_on + 600) {
        v = 46.0 + 7.5 * (since - s.ac_on) / 600;
    } else if (sag) {
        v = 46.5 + 0.02 * jitter(n, 30);
    }
    d.dc.out_v = float(v);
    d.dc.out_i = float(load);
    d.dc.m_count = 2;
    d.dc.m_value[0] = float(ac_off ? -load : 8 + 0.1 * jitter(n, 31));
    d.dc.m_value[1] = 25.0f;
    d.dc.n_count = 4;
    for (int k = 0; k < 4; ++k) d.dc.n_value[k] = float(load / 4 + 0.2 * jitter(n, 32 + k));
    // The record's own stamp (UTC here): year high byte first.
    const std::time_t secs = std::time_t(t);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    const unsigned year = unsigned(tm.tm_year + 1900);
    const uint8_t stamp[7] = {uint8_t(year >> 8),  uint8_t(year),       uint8_t(tm.tm_mon + 1),
                              uint8_t(tm.tm_mday), uint8_t(tm.tm_hour), uint8_t(tm.tm_min),
                              uint8_t(tm.tm_sec)};
    std::memcpy(d.time, stamp, sizeof stamp);

    r.from_cache = since == s.restart;
    r.frame_error = mix(n ^ 0x5eedULL) % 5000 == 0;
    return r;
}

// The host thresholds of devhost's demo settings.
inline std::vector<store::Threshold> demo_thresholds() {
    return {{"220600120010", 2, std::nullopt}, {"220600130010", 2, std::nullopt},
            {"220600140010", 1, std::nullopt}, {"220600160010", 3, 52.0},
            {"220600170010", 3, 48.0},         {"210600320010", 2, 47.0},
            {"210600330010", 1, 45.0},         {"210600340010", 2, 57.5}};
}

// The two rules the script trips, evaluated as the device's alarm mode 2
// does: the AC cut (every phase below 150 V) and the DC bus low (below 47 V).
struct AlarmTracker {
    bool ac_cut = false;
    bool dc_low = false;

    template <typename Started, typename Ended>
    void evaluate(const mirvak_Data_t& d, Started started, Ended ended) {
        char text[160];
        bool all_low = true;
        for (int i = 0; i < 2; ++i) {
            const float ph[3] = {d.ac.acChannel[i].a, d.ac.acChannel[i].b, d.ac.acChannel[i].c};
            for (float p : ph)
                if (!(p < 150.0f)) all_low = false;
        }
        std::snprintf(text, sizeof text, "ua1:%g ub1:%g uc1:%g ua2:%g ub2:%g uc2:%g",
                      double(d.ac.acChannel[0].a), double(d.ac.acChannel[0].b),
                      double(d.ac.acChannel[0].c), double(d.ac.acChannel[1].a),
                      double(d.ac.acChannel[1].b), double(d.ac.acChannel[1].c));
        step(ac_cut, all_low,
             {"220600140010", "220600140010", 1, "001#48V直流系统交流输入停电告警", text}, started,
             ended);
        const float v = d.dc.out_v;
        std::snprintf(text, sizeof text, "%.9g", double(v));
        step(dc_low, v < 47.0f,
             {"210600320010", "210600320010", 2, "48V直流系统直流总电压过低告警", text}, started,
             ended);
    }

private:
    template <typename Started, typename Ended>
    static void step(bool& state, bool active, const store::AlarmStart& a, Started started,
                     Ended ended) {
        if (active && !state) started(a);
        if (!active && state) ended(a.key, a.description);
        state = active;
    }
};

// Options and result of generate().
struct Generated {
    uint64_t rounds = 0;
    uint64_t alarms = 0;
    uint64_t errors = 0;
};

// Writes `rounds` rounds of units 1..`units` into the store, `batch`
// rounds to a transaction (1: one per round, as devhost writes).
inline Generated generate(store::Store& st, int units, uint64_t rounds, double start,
                          uint64_t batch) {
    Generated g;
    std::vector<AlarmTracker> trackers(static_cast<std::size_t>(units));
    const store::UnitInfo info{"mirvak_419", std::string("/dev/ttyS1"), 1};
    for (uint64_t n = 0; n < rounds; n += batch) {
        const uint64_t end = std::min(rounds, n + batch);
        st.begin_round(start + double(n) * kRoundSeconds);
        if (n == 0)
            for (int u = 1; u <= units; ++u) st.set_thresholds(u, demo_thresholds());
        for (uint64_t k = n; k < end; ++k) {
            const double t = start + double(k) * kRoundSeconds;
            for (int u = 1; u <= units; ++u) {
                const Round r = make_round(uint32_t(u), k, start);
                const auto* bytes = reinterpret_cast<const unsigned char*>(&r.record);
                if (r.frame_error) {
                    st.add_error(u, t - 1, "timeout");
                    ++g.errors;
                }
                st.add_history(u, t, int64_t(k + 1),
                               r.from_cache ? store::Source::Cache : store::Source::Poll, bytes,
                               sizeof r.record);
                trackers[std::size_t(u - 1)].evaluate(
                    r.record,
                    [&](const store::AlarmStart& a) {
                        st.alarm_started(u, a, t);
                        ++g.alarms;
                    },
                    [&](const std::string& key, const std::string& text) {
                        st.alarm_ended(u, key, text, t);
                    });
                // The cache and the unit's row matter only as they stand at
                // the end of a transaction.
                if (k == 0 || k + 1 == end) st.unit_seen(u, info, t);
                if (k + 1 == end) st.set_cache(u, t, bytes, sizeof r.record);
            }
        }
        const store::RoundResult res = st.commit_round();
        if (!res.stored) throw store::StoreError(res.message);
        g.rounds = end;
    }
    return g;
}

}  // namespace site
