#include "report/site_db.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <vector>

#include "record/encoding.h"
#include "record/mirvak_data.h"
#include "support/record_fields.h"

namespace report_test {

const char kSchema[] = R"(
CREATE TABLE units(data_id INTEGER PRIMARY KEY, device_type TEXT NOT NULL,
  port TEXT, address INTEGER, first_seen REAL NOT NULL, last_seen REAL NOT NULL);
CREATE TABLE history(id INTEGER PRIMARY KEY, data_id INTEGER NOT NULL, t REAL NOT NULL,
  round INTEGER NOT NULL, source TEXT NOT NULL CHECK(source IN ('poll','cache')),
  record BLOB NOT NULL CHECK(length(record) = 763));
CREATE INDEX history_by_unit_time ON history(data_id, t);
CREATE TABLE alarms(id INTEGER PRIMARY KEY, data_id INTEGER NOT NULL,
  alarm_id TEXT NOT NULL, key TEXT NOT NULL, level INTEGER NOT NULL, name TEXT NOT NULL,
  description_start TEXT NOT NULL, description_end TEXT,
  started REAL NOT NULL, ended REAL);
CREATE INDEX alarms_by_unit ON alarms(data_id, started);
CREATE TABLE cache(data_id INTEGER PRIMARY KEY, t REAL NOT NULL, record BLOB NOT NULL);
CREATE TABLE thresholds(data_id INTEGER NOT NULL, alarm_id TEXT NOT NULL,
  level INTEGER NOT NULL, value REAL, PRIMARY KEY(data_id, alarm_id));
CREATE TABLE errors(data_id INTEGER NOT NULL, minute INTEGER NOT NULL,
  reason TEXT NOT NULL, count INTEGER NOT NULL, first REAL NOT NULL, last REAL NOT NULL,
  PRIMARY KEY(data_id, minute, reason));
PRAGMA user_version = 1;
)";

namespace {

// A repeatable value in [-1, 1] for reading k of series s.
double jitter(long k, int s) {
    uint32_t x = uint32_t(k) * 2654435761u ^ uint32_t(s) * 40503u;
    x ^= x >> 15;
    x *= 2246822519u;
    x ^= x >> 13;
    return (x & 0xFFFF) / 32767.5 - 1.0;
}

std::string g6(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// Record offsets by view name, from the field table.
std::size_t at(const std::string& name) { return std::size_t(fields::at(name.c_str())); }
std::size_t at(const std::string& array, int i, const char* member = nullptr) {
    return at(array + "[" + std::to_string(i) + "]" + (member ? std::string(".") + member : ""));
}

struct OpenAlarm {
    bool active = false;
    int64_t row = 0;
};

}  // namespace

SiteDb::SiteDb(const std::string& path) : db_(sqlite::Db::open(path, sqlite::Db::Mode::Create)) {
    db_.exec("PRAGMA journal_mode = WAL");
    db_.exec("PRAGMA synchronous = NORMAL");
    db_.exec(kSchema);
}

SiteRun SiteDb::add_run(const SiteScript& s) {
    SiteRun run;
    sqlite::Transaction tx(db_);
    sqlite::Statement history = db_.prepare(
        "INSERT INTO history(data_id, t, round, source, record) VALUES(?1,?2,?3,?4,?5)");
    sqlite::Statement start = db_.prepare(
        "INSERT INTO alarms(data_id, alarm_id, key, level, name, description_start, "
        "started) VALUES(?1,?2,?2,?3,?4,?5,?6)");
    sqlite::Statement end =
        db_.prepare("UPDATE alarms SET ended = ?2, description_end = ?3 WHERE id = ?1");
    sqlite::Statement error = db_.prepare(
        "INSERT INTO errors(data_id, minute, reason, count, first, last) "
        "VALUES(?1,?2,?3,1,?4,?4) ON CONFLICT(data_id, minute, reason) DO UPDATE SET "
        "count = count + 1, last = excluded.last");

    struct Rule {
        const char* id;
        int level;
        const char* name;
        OpenAlarm state;
    };
    Rule power_cut{"220600140010", 1, "001#48V直流系统交流输入停电告警", {}};
    Rule bus_low{"210600320010", 2, "48V直流系统直流总电压过低告警", {}};
    const auto report = [&](Rule& rule, bool active, double t, const std::string& text) {
        if (active && !rule.state.active) {
            start.bind(1, s.data_id).bind(2, std::string(rule.id)).bind(3, int64_t(rule.level));
            start.bind(4, std::string(rule.name)).bind(5, text).bind(6, t).run();
            rule.state = {true, db_.last_insert_rowid()};
            ++run.alarms;
        } else if (!active && rule.state.active) {
            end.bind(1, rule.state.row).bind(2, t).bind(3, text).run();
            rule.state.active = false;
        }
    };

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
    double last_t = s.t0;
    for (long k = 0; k < s.rounds; ++k) {
        const double t = s.t0 + double(k) * s.step;
        const double frac = double(k) / double(s.rounds);
        const bool failed = frac >= s.ac_from && (frac < s.ac_to || s.end_in_failure);
        const auto noisy = [&](double v, int series) {
            return v * (1 + s.noise * jitter(k, series));
        };
        std::string volts;
        for (int in = 0; in < 2; ++in) {
            for (int p = 0; p < 3; ++p) {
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
        v_bus = target + (v_bus - target) * std::exp(-s.step / (failed ? 120.0 : 30.0));
        const double v = failed ? v_bus : noisy(v_bus, 20);
        put(at("dc.out_v"), v);
        const double load = noisy(30, 21);
        put(at("dc.out_i"), load);
        for (int b = 0; b < s.batteries && b < 2; ++b)
            put(at("dc.m_value", b), failed ? noisy(-15, 22 + b) : noisy(1.5, 22 + b));
        for (int n = 0; n < s.branches && n < 20; ++n)
            put(at("dc.n_value", n), noisy(kBranches[n % 5], 24 + n));
        for (int m = 0; m < s.modules && m < 40; ++m)
            put(at("rc.rcChannel", m, "value"), failed ? 0 : noisy((30 + 3.0) / s.modules, 44 + m));

        const bool paused = frac >= s.pause_from && frac < s.pause_to;
        if (!paused) {
            history.bind(1, s.data_id).bind(2, t).bind(3, int64_t(k));
            history.bind(4, std::string(k == 0 ? "cache" : "poll"));
            history.bind_blob(5, r, rec.size()).run();
            ++run.history;
            last_t = t;
        }
        report(power_cut, failed, t, volts);
        char dc[32];
        std::snprintf(dc, sizeof dc, "%.9g", double(float(v)));
        report(bus_low, float(v) < 47.0f, t, dc);
        if (k % 97 == 5 || k % 331 == 7) {
            const std::string reason = k % 97 == 5 ? "time-out" : "bad frame";
            error.bind(1, s.data_id).bind(2, int64_t(std::floor(t / 60))).bind(3, reason);
            error.bind(4, t).run();
        }
    }
    run.open_alarms = int(power_cut.state.active) + int(bus_low.state.active);

    sqlite::Statement unit = db_.prepare(
        "INSERT OR REPLACE INTO units(data_id, device_type, port, address, first_seen, "
        "last_seen) VALUES(?1,?2,?3,1,?4,?5)");
    unit.bind(1, s.data_id).bind(2, s.device_type).bind(3, s.port).bind(4, s.t0).bind(5, last_t);
    unit.run();
    sqlite::Statement cache =
        db_.prepare("INSERT OR REPLACE INTO cache(data_id, t, record) VALUES(?1,?2,?3)");
    cache.bind(1, s.data_id).bind(2, last_t).bind_blob(3, r, rec.size()).run();
    struct Th {
        const char* id;
        int level;
        double value;  // NaN: none
    };
    const Th thresholds[] = {
        {"220600120010", 2, NAN},  {"220600130010", 2, NAN},  {"220600140010", 1, NAN},
        {"220600160010", 3, 52.0}, {"220600170010", 3, 48.0}, {"210600320010", 2, 47.0},
        {"210600330010", 1, 45.0}, {"210600340010", 2, 57.5},
    };
    sqlite::Statement th = db_.prepare(
        "INSERT OR REPLACE INTO thresholds(data_id, alarm_id, level, value) "
        "VALUES(?1,?2,?3,?4)");
    for (const Th& x : thresholds) {
        th.bind(1, s.data_id).bind(2, std::string(x.id)).bind(3, int64_t(x.level));
        if (std::isnan(x.value))
            th.bind_null(4);
        else
            th.bind(4, x.value);
        th.run();
    }
    tx.commit();
    return run;
}

}  // namespace report_test
