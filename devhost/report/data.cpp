// SPDX-License-Identifier: Apache-2.0
// Only in a build with the database (see report.cpp).
#if MIRVAK_HAVE_DATABASE

#include "devhost/report/data.h"

#include "devhost/report/text.h"
#include "devhost/store/db_values.h"
#include "devhost/store/reader.h"
#include "devhost/store/sqlite_db.h"
#include "devhost/store/store.h"
#include "sys/time_text.h"

namespace report {

namespace {

// Runs f; an SQLite failure reaches the caller as a DbError with its text.
template <typename F>
auto guarded(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const sqlite::Error& e) {
        throw DbError(e.what());
    }
}

}  // namespace

struct Database::Impl {
    sqlite::Db db;
    bool clock_steps = false;  // the file has the clock step tables
};

Database::Database(const std::string& path) : impl_(new Impl) {
    try {
        // A writer's checkpoint can hold a lock for a moment.
        impl_->db = guarded([&] { return store::open_for_reading(path, 5000); });
    } catch (const store::StoreError& e) {
        throw DbError(e.what());
    }
    impl_->clock_steps = guarded([&] {
        return impl_->db.query_int(
                   "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND "
                   "name IN ('clock_steps', 'clock_step_alarms')") == 2;
    });
}

std::vector<ClockStep> Database::clock_steps(double since, double until) {
    if (!impl_->clock_steps) return {};
    return guarded([&] {
        // A clock that steps more often than this is broken; the page names
        // the first few and marks no more than these.
        constexpr int kStepsRead = 1000;
        sqlite::Statement s = impl_->db.prepare(
            "SELECT " + dbvalues::time_column("from_t") + ", " + dbvalues::time_column("to_t") +
            " FROM clock_steps WHERE to_t >= ?1 AND to_t <= ?2 ORDER BY id LIMIT " +
            std::to_string(kStepsRead));
        s.bind(1, since).bind(2, until);
        std::vector<ClockStep> out;
        while (s.step()) out.push_back({s.column_double(0), s.column_double(1)});
        return out;
    });
}

Database::~Database() = default;

namespace {

using dbvalues::integer_column;
using dbvalues::number_column;
using dbvalues::time_column;

std::string text_column(const char* column) { return dbvalues::text_column(column, kTextChars); }

// "?4, ?5, ...": parameters from `first` on, one for each of `n` values.
std::string parameters(int first, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i ? ", ?" : "?") + std::to_string(first + int(i));
    return out;
}

const std::string kUnitColumns = "SELECT data_id, " + text_column("device_type") + ", " +
                                 text_column("port") + ", " + integer_column("address") + ", " +
                                 time_column("first_seen") + ", " + time_column("last_seen") +
                                 " FROM units ";

Unit unit_of(const sqlite::Statement& s) {
    Unit u;
    u.data_id = s.column_int(0);
    u.device_type = s.column_text(1);
    u.port = s.column_text(2);
    u.has_address = !s.column_is_null(3);
    u.address = s.column_int(3);
    u.first_seen = s.column_double(4);
    u.last_seen = s.column_double(5);
    return u;
}

}  // namespace

std::vector<Unit> Database::units(std::size_t limit, std::size_t& total) {
    return guarded([&] {
        total = std::size_t(impl_->db.query_int("SELECT count(*) FROM units"));
        sqlite::Statement s = impl_->db.prepare(kUnitColumns + "ORDER BY data_id LIMIT ?1");
        s.bind(1, int64_t(limit));
        std::vector<Unit> out;
        while (s.step()) out.push_back(unit_of(s));
        return out;
    });
}

std::vector<Unit> Database::units(const std::vector<int64_t>& data_ids) {
    return guarded([&] {
        sqlite::Statement s =
            impl_->db.prepare(kUnitColumns + "WHERE data_id IN (" + parameters(1, data_ids.size()) +
                              ") ORDER BY data_id");
        for (std::size_t i = 0; i < data_ids.size(); ++i) s.bind(int(i) + 1, data_ids[i]);
        std::vector<Unit> out;
        while (s.step()) out.push_back(unit_of(s));
        return out;
    });
}

HistorySpan Database::history_span(int64_t data_id, double since, double until) {
    // Two index look-ups rather than an aggregate that would scan the span.
    const auto edge = [&](const std::string& sql, double& t) {
        sqlite::Statement s = impl_->db.prepare(sql);
        s.bind(1, data_id).bind(2, since).bind(3, until);
        if (!s.step()) return false;
        t = s.column_double(0);
        s.reset();
        return true;
    };
    const std::string select = "SELECT " + time_column("t") +
                               " FROM history WHERE data_id = ?1 AND t >= ?2 AND t <= ?3 "
                               "ORDER BY t";
    return guarded([&] {
        HistorySpan span;
        if (edge(select + " LIMIT 1", span.first) && edge(select + " DESC LIMIT 1", span.last))
            span.any = true;
        return span;
    });
}

std::vector<Threshold> Database::thresholds(int64_t data_id,
                                            const std::vector<std::string>& alarm_ids) {
    return guarded([&] {
        sqlite::Statement s = impl_->db.prepare(
            "SELECT " + text_column("alarm_id") + ", " + integer_column("level") + ", " +
            number_column("value") + " FROM thresholds WHERE data_id = ?1 AND alarm_id IN (" +
            parameters(2, alarm_ids.size()) + ") ORDER BY alarm_id");
        s.bind(1, data_id);
        for (std::size_t i = 0; i < alarm_ids.size(); ++i) s.bind(int(i) + 2, alarm_ids[i]);
        std::vector<Threshold> out;
        while (s.step()) {
            Threshold t;
            t.alarm_id = s.column_text(0);
            t.level = s.column_int(1);
            t.has_value = !s.column_is_null(2);
            t.value = s.column_double(2);
            out.push_back(std::move(t));
        }
        return out;
    });
}

std::vector<ErrorCount> Database::errors(int64_t data_id, double since, double until,
                                         std::size_t limit, std::size_t& reasons) {
    return guarded([&] {
        // total(): a sum in floating point, where SUM() of integers fails
        // the whole statement on an overflow.
        sqlite::Statement s = impl_->db.prepare(
            "SELECT " + text_column("reason") + ", total(" + number_column("count") +
            ") FROM errors WHERE data_id = ?1 AND last >= ?2 AND first <= ?3 GROUP BY reason "
            "ORDER BY 2 DESC, reason");
        s.bind(1, data_id).bind(2, since).bind(3, until);
        std::vector<ErrorCount> out;
        reasons = 0;
        while (s.step())
            if (++reasons <= limit) out.push_back({s.column_text(0), s.column_double(1)});
        return out;
    });
}

std::size_t Database::error_spells(int64_t data_id, double since, double until,
                                   const std::function<void(const ErrorSpell&)>& each) {
    return guarded([&] {
        sqlite::Statement s = impl_->db.prepare(
            "SELECT " + text_column("reason") + ", " + number_column("count") + ", " +
            time_column("first") + ", " + time_column("last") +
            " FROM errors WHERE data_id = ?1 AND last >= ?2 AND first <= ?3 ORDER BY minute, "
            "reason");
        s.bind(1, data_id).bind(2, since).bind(3, until);
        std::size_t n = 0;
        ErrorSpell e;
        while (s.step()) {
            e.reason = s.column_text(0);
            e.count = s.column_double(1);
            e.first = s.column_double(2);
            e.last = s.column_double(3);
            each(e);
            ++n;
        }
        return n;
    });
}

void Database::history_times(int64_t data_id, double since, double until,
                             const std::function<void(double)>& each) {
    guarded([&] {
        sqlite::Statement s = impl_->db.prepare(
            "SELECT " + time_column("t") +
            " FROM history WHERE data_id = ?1 AND t >= ?2 AND t <= ?3 ORDER BY t");
        s.bind(1, data_id).bind(2, since).bind(3, until);
        while (s.step()) {
            const double t = s.column_double(0);
            if (sys::printable_time(t)) each(t);
        }
    });
}

std::size_t Database::alarms(int64_t data_id, double since, double until,
                             const std::function<void(const Alarm&)>& each) {
    return guarded([&] {
        const std::string across =
            impl_->clock_steps
                ? ", EXISTS(SELECT 1 FROM clock_step_alarms c WHERE c.alarm = alarms.id)"
                : ", 0";
        sqlite::Statement s = impl_->db.prepare(
            "SELECT " + text_column("alarm_id") + ", " + text_column("key") + ", " +
            integer_column("level") + ", " + text_column("name") + ", " +
            text_column("description_start") + ", " + text_column("description_end") + ", " +
            time_column("started") + ", " + dbvalues::optional_time_column("ended") + across +
            " FROM alarms WHERE data_id = ?1 AND started <= ?3 AND "
            "(ended IS NULL OR ended >= ?2) ORDER BY started, id");
        s.bind(1, data_id).bind(2, since).bind(3, until);
        std::size_t n = 0;
        Alarm a;
        while (s.step()) {
            a.alarm_id = s.column_text(0);
            a.key = s.column_text(1);
            a.level = s.column_int(2);
            a.name = s.column_text(3);
            a.description_start = s.column_text(4);
            a.description_end = s.column_text(5);
            a.started = s.column_double(6);
            a.open = s.column_is_null(7);
            a.ended = s.column_double(7);
            a.across_clock_step = s.column_int(8) != 0;
            each(a);
            ++n;
        }
        return n;
    });
}

std::size_t Database::history(int64_t data_id, double since, double until,
                              const std::function<void(const HistoryRow&)>& row) {
    return guarded([&] {
        // The index on (data_id, t) gives the time order; no sort, one pass.
        // A record of the wrong length is not even loaded.
        sqlite::Statement s = impl_->db.prepare(
            "SELECT " + time_column("t") + ", source = 'cache', CASE WHEN length(record) = " +
            std::to_string(store::kRecordBytes) +
            " THEN record END FROM history WHERE data_id = ?1 AND t >= ?2 AND t <= ?3 "
            "ORDER BY t, id");
        s.bind(1, data_id).bind(2, since).bind(3, until);
        std::size_t skipped = 0;
        while (s.step()) {
            const double t = s.column_double(0);
            const std::vector<unsigned char> record = s.column_blob(2);
            if (record.size() != store::kRecordBytes || !sys::printable_time(t)) {
                ++skipped;
                continue;
            }
            row({t, s.column_int(1) != 0, record.data()});
        }
        return skipped;
    });
}

std::size_t Database::history_out_of_range(int64_t data_id) {
    return guarded([&] {
        // Text and blobs sort after every number, NULL before: three index
        // ranges.
        sqlite::Statement s = impl_->db.prepare(
            "SELECT count(*) FROM history WHERE data_id = ?1 AND (t IS NULL OR t < ?2 OR t > ?3)");
        s.bind(1, data_id).bind(2, sys::kEarliestTime).bind(3, sys::kLatestTime);
        return s.step() ? std::size_t(s.column_int(0)) : 0;
    });
}

}  // namespace report

#endif
