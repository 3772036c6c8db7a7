// SPDX-License-Identifier: Apache-2.0
#include "devhost/store/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "sys/out_path.h"

// Built with SQLite, or (the mipsel build) as a store that refuses to open.
// The guard also keeps a preprocessor pass over every devhost source that
// the target build makes (its check for host headers) off <sqlite3.h>.
#if MIRVAK_HAVE_DATABASE

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "devhost/store/sqlite_db.h"
#include "record/fields.h"
#include "record/mirvak_data.h"

namespace store {

static_assert(sizeof(mirvak_Data_t) == kRecordBytes, "the store keeps the published record");

namespace {

// The tables of version 1, as the export and the report read them.
const char* const kSchema = R"sql(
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
)sql";

// Tables added to version 1 since: created in a file that lacks them, so a
// reader of the first tables only (an older devhost) reads the file as it
// did. A clock step (from_t: the round before, to_t: the round after), and
// the alarms open across it.
const char* const kAddedTables = R"sql(
CREATE TABLE IF NOT EXISTS clock_steps(id INTEGER PRIMARY KEY, from_t REAL NOT NULL,
  to_t REAL NOT NULL);
CREATE TABLE IF NOT EXISTS clock_step_alarms(step INTEGER NOT NULL, alarm INTEGER NOT NULL,
  PRIMARY KEY(step, alarm));
)sql";

// Version 2: the main quantities of each history record as real columns,
// for SQL (the record itself is a BLOB). One row a history row, under its
// id, written in the round's transaction and deleted with it; NULL where
// the record does not report the quantity. No index beside it: a round
// writes a fifth more than without readings instead of two thirds more, and
// a query over a unit's week scans it in some 40 ms. Version 3 added source,
// the history row's: 'cache' for a record republished from the cache at a
// restart, whose values were measured before it (the record itself carries
// the restart's time), so that queries of measurements leave it out.
const char* const kReadingsSchema = R"sql(
CREATE TABLE readings(id INTEGER PRIMARY KEY, data_id INTEGER NOT NULL, t REAL NOT NULL,
  bus_voltage_v REAL, load_current_a REAL, battery1_current_a REAL, battery2_current_a REAL,
  ac1_phase_a_v REAL, ac1_phase_b_v REAL, ac1_phase_c_v REAL, ac1_frequency_hz REAL,
  ac2_phase_a_v REAL, ac2_phase_b_v REAL, ac2_phase_c_v REAL, ac2_frequency_hz REAL,
  rectifier_voltage_v REAL, rectifier_current_a REAL, rectifier_modules INTEGER,
  source TEXT NOT NULL DEFAULT 'poll' CHECK(source IN ('poll','cache')));
CREATE TRIGGER IF NOT EXISTS history_deleted AFTER DELETE ON history BEGIN
  DELETE FROM readings WHERE id = old.id;
END;
)sql";

// The readings columns taken from one element of the record, in the
// table's order after t; rectifier_current_a and rectifier_modules follow.
// Each field's place is found once, when the program is built.
struct ReadingColumn {
    const char* column;
    rec::Place place;
    int ac_input;  // the AC input the value belongs to, or -1
};
constexpr ReadingColumn reading_column(const char* column, const char* field) {
    constexpr const char kAcInput[] = "ac.acChannel[";
    std::size_t i = 0;
    while (kAcInput[i] != '\0' && field[i] == kAcInput[i]) ++i;
    return {column, rec::find(field), kAcInput[i] == '\0' ? field[i] - '0' : -1};
}
constexpr ReadingColumn kReadingColumns[] = {
    reading_column("bus_voltage_v", "dc.out_v"),
    reading_column("load_current_a", "dc.out_i"),
    reading_column("battery1_current_a", "dc.m_value[0]"),
    reading_column("battery2_current_a", "dc.m_value[1]"),
    reading_column("ac1_phase_a_v", "ac.acChannel[0].a"),
    reading_column("ac1_phase_b_v", "ac.acChannel[0].b"),
    reading_column("ac1_phase_c_v", "ac.acChannel[0].c"),
    reading_column("ac1_frequency_hz", "ac.acChannel[0].f"),
    reading_column("ac2_phase_a_v", "ac.acChannel[1].a"),
    reading_column("ac2_phase_b_v", "ac.acChannel[1].b"),
    reading_column("ac2_phase_c_v", "ac.acChannel[1].c"),
    reading_column("ac2_frequency_hz", "ac.acChannel[1].f"),
    reading_column("rectifier_voltage_v", "rc.common"),
};
constexpr int kAcCountAt = rec::offset_of("ac.channel_count");
constexpr int kModuleCountAt = rec::offset_of("rc.channel_count");
constexpr rec::Place kModules = rec::find("rc.rcChannel");
static_assert(kAcCountAt >= 0 && kModuleCountAt >= 0 && kModules.valid(), "readings' fields");

// Version 2 to 3: the source column, filled from the history.
const char* const kReadingsSource = R"sql(
ALTER TABLE readings ADD COLUMN source TEXT NOT NULL DEFAULT 'poll'
  CHECK(source IN ('poll','cache'));
UPDATE readings SET source = 'cache' WHERE id IN (SELECT id FROM history WHERE source = 'cache');
)sql";

// The insert: id, data_id, t, the readings of bind_readings, then source.
std::string readings_insert() {
    std::string cols = "id, data_id, t", values = "?1, ?2, ?3";
    int n = 3;
    for (const ReadingColumn& c : kReadingColumns) {
        cols += std::string(", ") + c.column;
        values += ", ?" + std::to_string(++n);
    }
    cols += ", rectifier_current_a, rectifier_modules, source";
    for (int i = 1; i <= 3; ++i) values += ", ?" + std::to_string(n + i);
    return "INSERT INTO readings(" + cols + ") VALUES(" + values + ")";
}

// An element's value for the readings, or NaN (NULL) where the record does
// not report it: beyond its count, or a count beyond the record's capacity
// (the decoder skipped those values; the slots hold older ones), or an AC
// input that ac.channel_count does not announce.
double reading(const unsigned char* r, const ReadingColumn& c) {
    const rec::Place& p = c.place;
    if (rec::stored(r, p) == 0 || (p.count_at >= 0 && r[p.count_at] > p.field->count)) return NAN;
    if (c.ac_input >= 0 && r[kAcCountAt] <= unsigned(c.ac_input)) return NAN;
    return rec::number_at(r, p);
}

// A single's value as the unit meant it: the shortest decimal that reads
// back to the single (47.62, not 47.6199989318848), so SQL shows and
// compares what the views show.
double as_meant(float v) {
    char text[32];
    const char* end = std::to_chars(text, text + sizeof text, v).ptr;
    double d = NAN;
    std::from_chars(text, end, d);
    return d;
}

// Binds one record's readings to the insert, from parameter 4 on.
void bind_readings(sqlite::Statement& s, const unsigned char* r, const std::string& source) {
    int n = 3;
    const auto put = [&](double v) {
        if (std::isfinite(v))
            s.bind(++n, as_meant(float(v)));
        else
            s.bind_null(++n);
    };
    for (const ReadingColumn& c : kReadingColumns) put(reading(r, c));
    // The modules' value places, found once.
    static const std::vector<rec::Place> kValues = [] {
        std::vector<rec::Place> v;
        for (unsigned i = 0; i < kModules.count; ++i)
            v.push_back(kModules.element(i).member("value"));
        return v;
    }();
    const unsigned modules = r[kModuleCountAt];
    double total = NAN;
    if (modules > 0 && modules <= kModules.count) {
        total = 0;
        for (unsigned i = 0; i < modules; ++i) total += double(rec::f32_at(r, kValues[i]));
    }
    put(total);
    s.bind(++n, int64_t(modules));
    s.bind(++n, source);
}

// While pruning has caught up, look for expired history once a minute.
constexpr double kPruneCheckInterval = 60;

std::string quoted(const std::string& path) { return "'" + path + "'"; }

bool damaged(int primary) { return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB; }

// What to do with a damaged database: what SQLite can still read, dumped
// into a new file that devhost takes as its own. Debian's sqlite3 has no
// `.recover` (it lacks the page table that command reads), and a dump that
// met damage ends in a ROLLBACK that would undo all it saved.
std::string recovery_hint(const std::string& path) {
    return "to recover it, stop devhost and run: (sqlite3 " + quoted(path) +
           " .dump | sed 's/^ROLLBACK; -- due to errors$/COMMIT;/'; echo 'PRAGMA user_version = " +
           std::to_string(kSchemaVersion) + ";') | sqlite3 " + quoted(path + ".recovered");
}

// SQLite's text, with the way out when it says the file is damaged.
std::string problem(const std::string& path, const sqlite::Error& e) {
    std::string text = e.what();
    if (damaged(e.primary())) text += "; " + recovery_hint(path);
    return text;
}

// A time as the store's lines show it: UTC to the second.
std::string utc_text(double t) {
    const std::time_t s = std::time_t(std::floor(t));
    std::tm tm{};
    char buf[40] = "?";
    if (gmtime_r(&s, &tm) != nullptr) std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return buf;
}

// A length of time in the unit that reads best.
std::string span_text(double seconds) {
    char buf[48];
    if (seconds < 120)
        std::snprintf(buf, sizeof buf, "%.0f s", seconds);
    else if (seconds < 5400)
        std::snprintf(buf, sizeof buf, "%.0f min", seconds / 60);
    else if (seconds < 2 * 86400)
        std::snprintf(buf, sizeof buf, "%.1f h", seconds / 3600);
    else
        std::snprintf(buf, sizeof buf, "%.1f days", seconds / 86400);
    return buf;
}

std::string rounds_text(long n) { return std::to_string(n) + (n == 1 ? " round" : " rounds"); }

// Keeps a second writer out: an flock on the database file itself, so that
// every name of the file (a link, a hard link) meets the same lock; SQLite's
// own locks are fcntl locks, which Linux keeps apart from flock. The lock
// file beside the database (its links followed) names the holder's pid and
// is flocked too, which keeps out an older devhost that locks only that
// file. Readers take neither. Both descriptors are close-on-exec, so a child
// (the simulator) never holds the lock past devhost's end; they are closed
// only after SQLite has closed the database (closing any descriptor of a
// file drops the process's fcntl locks on it).
class LockFile {
public:
    explicit LockFile(const std::string& db_path) {
        const std::string db = quoted(db_path);
        const sys::PathInfo file = sys::judge_path(db_path);
        if (file.kind == sys::PathKind::Unreachable)
            throw StoreError("database " + db + ": " + file.error);
        std::string error;
        if (!companions_sound(db_path, error)) throw StoreError("database " + db + ": " + error);
        const std::string lock_path = file.target + ".lock";
        lock_fd_ = open_lock_file(db, lock_path);
        // Created here when missing, so that there is a file to lock; SQLite
        // takes an empty file as a new database.
        db_fd_ = ::open(file.target.c_str(),
                        O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
        if (db_fd_ < 0) {
            const int err = errno;
            close_all();
            throw StoreError("database " + db + ": cannot open it: " + std::strerror(err));
        }
        struct stat st {};
        if (::fstat(db_fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
            close_all();
            throw StoreError("database " + db + " is not a regular file");
        }
        const bool file_locked = ::flock(db_fd_, LOCK_EX | LOCK_NB) == 0;
        const int file_err = errno;
        const bool name_locked = ::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0;
        const int name_err = errno;
        if (!file_locked || !name_locked) {
            // The pid is the holder's only while its lock file is held: one
            // that came by another name of the file left this one stale.
            std::string holder;
            char buf[32] = {};
            if (!name_locked && ::pread(lock_fd_, buf, sizeof buf - 1, 0) > 0) {
                const long pid = std::strtol(buf, nullptr, 10);
                if (pid > 0) holder = " (pid " + std::to_string(pid) + ")";
            }
            close_all();
            const int err = !file_locked ? file_err : name_err;
            if (err == EWOULDBLOCK)
                throw StoreError("database " + db + " is in use by another devhost" + holder +
                                 "; only one may write to it at a time");
            throw StoreError("database " + db + ": cannot lock it: " + std::strerror(err));
        }
        // Another name of the file is refused once the lock is ours: a
        // writer under that name is named as such.
        if (st.st_nlink > 1) {
            close_all();
            std::string why = links_problem(db_path);
            if (why.empty()) why = "the file has " + std::to_string(st.st_nlink) + " names";
            throw StoreError("database " + db + ": " + why);
        }
        // The pid is only for the message above; the lock is the flock.
        const std::string pid = std::to_string(::getpid()) + "\n";
        if (::ftruncate(lock_fd_, 0) == 0 && ::pwrite(lock_fd_, pid.data(), pid.size(), 0) < 0) {
        }
    }
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;
    // The lock file stays: removing it would let a writer that opened it
    // just before lock an unlinked file while a third one creates a new one.
    ~LockFile() { close_all(); }

private:
    // The lock file, never through a link (one planted there would have its
    // target emptied and overwritten with the pid), nor a FIFO or a device.
    static int open_lock_file(const std::string& db, const std::string& lock_path) {
        const std::string lock = quoted(lock_path);
        struct stat st {};
        const int fd =
            ::open(lock_path.c_str(),
                   O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
        if (fd < 0) {
            const int err = errno;
            if (err == EROFS)
                throw StoreError("database " + db + " is read-only: its folder is on a " +
                                 "read-only file system");
            if (err == EACCES || err == EPERM)
                throw StoreError("database " + db +
                                 " is not writable: cannot create its lock file " + lock + " (" +
                                 std::strerror(err) + ")");
            if (err == ELOOP)
                throw StoreError("database " + db + ": its lock file " + lock +
                                 " is a symbolic link; refused");
            throw StoreError("database " + db + ": cannot open its lock file " + lock + ": " +
                             std::strerror(err));
        }
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            throw StoreError("database " + db + ": its lock file " + lock +
                             " is not a regular file; refused");
        }
        return fd;
    }

    void close_all() {
        if (db_fd_ >= 0) ::close(db_fd_);
        if (lock_fd_ >= 0) ::close(lock_fd_);
        db_fd_ = lock_fd_ = -1;
    }

    int lock_fd_ = -1;
    int db_fd_ = -1;
};

// Copies the write-ahead log back into the database on a connection and a
// thread of its own. A checkpoint ends in fsync calls that can take tens of
// milliseconds; done in the writer's commit (SQLite's automatic checkpoint)
// they would land in a round now and then. A passive checkpoint never waits
// for the writer, nor the writer for it.
class Checkpointer {
public:
    Checkpointer(const std::string& path, int busy_timeout_ms, int frames)
        : db_(sqlite::Db::open(path, sqlite::Db::Mode::ReadWrite)), frames_(frames) {
        db_.busy_timeout(busy_timeout_ms);
        thread_ = std::thread([this] { run(); });
    }
    Checkpointer(const Checkpointer&) = delete;
    Checkpointer& operator=(const Checkpointer&) = delete;
    ~Checkpointer() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

    // SQLite's hook after each commit, with the frames now in the log. A
    // writer that outpaces the thread (rounds back to back, a long prune)
    // never lets a checkpoint finish, and the log would only grow: past
    // four times the mark the writer waits for the thread's checkpoint and
    // then makes one itself, which finishes, as it writes nothing meanwhile.
    static int on_commit(void* self, sqlite3* db, const char* name, int frames) {
        auto* c = static_cast<Checkpointer*>(self);
        if (frames >= 4 * c->frames_)
            c->checkpoint_here(db, name);
        else if (frames >= c->frames_)
            c->request();
        return SQLITE_OK;
    }

private:
    void request() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pending_ = true;
        }
        wake_.notify_one();
    }

    void checkpoint_here(sqlite3* db, const char* name) {
        std::unique_lock<std::mutex> lock(mutex_);
        idle_.wait(lock, [this] { return !running_; });
        pending_ = false;
        sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }

    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return pending_ || stop_; });
            if (stop_) return;
            pending_ = false;
            running_ = true;
            lock.unlock();
            // A failure (a full disk) leaves the log to grow until a later
            // checkpoint succeeds; the writer reports its own failures.
            try {
                db_.exec("PRAGMA wal_checkpoint(PASSIVE)");
            } catch (const sqlite::Error&) {
            }
            lock.lock();
            running_ = false;
            idle_.notify_all();
        }
    }

    sqlite::Db db_;
    const int frames_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    bool pending_ = false;
    bool running_ = false;
    bool stop_ = false;
    std::thread thread_;
};

class SqliteStore final : public Store {
public:
    SqliteStore(const std::string& path, const Options& options) : path_(path), options_(options) {
        const std::string db = quoted(path);
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            throw StoreError("database " + db + " is not a regular file");
        lock_.emplace(path);
        try {
            db_ = sqlite::Db::open(path, sqlite::Db::Mode::Create);
            if (db_.read_only()) throw StoreError("database " + db + " is read-only");
            db_.busy_timeout(options.busy_timeout_ms);
            prepare_schema();
            load_state();
            for (const char* suffix : {"-wal", "-shm"})
                if (::stat((path + suffix).c_str(), &st) == 0)
                    side_files_.emplace_back(path + suffix, std::pair(st.st_dev, st.st_ino));
            checkpointer_ = std::make_unique<Checkpointer>(path, options.busy_timeout_ms,
                                                           options.checkpoint_frames);
            sqlite3_wal_hook(db_.handle(), &Checkpointer::on_commit, checkpointer_.get());
        } catch (const sqlite::Error& e) {
            if (e.primary() == SQLITE_NOTADB) throw StoreError(db + " is not an SQLite database");
            if (e.primary() == SQLITE_READONLY)
                throw StoreError("database " + db + " is read-only (" + e.what() + ")");
            throw StoreError("database " + db + ": " + problem(path, e));
        }
    }

    ~SqliteStore() override {
        if (in_round_) sqlite::rollback_quietly(db_);
        if (db_.is_open()) sqlite3_wal_hook(db_.handle(), nullptr, nullptr);
        // SQLite's last close removes the log and its index by name, but not
        // once the database was deleted under it. After a deletion or a
        // replacement those names are either still ours, and must go (a log
        // left there would be replayed into a database made later under that
        // name), or another file's, which is kept.
        if (db_.is_open() && !gone_.empty()) {
            if (side_files_are_ours()) {
                for (const auto& side : side_files_) ::unlink(side.first.c_str());
            } else {
                int keep = 1;
                sqlite3_file_control(db_.handle(), "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
            }
        }
        // The checkpointer's connection closes first, so that the writer's
        // close, the last one, checkpoints the log and removes it.
        checkpointer_.reset();
    }

    const std::string& path() const override { return path_; }

    std::optional<CachedRecord> cached_record(int64_t data_id) override {
        try {
            read_cache_.bind(1, data_id);
            if (!read_cache_.step()) return std::nullopt;
            CachedRecord c;
            c.t = read_cache_.column_double(0);
            c.record = read_cache_.column_blob(1);
            read_cache_.reset();
            return c;
        } catch (const sqlite::Error& e) {
            throw StoreError("database " + quoted(path_) +
                             ": cannot read the cache: " + problem(path_, e));
        }
    }

    std::map<std::string, AlarmRow> open_alarms(int64_t data_id) override {
        std::map<std::string, AlarmRow> out;
        try {
            read_open_.bind(1, data_id);
            while (read_open_.step()) {
                AlarmRow a;
                a.id = read_open_.column_int(0);
                a.data_id = read_open_.column_int(1);
                a.alarm_id = read_open_.column_text(2);
                a.key = read_open_.column_text(3);
                a.level = int(read_open_.column_int(4));
                a.name = read_open_.column_text(5);
                a.description_start = read_open_.column_text(6);
                if (!read_open_.column_is_null(7)) a.description_end = read_open_.column_text(7);
                a.started = read_open_.column_double(8);
                if (!read_open_.column_is_null(9)) a.ended = read_open_.column_double(9);
                out[a.key] = a;  // the latest occurrence of a key wins
            }
        } catch (const sqlite::Error& e) {
            throw StoreError("database " + quoted(path_) +
                             ": cannot read open alarms: " + problem(path_, e));
        }
        return out;
    }

    void begin_round(double t) override {
        if (in_round_) throw std::logic_error("store: begin_round inside a round");
        in_round_ = true;
        failed_ = false;
        error_.clear();
        error_code_ = 0;
        undo_.clear();
        rounds_ = 0;
        step_in_round_ = false;
        t_ = t;
        note_clock(t);
        check_file();
        if (!gone_.empty()) {
            failed_ = true;
            error_ = gone_;
            return;
        }
        attempt([&] {
            begin_.run();
            if (pending_step_) record_step(*pending_step_);
        });
    }

    void unit_seen(int64_t data_id, const UnitInfo& unit, double t) override {
        in_round("unit_seen");
        data_ids_.insert(data_id);
        attempt([&] {
            upsert_unit_.bind(1, data_id).bind(2, unit.device_type).bind(5, t);
            if (unit.port)
                upsert_unit_.bind(3, *unit.port);
            else
                upsert_unit_.bind_null(3);
            if (unit.address)
                upsert_unit_.bind(4, *unit.address);
            else
                upsert_unit_.bind_null(4);
            upsert_unit_.run();
        });
    }

    void add_history(int64_t data_id, double t, int64_t round, Source source,
                     const unsigned char* record, std::size_t length) override {
        in_round("add_history");
        check_length(length);
        data_ids_.insert(data_id);
        ++rounds_;
        attempt([&] {
            add_history_.bind(1, data_id).bind(2, t).bind(3, round);
            const std::string from = source == Source::Poll ? "poll" : "cache";
            add_history_.bind(4, from);
            add_history_.bind_blob(5, record, length).run();
            add_reading_.bind(1, db_.last_insert_rowid()).bind(2, data_id).bind(3, t);
            bind_readings(add_reading_, record, from);
            add_reading_.run();
        });
    }

    void set_cache(int64_t data_id, double t, const unsigned char* record,
                   std::size_t length) override {
        in_round("set_cache");
        check_length(length);
        attempt([&] { set_cache_.bind(1, data_id).bind(2, t).bind_blob(3, record, length).run(); });
    }

    void alarm_started(int64_t data_id, const AlarmStart& alarm, double t) override {
        in_round("alarm_started");
        attempt([&] {
            const Key key{data_id, alarm.key};
            auto it = open_ids_.find(key);
            if (it != open_ids_.end()) end_alarm(key, it->second, nullptr, t);
            add_alarm_.bind(1, data_id).bind(2, alarm.alarm_id).bind(3, alarm.key);
            add_alarm_.bind(4, alarm.level).bind(5, alarm.name).bind(6, alarm.description);
            add_alarm_.bind(7, t).run();
            remember(key, db_.last_insert_rowid());
        });
    }

    void alarm_ended(int64_t data_id, const std::string& key, const std::string& description,
                     double t) override {
        in_round("alarm_ended");
        attempt([&] {
            const Key k{data_id, key};
            auto it = open_ids_.find(k);
            if (it != open_ids_.end()) end_alarm(k, it->second, &description, t);
        });
    }

    void set_thresholds(int64_t data_id, const std::vector<Threshold>& thresholds) override {
        in_round("set_thresholds");
        attempt([&] {
            clear_thresholds_.bind(1, data_id).run();
            for (const Threshold& th : thresholds) {
                add_threshold_.bind(1, data_id).bind(2, th.alarm_id).bind(3, th.level);
                if (th.value)
                    add_threshold_.bind(4, *th.value);
                else
                    add_threshold_.bind_null(4);
                add_threshold_.run();
            }
        });
    }

    void add_error(int64_t data_id, double t, const std::string& reason) override {
        in_round("add_error");
        attempt([&] {
            add_error_.bind(1, data_id).bind(2, int64_t(std::floor(t / 60.0))).bind(3, reason);
            add_error_.bind(4, t).run();
        });
    }

    RoundResult commit_round() override {
        in_round("commit_round");
        in_round_ = false;
        double next_prune = next_prune_t_;
        attempt([&] {
            next_prune = prune();
            commit_.run();
        });
        losses_.rounds += rounds_;
        if (failed_) {
            rollback();
            return failure();
        }
        next_prune_t_ = next_prune;
        RoundResult r = success();
        if (step_in_round_) {
            r.clock_notice = step_notice(*pending_step_);
            if (pending_step_->to_t > pending_step_->from_t) ahead_steps_.push_back(*pending_step_);
            pending_step_.reset();
        }
        return r;
    }

    Losses losses() const override { return losses_; }

    std::string finish() override {
        if (!in_streak_) return std::string();
        const std::string line = "database " + quoted(path_) +
                                 ": writing still failed when the run ended; " + streak_tally();
        end_streak();
        return line;
    }

private:
    using Key = std::pair<int64_t, std::string>;

    void prepare_schema() {
        const std::string db = quoted(path_);
        const int64_t version = db_.query_int("PRAGMA user_version");
        const std::string unreadable = version_problem(version, false);
        if (!unreadable.empty()) throw StoreError("database " + db + ": " + unreadable);
        if (version == 0 && db_.query_int("SELECT count(*) FROM sqlite_master") > 0)
            throw StoreError(db + " is an SQLite database of another application (it has " +
                             "tables but no devhost schema version); it is left as it is");
        // A file of a devhost version must hold its tables before anything
        // in it changes.
        if (version > 0) prepare_statements();
        // Journal mode is a property of the file; set it before the first
        // table exists, and again on a file made elsewhere.
        const std::string mode = db_.query_text("PRAGMA journal_mode=WAL");
        if (mode != "wal")
            throw StoreError("database " + db + " cannot use write-ahead logging (journal mode " +
                             mode + ")");
        db_.exec("PRAGMA synchronous=NORMAL");
        // Debian's SQLite zeroes every freed page by default, which would
        // double what a prune writes; FAST clears deleted content only on
        // pages that are written anyway.
        db_.exec("PRAGMA secure_delete=FAST");
        // Takes the write lock even when there is nothing to create, so a
        // database that cannot be written is refused now, not at the first
        // round.
        sqlite::Transaction tx(db_);
        const int64_t found = db_.query_int("PRAGMA user_version");
        if (found == 0) db_.exec(kSchema);
        // A file of version 1 gets its readings made anew (one restored
        // under that version may hold some of an older form).
        if (found == 1)
            db_.exec("DROP TRIGGER IF EXISTS history_deleted; DROP TABLE IF EXISTS readings");
        if (found < 2) db_.exec(kReadingsSchema);
        // One restored from a later version's dump may have the column.
        if (found == 2 && db_.query_int("SELECT count(*) FROM pragma_table_info('readings') "
                                        "WHERE name = 'source'") == 0)
            db_.exec(kReadingsSource);
        db_.exec(kAddedTables);
        try {
            add_reading_ = db_.prepare(readings_insert());
        } catch (const sqlite::Error& e) {
            throw StoreError("database " + db + " does not hold devhost's tables: " + e.what());
        }
        if (found == 1) migrate_readings();
        if (found != kSchemaVersion)
            db_.exec("PRAGMA user_version = " + std::to_string(kSchemaVersion));
        tx.commit();
        if (version == 0) prepare_statements();
        add_step_ = db_.prepare("INSERT INTO clock_steps(from_t, to_t) VALUES(?1, ?2)");
        mark_open_ = db_.prepare(
            "INSERT INTO clock_step_alarms(step, alarm) SELECT ?1, id FROM alarms "
            "WHERE ended IS NULL");
    }

    // A file of version 1 gets the readings of the history it holds, in the
    // transaction that makes it the current version.
    void migrate_readings() {
        sqlite::Statement rows = db_.prepare(
            "SELECT id, data_id, t, record, CASE source WHEN 'cache' THEN 'cache' ELSE 'poll' END "
            "FROM history WHERE length(record) = " +
            std::to_string(kRecordBytes) + " ORDER BY id");
        while (rows.step()) {
            const std::vector<unsigned char> record = rows.column_blob(3);
            add_reading_.bind(1, rows.column_int(0)).bind(2, rows.column_int(1));
            add_reading_.bind(3, rows.column_double(2));
            bind_readings(add_reading_, record.data(), rows.column_text(4));
            add_reading_.run();
        }
    }

    void prepare_statements() {
        try {
            begin_ = db_.prepare("BEGIN IMMEDIATE");
            commit_ = db_.prepare("COMMIT");
            rollback_ = db_.prepare("ROLLBACK");
            upsert_unit_ = db_.prepare(
                "INSERT INTO units(data_id, device_type, port, address, first_seen, last_seen) "
                "VALUES(?1, ?2, ?3, ?4, ?5, ?5) ON CONFLICT(data_id) DO UPDATE SET "
                "device_type = excluded.device_type, port = excluded.port, "
                "address = excluded.address, last_seen = max(first_seen, excluded.last_seen)");
            add_history_ = db_.prepare(
                "INSERT INTO history(data_id, t, round, source, record) VALUES(?, ?, ?, ?, ?)");
            set_cache_ = db_.prepare(
                "INSERT INTO cache(data_id, t, record) VALUES(?1, ?2, ?3) ON CONFLICT(data_id) "
                "DO UPDATE SET t = excluded.t, record = excluded.record");
            add_alarm_ = db_.prepare(
                "INSERT INTO alarms(data_id, alarm_id, key, level, name, description_start, "
                "started) VALUES(?, ?, ?, ?, ?, ?, ?)");
            // An end before the start (the clock was set back) is the start.
            end_alarm_ = db_.prepare(
                "UPDATE alarms SET ended = max(started, ?2), description_end = ?3 WHERE id = ?1");
            clear_thresholds_ = db_.prepare("DELETE FROM thresholds WHERE data_id = ?");
            add_threshold_ = db_.prepare(
                "INSERT INTO thresholds(data_id, alarm_id, level, value) VALUES(?1, ?2, ?3, ?4) "
                "ON CONFLICT(data_id, alarm_id) DO UPDATE SET level = excluded.level, "
                "value = excluded.value");
            add_error_ = db_.prepare(
                "INSERT INTO errors(data_id, minute, reason, count, first, last) "
                "VALUES(?1, ?2, ?3, 1, ?4, ?4) ON CONFLICT(data_id, minute, reason) DO UPDATE SET "
                "count = count + 1, first = min(first, excluded.first), "
                "last = max(last, excluded.last)");
            // The unit's own index finds expired rows without a scan, also
            // when there are none.
            prune_ = db_.prepare(
                "DELETE FROM history WHERE id IN (SELECT id FROM history "
                "WHERE data_id = ?1 AND t < ?2 LIMIT ?3)");
            read_cache_ = db_.prepare("SELECT t, record FROM cache WHERE data_id = ?");
            read_open_ = db_.prepare(
                "SELECT id, data_id, alarm_id, key, level, name, description_start, "
                "description_end, started, ended FROM alarms WHERE data_id = ? AND ended IS NULL "
                "ORDER BY started, id");
        } catch (const sqlite::Error& e) {
            throw StoreError("database " + quoted(path_) +
                             " does not hold devhost's tables: " + e.what());
        }
    }

    void load_state() {
        sqlite::Statement open = db_.prepare(
            "SELECT id, data_id, key FROM alarms "
            "WHERE ended IS NULL ORDER BY id");
        while (open.step())
            open_ids_[Key{open.column_int(1), open.column_text(2)}] = open.column_int(0);
        // Units whose history is older than their row (or has none): each
        // step is one index seek, not a scan of the history.
        sqlite::Statement units = db_.prepare("SELECT data_id FROM units");
        while (units.step()) data_ids_.insert(units.column_int(0));
        sqlite::Statement next = db_.prepare("SELECT min(data_id) FROM history WHERE data_id > ?");
        int64_t after = std::numeric_limits<int64_t>::min();
        for (;;) {
            next.bind(1, after);
            if (!next.step() || next.column_is_null(0)) {
                next.reset();
                break;
            }
            after = next.column_int(0);
            next.reset();
            data_ids_.insert(after);
        }
        // The first round's time is compared with the last history row and
        // the last step written (the newest by insertion: a clock set back
        // leaves later times behind it).
        for (const char* sql : {"SELECT t FROM history ORDER BY id DESC LIMIT 1",
                                "SELECT to_t FROM clock_steps ORDER BY id DESC LIMIT 1"}) {
            sqlite::Statement last = db_.prepare(sql);
            if (!last.step()) continue;
            const double t = last.column_double(0);
            last.reset();
            if (!last_t_ || t > *last_t_) last_t_ = t;
        }
        sqlite::Statement ahead =
            db_.prepare("SELECT from_t, to_t FROM clock_steps WHERE to_t > from_t ORDER BY to_t");
        while (ahead.step())
            ahead_steps_.push_back({ahead.column_double(0), ahead.column_double(1)});
        struct stat st {};
        if (::stat(path_.c_str(), &st) == 0) identity_ = std::pair(st.st_dev, st.st_ino);
    }

    // A step between the last round and this one waits in pending_step_
    // until a round that records it is stored.
    void note_clock(double t) {
        if (last_t_ && !pending_step_) {
            const double d = t - *last_t_;
            if (d < -kClockBackTolerance || d > clock_ahead_limit(options_.retention_days)) {
                pending_step_ = ClockStep{*last_t_, t};
                next_prune_t_ = -INFINITY;  // its next look was on the old clock
            }
        }
        last_t_ = t;
    }

    void record_step(const ClockStep& step) {
        add_step_.bind(1, step.from_t).bind(2, step.to_t).run();
        mark_open_.bind(1, db_.last_insert_rowid()).run();
        step_in_round_ = true;
    }

    std::string step_notice(const ClockStep& step) const {
        const std::string db = "database " + quoted(path_) + ": the clock reads ";
        const std::string newest = " the newest record there (" + utc_text(step.from_t) + ")";
        if (step.to_t > step.from_t)
            return db + span_text(step.to_t - step.from_t) + " past" + newest +
                   ": set ahead, or devhost was stopped that long; recorded as a clock step, "
                   "that time does not count as the history's age (nothing is pruned for it)";
        return db + span_text(step.from_t - step.to_t) + " before" + newest +
               ": it was set back; recorded as a clock step, and an alarm open across it ends "
               "no earlier than it began";
    }

    bool side_files_are_ours() const {
        for (const auto& [name, identity] : side_files_) {
            struct stat st {};
            if (::stat(name.c_str(), &st) == 0 && std::pair(st.st_dev, st.st_ino) != identity)
                return false;
        }
        return true;
    }

    // Notices a database file deleted or replaced under the store: writes
    // would go to a file no one will read (or that another holds), so none
    // are made any more, and each round counts as lost.
    void check_file() {
        if (!gone_.empty() || !identity_) return;
        struct stat st {};
        if (::stat(path_.c_str(), &st) != 0) {
            if (errno == ENOENT)
                gone_ = "the file was deleted while devhost ran; nothing more is written to it";
            return;
        }
        if (std::pair(st.st_dev, st.st_ino) != *identity_)
            gone_ =
                "the path names another file now: the database was replaced while devhost "
                "ran; nothing more is written to it";
    }

    // Deletes at most one batch of expired history across the units; the
    // time of the next look: now again while a batch was full, else later.
    double prune() {
        if (options_.retention_days <= 0 || t_ < next_prune_t_) return next_prune_t_;
        const double cutoff = prune_cutoff();
        int budget = options_.prune_batch;
        for (int64_t id : data_ids_) {
            if (budget <= 0) break;
            prune_.bind(1, id).bind(2, cutoff).bind(3, budget).run();
            budget -= db_.changes();
        }
        return budget <= 0 ? t_ : t_ + kPruneCheckInterval;
    }

    // The time before which history is older than the retention: counted
    // back from now over the rounds' times, leaving out the gap of every
    // clock step ahead.
    double prune_cutoff() const {
        std::vector<ClockStep> steps = ahead_steps_;
        if (step_in_round_ && pending_step_->to_t > pending_step_->from_t)
            steps.push_back(*pending_step_);
        std::sort(steps.begin(), steps.end(),
                  [](const ClockStep& a, const ClockStep& b) { return a.to_t < b.to_t; });
        double at = t_;
        double left = options_.retention_days * 86400.0;
        for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
            if (it->to_t < at) {
                if (at - it->to_t >= left) break;
                left -= at - it->to_t;
                at = it->to_t;
            }
            at = std::min(at, it->from_t);
        }
        return at - left;
    }

    void end_alarm(const Key& key, int64_t id, const std::string* description, double t) {
        end_alarm_.bind(1, id).bind(2, t);
        if (description)
            end_alarm_.bind(3, *description);
        else
            end_alarm_.bind_null(3);
        end_alarm_.run();
        forget(key);
    }

    // The in-memory map of open alarm rows changes with the round; the undo
    // log puts it back when the round is rolled back.
    void remember(const Key& key, int64_t id) {
        auto it = open_ids_.find(key);
        undo_.emplace_back(key, it == open_ids_.end() ? std::nullopt : std::optional(it->second));
        open_ids_[key] = id;
    }
    void forget(const Key& key) {
        auto it = open_ids_.find(key);
        if (it == open_ids_.end()) return;
        undo_.emplace_back(key, it->second);
        open_ids_.erase(it);
    }
    void undo() {
        for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
            if (it->second)
                open_ids_[it->first] = *it->second;
            else
                open_ids_.erase(it->first);
        }
        undo_.clear();
    }

    void rollback() {
        if (db_.in_transaction()) {
            try {
                rollback_.run();
            } catch (const sqlite::Error&) {
                sqlite::rollback_quietly(db_);
            }
        }
        undo();
    }

    template <typename F>
    void attempt(F&& write) {
        if (failed_) return;
        try {
            write();
        } catch (const sqlite::Error& e) {
            failed_ = true;
            error_ = e.what();
            error_code_ = e.primary();
        }
    }

    void in_round(const char* what) const {
        if (!in_round_) throw std::logic_error(std::string("store: ") + what + " outside a round");
    }

    static void check_length(std::size_t length) {
        if (length != kRecordBytes)
            throw std::invalid_argument("store: a record of " + std::to_string(length) +
                                        " bytes (not " + std::to_string(kRecordBytes) + ")");
    }

    // A failed round. The first of a streak is reported, and then at most
    // one a report interval (a clock set back reports at once); a damaged
    // file is reported when it is first met in the streak, with the way to
    // recover it.
    RoundResult failure() {
        streak_lost_ += rounds_;
        losses_.lost += rounds_;
        RoundResult r;
        const std::string db = "database " + quoted(path_);
        // A write outside a round (an error count, the thresholds) fails
        // no round.
        const std::string so_far = streak_lost_ == 0
                                       ? std::string("no round lost yet")
                                       : rounds_text(streak_lost_) + " not stored so far";
        const bool damage = damaged(error_code_) && !damage_reported_;
        if (!in_streak_) {
            in_streak_ = true;
            ++losses_.streaks;
            streak_since_ = t_;
            r.message = db + ": writing failed (" + error_ + "); " + so_far + ", polling goes on";
        } else if (damage || t_ - last_report_t_ >= options_.report_interval_s ||
                   t_ < last_report_t_) {
            r.message = db + ": writing still fails (" + error_ + "); " + so_far;
        } else {
            return r;
        }
        if (damage) {
            r.message += "; the file is damaged, " + recovery_hint(path_);
            damage_reported_ = true;
        }
        last_report_t_ = t_;
        return r;
    }

    // What the current failure streak lost, and since when.
    std::string streak_tally() const {
        const std::string lost = streak_lost_ == 0
                                     ? std::string("no round was lost")
                                     : rounds_text(streak_lost_) +
                                           (streak_lost_ == 1 ? " was" : " were") + " not stored";
        return lost + " in this failure streak, since " + utc_text(streak_since_);
    }

    // A stored round; after a failure streak, says that writing works again
    // and what the streak lost.
    RoundResult success() {
        RoundResult r;
        r.stored = true;
        if (in_streak_)
            r.message = "database " + quoted(path_) + ": writing works again; " + streak_tally();
        end_streak();
        return r;
    }

    void end_streak() {
        in_streak_ = false;
        damage_reported_ = false;
        streak_lost_ = 0;
    }

    std::string path_;
    Options options_;
    std::optional<LockFile> lock_;
    sqlite::Db db_;
    std::unique_ptr<Checkpointer> checkpointer_;
    sqlite::Statement begin_, commit_, rollback_, upsert_unit_, add_history_, set_cache_,
        add_alarm_, end_alarm_, clear_thresholds_, add_threshold_, add_error_, prune_, read_cache_,
        read_open_, add_step_, mark_open_, add_reading_;

    std::map<Key, int64_t> open_ids_;  // open alarm rows by unit and key
    std::vector<std::pair<Key, std::optional<int64_t>>> undo_;
    std::set<int64_t> data_ids_;  // units whose history may need pruning
    double next_prune_t_ = -INFINITY;

    bool in_round_ = false;
    bool failed_ = false;
    std::string error_;
    int error_code_ = 0;  // SQLite's primary code of the failure, 0 for none
    long rounds_ = 0;     // history rows in the transaction: the rounds it holds
    double t_ = 0;

    std::optional<double> last_t_;                     // the last round's time
    std::optional<ClockStep> pending_step_;            // noticed, not yet stored
    bool step_in_round_ = false;                       // this round records pending_step_
    std::vector<ClockStep> ahead_steps_;               // stored steps ahead, their gaps no age
    std::optional<std::pair<dev_t, ino_t>> identity_;  // the file opened
    std::string gone_;                                 // why nothing is written any more
    std::vector<std::pair<std::string, std::pair<dev_t, ino_t>>> side_files_;  // -wal, -shm opened

    Losses losses_;
    bool in_streak_ = false;
    bool damage_reported_ = false;
    long streak_lost_ = 0;  // rounds not stored in the current streak
    double streak_since_ = 0;
    double last_report_t_ = 0;
};

}  // namespace

std::unique_ptr<Store> Store::open(const std::string& path, const Options& options) {
    // A file size limit (ulimit -f) then fails a write with EFBIG, which is
    // reported as a full disk is, instead of killing the run.
    std::signal(SIGXFSZ, SIG_IGN);
    return std::make_unique<SqliteStore>(path, options);
}

}  // namespace store

#else  // no SQLite

namespace store {

std::unique_ptr<Store> Store::open(const std::string&, const Options&) {
    throw StoreError("this devhost was built without database support (no SQLite)");
}

}  // namespace store

#endif

namespace store {

double clock_ahead_limit(double retention_days) {
    constexpr double kDay = 86400;
    return retention_days > 0 ? std::min(kDay, retention_days * kDay / 10) : kDay;
}

std::string losses_summary(const std::string& path, const Losses& losses) {
    if (losses.lost == 0) return std::string();
    return "database '" + path + "': " + std::to_string(losses.lost) + " of " +
           std::to_string(losses.rounds) + (losses.rounds == 1 ? " round" : " rounds") +
           (losses.lost == 1 ? " was" : " were") + " not stored, in " +
           std::to_string(losses.streaks) +
           (losses.streaks == 1 ? " failure streak" : " failure streaks");
}

namespace {

// The other hard links to the file (dev, ino) in `folder`, added to `names`.
void links_in(const std::string& folder, const struct stat& file, std::vector<std::string>& names) {
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr) return;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = folder + (folder == "/" ? "" : "/") + e->d_name;
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode) || st.st_dev != file.st_dev || st.st_ino != file.st_ino)
            continue;
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    ::closedir(d);
}

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::vector<std::string> database_names(const std::string& path) {
    const sys::PathInfo file = sys::judge_path(path);
    if (file.target.empty() || file.kind == sys::PathKind::Unreachable) return {};
    std::vector<std::string> names{file.target};
    struct stat st {};
    // Only a file with other links has other names to look for.
    if (::stat(file.target.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink < 2)
        return names;
    links_in(folder_of(file.target), st, names);
    const sys::PathInfo folder = sys::judge_path(folder_of(path));
    if (!folder.target.empty() && folder.target != folder_of(file.target))
        links_in(folder.target, st, names);
    return names;
}

std::vector<std::string> companion_files(const std::string& path) {
    std::vector<std::string> out;
    for (const std::string& name : database_names(path))
        for (const char* suffix : {"-wal", "-shm", "-journal", ".lock"})
            out.push_back(name + suffix);
    return out;
}

std::string links_problem(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink < 2) return {};
    const std::string db = "'" + path + "'";
    const std::string copy = "'" + path + ".copy'";
    const std::string target = sys::judge_path(path).target;
    std::string others;
    for (const std::string& name : database_names(path))
        if (name != target) others += (others.empty() ? "" : ", ") + name;
    return "the file has " + std::to_string(st.st_nlink) + " names (hard links" +
           (others.empty() ? std::string() : ": " + others) +
           "); SQLite keeps a log beside each name, and one name's log would be replayed over "
           "what another stored, so devhost takes a database of one name only: make a copy "
           "and use that, sqlite3 " +
           db + " \".backup " + copy + "\" (or, with no devhost running, cp " + db + " " + copy +
           ")";
}

std::string version_problem(long long version, bool reader) {
    const std::string v = "schema version " + std::to_string(version);
    if (version > kSchemaVersion)
        return v + ", newer than this devhost's (" + std::to_string(kSchemaVersion) +
               "): use a newer devhost or another file";
    if (version == 0 && reader) return "not a devhost database (no schema version)";
    if (version < 0 || (reader && version < kOldestReadableVersion))
        return "an unknown " + v + ": not a devhost database";
    return {};
}

bool companions_sound(const std::string& path, std::string& error) {
    for (const std::string& f : companion_files(path)) {
        struct stat st {};
        if (::lstat(f.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            error = "its file '" + f + "' is " +
                    (S_ISLNK(st.st_mode) ? "a symbolic link" : "not a regular file") + "; refused";
            return false;
        }
    }
    return true;
}

}  // namespace store
