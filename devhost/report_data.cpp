#include "devhost/report_data.h"

#include <sqlite3.h>

namespace report {

namespace {

// A prepared statement, finalized with its scope.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK)
            throw DbError(sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int i, int64_t v) {
        sqlite3_bind_int64(stmt_, i, v);
        return *this;
    }
    Statement& bind(int i, double v) {
        sqlite3_bind_double(stmt_, i, v);
        return *this;
    }
    // True while there is a row.
    bool step() {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw DbError(sqlite3_errmsg(db_));
    }
    bool null(int c) const { return sqlite3_column_type(stmt_, c) == SQLITE_NULL; }
    int64_t integer(int c) const { return sqlite3_column_int64(stmt_, c); }
    double real(int c) const { return sqlite3_column_double(stmt_, c); }
    std::string text(int c) const {
        const auto* p = sqlite3_column_text(stmt_, c);
        return p ? std::string(reinterpret_cast<const char*>(p),
                               std::size_t(sqlite3_column_bytes(stmt_, c)))
                 : std::string();
    }
    const unsigned char* blob(int c, std::size_t& size) const {
        const void* p = sqlite3_column_blob(stmt_, c);
        size = std::size_t(sqlite3_column_bytes(stmt_, c));
        return static_cast<const unsigned char*>(p);
    }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace

struct Database::Impl {
    sqlite3* db = nullptr;
    ~Impl() { sqlite3_close_v2(db); }
};

Database::Database(const std::string& path) : impl_(new Impl) {
    const int rc = sqlite3_open_v2(path.c_str(), &impl_->db, SQLITE_OPEN_READONLY, nullptr);
    if (rc != SQLITE_OK) throw DbError(impl_->db ? sqlite3_errmsg(impl_->db) : sqlite3_errstr(rc));
    // A writer's checkpoint can hold a lock for a moment.
    sqlite3_busy_timeout(impl_->db, 5000);
    Statement version(impl_->db, "PRAGMA user_version");
    const int64_t v = version.step() ? version.integer(0) : 0;
    if (v == 0) throw DbError("not a devhost database (no schema version)");
    if (v != kSchemaVersion)
        throw DbError("schema version " + std::to_string(v) +
                      (v > kSchemaVersion ? ", newer than" : ", not") + " the version " +
                      std::to_string(kSchemaVersion) + " this devhost reads");
}

Database::~Database() = default;

std::vector<Unit> Database::units() {
    Statement s(impl_->db,
                "SELECT data_id, device_type, port, address, first_seen, last_seen FROM units "
                "ORDER BY data_id");
    std::vector<Unit> out;
    while (s.step()) {
        Unit u;
        u.data_id = s.integer(0);
        u.device_type = s.text(1);
        u.port = s.text(2);
        u.has_address = !s.null(3);
        u.address = s.integer(3);
        u.first_seen = s.real(4);
        u.last_seen = s.real(5);
        out.push_back(std::move(u));
    }
    return out;
}

HistorySpan Database::history_span(int64_t data_id, double since, double until) {
    // Two index look-ups rather than an aggregate that would scan the span.
    HistorySpan span;
    Statement first(impl_->db,
                    "SELECT t FROM history WHERE data_id = ?1 AND t >= ?2 AND t <= ?3 "
                    "ORDER BY t LIMIT 1");
    first.bind(1, data_id).bind(2, since).bind(3, until);
    if (!first.step()) return span;
    span.rows = 1;
    span.first = first.real(0);
    Statement last(impl_->db,
                   "SELECT t FROM history WHERE data_id = ?1 AND t >= ?2 AND t <= ?3 "
                   "ORDER BY t DESC LIMIT 1");
    last.bind(1, data_id).bind(2, since).bind(3, until);
    span.last = last.step() ? last.real(0) : span.first;
    return span;
}

std::vector<Threshold> Database::thresholds(int64_t data_id) {
    Statement s(impl_->db,
                "SELECT alarm_id, level, value FROM thresholds WHERE data_id = ?1 "
                "ORDER BY alarm_id");
    s.bind(1, data_id);
    std::vector<Threshold> out;
    while (s.step()) {
        Threshold t;
        t.alarm_id = s.text(0);
        t.level = s.integer(1);
        t.has_value = !s.null(2);
        t.value = s.real(2);
        out.push_back(std::move(t));
    }
    return out;
}

std::vector<ErrorCount> Database::errors(int64_t data_id, double since, double until) {
    Statement s(impl_->db,
                "SELECT reason, SUM(count) FROM errors WHERE data_id = ?1 AND last >= ?2 AND "
                "first <= ?3 GROUP BY reason ORDER BY 2 DESC, reason");
    s.bind(1, data_id).bind(2, since).bind(3, until);
    std::vector<ErrorCount> out;
    while (s.step()) out.push_back({s.text(0), s.integer(1)});
    return out;
}

std::vector<Alarm> Database::alarms(int64_t data_id, double since, double until) {
    Statement s(impl_->db,
                "SELECT alarm_id, key, level, name, description_start, description_end, started, "
                "ended FROM alarms WHERE data_id = ?1 AND started <= ?3 AND "
                "(ended IS NULL OR ended >= ?2) ORDER BY started, id");
    s.bind(1, data_id).bind(2, since).bind(3, until);
    std::vector<Alarm> out;
    while (s.step()) {
        Alarm a;
        a.alarm_id = s.text(0);
        a.key = s.text(1);
        a.level = s.integer(2);
        a.name = s.text(3);
        a.description_start = s.text(4);
        a.description_end = s.text(5);
        a.started = s.real(6);
        a.open = s.null(7);
        a.ended = s.real(7);
        out.push_back(std::move(a));
    }
    return out;
}

std::size_t Database::history(int64_t data_id, double since, double until,
                              const std::function<void(const HistoryRow&)>& row) {
    Statement s(impl_->db,
                "SELECT t, source = 'cache', record FROM history WHERE data_id = ?1 AND "
                "t >= ?2 AND t <= ?3 ORDER BY t, id");
    s.bind(1, data_id).bind(2, since).bind(3, until);
    std::size_t skipped = 0;
    while (s.step()) {
        std::size_t size = 0;
        const unsigned char* record = s.blob(2, size);
        if (record == nullptr || size != kRecordBytes) {
            ++skipped;
            continue;
        }
        row({s.real(0), s.integer(1) != 0, record});
    }
    return skipped;
}

}  // namespace report
