// SPDX-License-Identifier: Apache-2.0
#include "report/site_db.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <regex>
#include <stdexcept>
#include <vector>

#include "record/encoding.h"
#include "record/mirvak_data.h"
#include "support/record_fields.h"

namespace report_test {

namespace {

// A repeatable value in [-1, 1] for reading k of series s.
double jitter(long k, int s) {
    // Unsigned arithmetic wraps by definition, so a given reading and series yield the same value
    // in each run.
    uint32_t x = uint32_t(k) * 2654435761u ^ uint32_t(s) * 40503u;
    x ^= x >> 15;
    x *= 2246822519u;
    x ^= x >> 13;
    // The low 16 bits are mapped linearly: 0 gives -1 and 65535 gives 1.
    return (x & 0xFFFF) / 32767.5 - 1.0;
}

std::string g6(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// Record offsets by view name, from the field table.
std::size_t at(const std::string& name) { return std::size_t(fields::at(name.c_str())); }
// Builds names such as "ac.acChannel[1].f", or "dc.m_value[0]" when no member is given.
std::size_t at(const std::string& array, int i, const char* member = nullptr) {
    return at(array + "[" + std::to_string(i) + "]" + (member ? std::string(".") + member : ""));
}

// The host thresholds and levels of devhost's demo settings.
std::vector<store::Threshold> thresholds() {
    // The 47.0 of 210600320010 is the limit add_run compares the bus voltage with; change both
    // together.
    return {{"220600120010", 2, std::nullopt}, {"220600130010", 2, std::nullopt},
            {"220600140010", 1, std::nullopt}, {"220600160010", 3, 52.0},
            {"220600170010", 3, 48.0},         {"210600320010", 2, 47.0},
            {"210600330010", 1, 45.0},         {"210600340010", 2, 57.5}};
}

}  // namespace

SiteDb::SiteDb(const std::string& path) : store_(store::Store::open(path)) {}

SiteRun SiteDb::add_run(const SiteScript& s) {
    SiteRun run;
    store::Store& db = *store_;
    const store::UnitInfo unit{s.device_type, s.port, 1};

    struct Rule {
        const char* id;
        int level;
        const char* name;
        bool active;
    };
    Rule power_cut{"220600140010", 1, "001#48V直流系统交流输入停电告警", false};
    Rule bus_low{"210600320010", 2, "48V直流系统直流总电压过低告警", false};
    // Acts on changes only: a condition that holds for many rounds starts one alarm and ends it
    // once, so `alarms` counts occurrences and not rounds.
    const auto report = [&](Rule& rule, bool active, double t, const std::string& text) {
        if (active && !rule.active) {
            db.alarm_started(s.data_id, {rule.id, rule.id, rule.level, rule.name, text}, t);
            ++run.alarms;
        } else if (!active && rule.active) {
            db.alarm_ended(s.data_id, rule.id, text, t);
        }
        rule.active = active;
    };

    // One buffer serves the whole run; fields not written below stay zero.
    std::vector<unsigned char> rec(sizeof(mirvak_Data_t), 0);
    unsigned char* r = rec.data();
    rec::put_u32_le(r + at("data_id"), uint32_t(s.data_id));
    r[at("ac.channel_count")] = uint8_t(s.ac_inputs);
    r[at("rc.channel_count")] = uint8_t(s.modules);
    r[at("dc.m_count")] = uint8_t(s.batteries);
    r[at("dc.n_count")] = uint8_t(s.branches);
    const auto put = [&](std::size_t off, double v) { rec::put_f32_le(r + off, float(v)); };

    static const double kPhases[2][3] = {{220, 221, 219}, {222, 220, 218}};
    static const char* const phases[] = {"a", "b", "c"};
    static const double kBranches[] = {10, 12, 8, 6, 4};
    double v_bus = 53.5;
    for (long k = 0; k < s.rounds; ++k) {
        // Computed from k and not summed up, so rounding errors do not build up over a long run.
        const double t = s.t0 + double(k) * s.step;
        const double frac = double(k) / double(s.rounds);
        // With the defaults, rounds 270 to 539 of 900 are in failure. With end_in_failure the
        // mains do not return, whatever ac_to says.
        const bool failed = frac >= s.ac_from && (frac < s.ac_to || s.end_in_failure);
        const auto noisy = [&](double v, int series) {
            return v * (1 + s.noise * jitter(k, series));
        };
        std::string volts;
        for (int in = 0; in < 2; ++in) {
            for (int p = 0; p < 3; ++p) {
                // Each reading has a series number of its own, so their noise differs: 0 to 7 for
                // the AC inputs, 20 and 21 for the bus, 22 and 23 for batteries, 24 to 43 for
                // branches, 44 upwards for modules.
                const double v = failed ? 0 : noisy(kPhases[in][p], in * 4 + p);
                put(at("ac.acChannel", in, phases[p]), v);
                volts += std::string(volts.empty() ? "" : " ") + "u" + char('a' + p) +
                         char('1' + in) + ":" + g6(float(v));
            }
            put(at("ac.acChannel", in, "f"), failed ? 0 : noisy(50, in * 4 + 3));
        }
        // The bus sags on battery towards 46 V, smoothly (so that the low
        // alarm starts once), and recovers on the mains.
        const double target = failed ? 46.0 : 53.5;
        // An exponential approach that depends on elapsed time, not on the step chosen. From 53.5
        // the bus passes 47 after 120 * ln(7.5), about 242 s of failure; a shorter failure raises
        // no low alarm.
        v_bus = target + (v_bus - target) * std::exp(-s.step / (failed ? 120.0 : 30.0));
        const double v = failed ? v_bus : noisy(v_bus, 20);
        put(at("dc.out_v"), v);
        put(at("dc.out_i"), noisy(30, 21));
        for (int b = 0; b < s.batteries && b < 2; ++b)
            put(at("dc.m_value", b), failed ? noisy(-15, 22 + b) : noisy(1.5, 22 + b));
        for (int n = 0; n < s.branches && n < 20; ++n)
            put(at("dc.n_value", n), noisy(kBranches[n % 5], 24 + n));
        for (int m = 0; m < s.modules && m < 40; ++m)
            put(at("rc.rcChannel", m, "value"), failed ? 0 : noisy((30 + 3.0) / s.modules, 44 + m));

        // devhost was not running in a pause: nothing of those rounds.
        if (frac >= s.pause_from && frac < s.pause_to) continue;
        // The bus voltage was worked out before the skip, so it goes on sagging or recovering
        // through a pause. An alarm due in the pause starts or ends in the first round after it.
        db.begin_round(t);
        db.unit_seen(s.data_id, unit, t);
        if (k == 0) db.set_thresholds(s.data_id, thresholds());
        db.add_history(s.data_id, t, k, k == 0 ? store::Source::Cache : store::Source::Poll, r,
                       rec.size());
        db.set_cache(s.data_id, t, r, rec.size());
        ++run.history;
        report(power_cut, failed, t, volts);
        char dc[32];
        // Nine significant digits are enough to identify a float exactly.
        std::snprintf(dc, sizeof dc, "%.9g", double(float(v)));
        report(bus_low, float(v) < 47.0f, t, dc);
        if (k % 97 == 5) db.add_error(s.data_id, t, "time-out");
        if (k % 331 == 7) db.add_error(s.data_id, t, "bad frame");
        const store::RoundResult done = db.commit_round();
        // Thrown so that no test compares a report with counts of rows that were not stored.
        if (!done.stored) throw std::runtime_error("round not stored: " + done.message);
    }
    run.open_alarms = int(power_cut.active) + int(bus_low.active);
    return run;
}

void loose_site_db(const std::string& path) {
    const std::string model = path + ".model";
    std::string schema;
    {
        SiteDb site(model);
        // The inner block closes the statement, the connection and the store before the model's
        // files are removed.
        sqlite::Db db = sqlite::Db::open(model, sqlite::Db::Mode::ReadOnly);
        // Indexes SQLite makes by itself have no SQL text and are left out; rowid order puts a
        // table before the indexes made on it.
        sqlite::Statement s =
            db.prepare("SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid");
        while (s.step()) schema += s.column_text(0) + ";\n";
    }
    for (const char* tail : {"", "-wal", "-shm", ".lock"}) std::remove((model + tail).c_str());
    schema = std::regex_replace(schema, std::regex(" NOT NULL"), "");
    // The pattern allows one level of parentheses inside a check, as in CHECK(length(x) > 0); a
    // deeper one would not be matched.
    schema = std::regex_replace(schema, std::regex(" CHECK\\((?:[^()]|\\([^()]*\\))*\\)"), "");
    sqlite::Db db = sqlite::Db::open(path, sqlite::Db::Mode::Create);
    // The version is not part of sqlite_master, so it is set separately.
    db.exec(schema + "PRAGMA user_version = " + std::to_string(store::kSchemaVersion) + ";");
}

void SiteDb::exec(const std::string& sql) {
    sqlite::Db::open(store_->path(), sqlite::Db::Mode::ReadWrite).exec(sql);
}

}  // namespace report_test
