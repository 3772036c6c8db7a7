// Only in a build with the database (see report.cpp).
#if MIRVAK_HAVE_DATABASE

#include "devhost/report_data.h"

#include "devhost/sqlite_db.h"
#include "devhost/store.h"

namespace report {

namespace {

// Runs f; an SQLite failure reaches the caller as a DbError with its text.
template <typename F>
auto guarded(F&& f) -> decltype(f()) {
    // Only sqlite::Error is translated. Other exception types, including those thrown by the row
    // callback of history(), pass through unchanged.
    try {
        return f();
    } catch (const sqlite::Error& e) {
        throw DbError(e.what());
    }
}

}  // namespace

// The state behind impl_: the constructor fills both fields, and the queries then only read
// clock_steps.
struct Database::Impl {
    sqlite::Db db;
    bool clock_steps = false;  // the file has the clock step tables
};

Database::Database(const std::string& path) : impl_(new Impl) {
    // The version is checked before any table is touched, so a file with another schema gives a
    // clear message and not a failed query later.
    const int64_t v = guarded([&] {
        impl_->db = sqlite::Db::open(path, sqlite::Db::Mode::ReadOnly);
        // A writer's checkpoint can hold a lock for a moment.
        impl_->db.busy_timeout(5000);
        return impl_->db.query_int("PRAGMA user_version");
    });
    // SQLite reports user_version 0 for a file in which it was never set, which is how a foreign
    // database is told apart.
    if (v == 0) throw DbError("not a devhost database (no schema version)");
    // The version the store writes is the one the report reads.
    constexpr int kVersion = store::kSchemaVersion;
    // Only an exact match passes, older files included. If kVersion were 5, a file at 6 would give
    // "schema version 6, newer than the version 5 this devhost reads", and one at 4 "schema
    // version 4, not the version 5 this devhost reads".
    if (v != kVersion)
        throw DbError("schema version " + std::to_string(v) +
                      (v > kVersion ? ", newer than" : ", not") + " the version " +
                      std::to_string(kVersion) + " this devhost reads");
    // Both tables must exist, hence the count of 2. With just one of them the flag stays false,
    // since alarms() and clock_steps() each name a table whose absence would make their query
    // fail.
    impl_->clock_steps = guarded([&] {
        return impl_->db.query_int(
                   "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND "
                   "name IN ('clock_steps', 'clock_step_alarms')") == 2;
    });
}

std::vector<ClockStep> Database::clock_steps(double since, double until) {
    if (!impl_->clock_steps) return {};
    return guarded([&] {
        // A step belongs to the span by the time the clock landed on, both ends included: a step
        // from 100 back to 50 is left out of the span 60 to 200. The order is by id because times
        // may run backwards across a step.
        sqlite::Statement s = impl_->db.prepare(
            "SELECT from_t, to_t FROM clock_steps WHERE to_t >= ?1 AND to_t <= ?2 ORDER BY id");
        s.bind(1, since).bind(2, until);
        std::vector<ClockStep> out;
        while (s.step()) out.push_back({s.column_double(0), s.column_double(1)});
        return out;
    });
}

// Defined here, where Impl is a complete type and can be destroyed.
Database::~Database() = default;

std::vector<Unit> Database::units() {
    return guarded([&] {
        sqlite::Statement s = impl_->db.prepare(
            "SELECT data_id, device_type, port, address, first_seen, last_seen FROM units "
            "ORDER BY data_id");
        std::vector<Unit> out;
        while (s.step()) {
            Unit u;
            u.data_id = s.column_int(0);
            u.device_type = s.column_text(1);
            u.port = s.column_text(2);
            // Tells a NULL address from a real 0, so has_address must be checked before address is
            // used.
            u.has_address = !s.column_is_null(3);
            u.address = s.column_int(3);
            u.first_seen = s.column_double(4);
            u.last_seen = s.column_double(5);
            out.push_back(std::move(u));
        }
        return out;
    });
}

HistorySpan Database::history_span(int64_t data_id, double since, double until) {
    // Two index look-ups rather than an aggregate that would scan the span.
    const auto edge = [&](const char* sql, double& t) {
        // Finds one end of the span. When no row matches it returns false and leaves t as it was.
        sqlite::Statement s = impl_->db.prepare(sql);
        s.bind(1, data_id).bind(2, since).bind(3, until);
        if (!s.step()) return false;
        t = s.column_double(0);
        s.reset();
        return true;
    };
    return guarded([&] {
        HistorySpan span;
        // If the first look-up finds nothing, the second is skipped and any stays false, so first
        // and last count only when any is true. A single record gives the same time for both.
        if (edge("SELECT t FROM history WHERE data_id = ?1 AND t >= ?2 AND t <= ?3 "
                 "ORDER BY t LIMIT 1",
                 span.first) &&
            edge("SELECT t FROM history WHERE data_id = ?1 AND t >= ?2 AND t <= ?3 "
                 "ORDER BY t DESC LIMIT 1",
                 span.last))
            span.any = true;
        return span;
    });
}

std::vector<Threshold> Database::thresholds(int64_t data_id) {
    return guarded([&] {
        sqlite::Statement s = impl_->db.prepare(
            "SELECT alarm_id, level, value FROM thresholds WHERE data_id = ?1 "
            "ORDER BY alarm_id");
        s.bind(1, data_id);
        std::vector<Threshold> out;
        while (s.step()) {
            Threshold t;
            t.alarm_id = s.column_text(0);
            t.level = s.column_int(1);
            // A threshold row may carry a level without a value; value has meaning only when
            // has_value is true.
            t.has_value = !s.column_is_null(2);
            t.value = s.column_double(2);
            out.push_back(std::move(t));
        }
        return out;
    });
}

std::vector<ErrorCount> Database::errors(int64_t data_id, double since, double until) {
    return guarded([&] {
        // Takes rows whose first to last period overlaps the span, and adds their whole count. A
        // row covering 100 to 200 with count 8 adds all 8 to a span of 150 to 300. Ordering by
        // column 2 puts the largest sum first, with ties by reason.
        sqlite::Statement s = impl_->db.prepare(
            "SELECT reason, SUM(count) FROM errors WHERE data_id = ?1 AND last >= ?2 AND "
            "first <= ?3 GROUP BY reason ORDER BY 2 DESC, reason");
        s.bind(1, data_id).bind(2, since).bind(3, until);
        std::vector<ErrorCount> out;
        while (s.step()) out.push_back({s.column_text(0), s.column_int(1)});
        return out;
    });
}

std::vector<Alarm> Database::alarms(int64_t data_id, double since, double until) {
    return guarded([&] {
        // Without the clock step tables a constant 0 stands in, so the result has column 8 either
        // way and the reading loop needs no second form.
        const std::string across =
            impl_->clock_steps
                ? ", EXISTS(SELECT 1 FROM clock_step_alarms c WHERE c.alarm = alarms.id)"
                : ", 0";
        // Selects by overlap, not by start: an alarm from 100 to 200 is in the span 150 to 300,
        // and so is one that started at 100 and has no end yet.
        sqlite::Statement s = impl_->db.prepare(
            "SELECT alarm_id, key, level, name, description_start, description_end, started, "
            "ended" +
            across +
            " FROM alarms WHERE data_id = ?1 AND started <= ?3 AND "
            "(ended IS NULL OR ended >= ?2) ORDER BY started, id");
        s.bind(1, data_id).bind(2, since).bind(3, until);
        std::vector<Alarm> out;
        while (s.step()) {
            Alarm a;
            a.alarm_id = s.column_text(0);
            a.key = s.column_text(1);
            a.level = s.column_int(2);
            a.name = s.column_text(3);
            a.description_start = s.column_text(4);
            a.description_end = s.column_text(5);
            a.started = s.column_double(6);
            // A NULL end means the alarm is still open; test open before relying on ended.
            a.open = s.column_is_null(7);
            a.ended = s.column_double(7);
            a.across_clock_step = s.column_int(8) != 0;
            out.push_back(std::move(a));
        }
        return out;
    });
}

std::size_t Database::history(int64_t data_id, double since, double until,
                              const std::function<void(const HistoryRow&)>& row) {
    // Rows go to the callback one at a time, while the statement is still running, so a long
    // history is never held in memory as a whole. The return value counts the records left out for
    // their size.
    return guarded([&] {
        // The index on (data_id, t) gives the time order; no sort, one pass.
        sqlite::Statement s = impl_->db.prepare(
            "SELECT t, source = 'cache', record FROM history WHERE data_id = ?1 AND "
            "t >= ?2 AND t <= ?3 ORDER BY t, id");
        s.bind(1, data_id).bind(2, since).bind(3, until);
        std::size_t skipped = 0;
        while (s.step()) {
            const std::vector<unsigned char> record = s.column_blob(2);
            // The callback gets a bare pointer with no length, so the size has to be right before
            // the call. A record of another size is counted and passed over, and the rest are
            // still read.
            if (record.size() != kRecordBytes) {
                ++skipped;
                continue;
            }
            // The pointer refers to this iteration's vector and is valid only during the call; a
            // callback that needs the bytes later must copy them.
            row({s.column_double(0), s.column_int(1) != 0, record.data()});
        }
        return skipped;
    });
}

}  // namespace report

#endif
