#include "devhost/store.h"

#include <sys/stat.h>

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
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "devhost/sqlite_db.h"
#include "record/mirvak_data.h"

namespace store {

static_assert(sizeof(mirvak_Data_t) == kRecordBytes, "the store keeps the published record");

namespace {

// The schema of version 1, as the export and the report read it.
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

// While pruning has caught up, look for expired history once a minute.
constexpr double kPruneCheckInterval = 60;

std::string quoted(const std::string& path) { return "'" + path + "'"; }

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
        const int fd = ::open(lock_path.c_str(),
                              O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
        if (fd < 0) {
            const int err = errno;
            if (err == EROFS)
                throw StoreError("database " + db + " is read-only: its folder is on a " +
                                 "read-only file system");
            if (err == EACCES || err == EPERM)
                throw StoreError("database " + db + " is not writable: cannot create its lock file " +
                                 lock + " (" + std::strerror(err) + ")");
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
            checkpointer_ = std::make_unique<Checkpointer>(path, options.busy_timeout_ms,
                                                           options.checkpoint_frames);
            sqlite3_wal_hook(db_.handle(), &Checkpointer::on_commit, checkpointer_.get());
        } catch (const sqlite::Error& e) {
            if (e.primary() == SQLITE_NOTADB) throw StoreError(db + " is not an SQLite database");
            if (e.primary() == SQLITE_READONLY)
                throw StoreError("database " + db + " is read-only (" + e.what() + ")");
            throw StoreError("database " + db + ": " + e.what());
        }
    }

    ~SqliteStore() override {
        if (in_round_) sqlite::rollback_quietly(db_);
        if (db_.is_open()) sqlite3_wal_hook(db_.handle(), nullptr, nullptr);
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
            throw StoreError("database " + quoted(path_) + ": cannot read the cache: " + e.what());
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
                             ": cannot read open alarms: " + e.what());
        }
        return out;
    }

    void begin_round(double t) override {
        if (in_round_) throw std::logic_error("store: begin_round inside a round");
        in_round_ = true;
        failed_ = false;
        error_.clear();
        undo_.clear();
        t_ = t;
        attempt([&] { begin_.run(); });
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
        attempt([&] {
            add_history_.bind(1, data_id).bind(2, t).bind(3, round);
            add_history_.bind(4, std::string(source == Source::Poll ? "poll" : "cache"));
            add_history_.bind_blob(5, record, length).run();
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
        if (failed_) {
            rollback();
            return failure();
        }
        next_prune_t_ = next_prune;
        return success();
    }

private:
    using Key = std::pair<int64_t, std::string>;

    void prepare_schema() {
        const std::string db = quoted(path_);
        const int64_t version = db_.query_int("PRAGMA user_version");
        if (version > kSchemaVersion)
            throw StoreError("database " + db + " has schema version " + std::to_string(version) +
                             ", newer than this devhost's (" + std::to_string(kSchemaVersion) +
                             "): use a newer devhost or another file");
        if (version != 0 && version != kSchemaVersion)
            throw StoreError("database " + db + " has an unknown schema version " +
                             std::to_string(version));
        if (version == 0 && db_.query_int("SELECT count(*) FROM sqlite_master") > 0)
            throw StoreError(db + " is an SQLite database of another application (it has " +
                             "tables but no devhost schema version); it is left as it is");
        // A file of our version must hold our tables before anything in it
        // changes.
        if (version == kSchemaVersion) prepare_statements();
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
        if (db_.query_int("PRAGMA user_version") == 0) {
            db_.exec(kSchema);
            db_.exec("PRAGMA user_version = " + std::to_string(kSchemaVersion));
        }
        tx.commit();
        if (version != kSchemaVersion) prepare_statements();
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
                "address = excluded.address, last_seen = excluded.last_seen");
            add_history_ = db_.prepare(
                "INSERT INTO history(data_id, t, round, source, record) VALUES(?, ?, ?, ?, ?)");
            set_cache_ = db_.prepare(
                "INSERT INTO cache(data_id, t, record) VALUES(?1, ?2, ?3) ON CONFLICT(data_id) "
                "DO UPDATE SET t = excluded.t, record = excluded.record");
            add_alarm_ = db_.prepare(
                "INSERT INTO alarms(data_id, alarm_id, key, level, name, description_start, "
                "started) VALUES(?, ?, ?, ?, ?, ?, ?)");
            end_alarm_ =
                db_.prepare("UPDATE alarms SET ended = ?2, description_end = ?3 WHERE id = ?1");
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
    }

    // Deletes at most one batch of expired history across the units; the
    // time of the next look: now again while a batch was full, else later.
    double prune() {
        if (options_.retention_days <= 0 || t_ < next_prune_t_) return next_prune_t_;
        const double cutoff = t_ - options_.retention_days * 86400.0;
        int budget = options_.prune_batch;
        for (int64_t id : data_ids_) {
            if (budget <= 0) break;
            prune_.bind(1, id).bind(2, cutoff).bind(3, budget).run();
            budget -= db_.changes();
        }
        return budget <= 0 ? t_ : t_ + kPruneCheckInterval;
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

    // A failed round: the first failure is reported, then at most one report
    // per interval (a clock set back reports at once).
    RoundResult failure() {
        ++lost_;
        RoundResult r;
        const bool due = !ever_reported_ || t_ - last_report_t_ >= options_.report_interval_s ||
                         t_ < last_report_t_;
        if (!due) return r;
        const std::string db = "database " + quoted(path_);
        const std::string so_far =
            std::to_string(lost_) + (lost_ == 1 ? " round" : " rounds") + " not stored so far";
        if (!reported_in_streak_)
            r.message = db + ": writing failed (" + error_ + "); " + so_far + ", polling goes on";
        else
            r.message = db + ": writing still fails (" + error_ + "); " + so_far;
        ever_reported_ = true;
        reported_in_streak_ = true;
        last_report_t_ = t_;
        return r;
    }

    // A stored round; after a reported failure, says that writing works again.
    RoundResult success() {
        RoundResult r;
        r.stored = true;
        if (reported_in_streak_)
            r.message = "database " + quoted(path_) + ": writing works again; " +
                        std::to_string(lost_) + (lost_ == 1 ? " round was" : " rounds were") +
                        " not stored";
        reported_in_streak_ = false;
        lost_ = 0;
        return r;
    }

    std::string path_;
    Options options_;
    std::optional<LockFile> lock_;
    sqlite::Db db_;
    std::unique_ptr<Checkpointer> checkpointer_;
    sqlite::Statement begin_, commit_, rollback_, upsert_unit_, add_history_, set_cache_,
        add_alarm_, end_alarm_, clear_thresholds_, add_threshold_, add_error_, prune_, read_cache_,
        read_open_;

    std::map<Key, int64_t> open_ids_;  // open alarm rows by unit and key
    std::vector<std::pair<Key, std::optional<int64_t>>> undo_;
    std::set<int64_t> data_ids_;  // units whose history may need pruning
    double next_prune_t_ = -INFINITY;

    bool in_round_ = false;
    bool failed_ = false;
    std::string error_;
    double t_ = 0;

    long lost_ = 0;  // rounds not stored since the last stored one
    bool ever_reported_ = false;
    bool reported_in_streak_ = false;
    double last_report_t_ = 0;
};

}  // namespace

std::unique_ptr<Store> Store::open(const std::string& path, const Options& options) {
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

std::vector<std::string> companion_files(const std::string& path) {
    const std::string base = sys::judge_path(path).target;
    if (base.empty()) return {};
    return {base + "-wal", base + "-shm", base + "-journal", base + ".lock"};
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
