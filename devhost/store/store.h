// SPDX-License-Identifier: Apache-2.0
// The site store: what a run learns, kept in one SQLite file so that it
// survives the run. The units seen, every history record, one row per alarm
// occurrence, the last published record per unit (the cache), the host
// thresholds in effect and frame-layer errors counted per minute.
//
// One writer at a time: a lock on the database file itself refuses a second
// one under any of the file's names (a link, a hard link), while readers
// (export, report) open the file directly. The lock file beside it
// (FILE.lock) names the writer's pid. Writes
// come in transactions of one or more rounds (devhost stores together all
// the rounds that end in one pass of its loop); a write that fails (full
// disk, I/O error, a damaged file) loses that transaction's rounds only and
// is rolled back, so that polling can go on. Each streak of failures is reported to the caller when
// it starts, at most once a minute while it lasts, and when it ends, with the
// rounds it lost. A database file deleted or replaced under the store is
// noticed at the next round; nothing more is written to it.
//
// Times are Unix seconds (UTC); the caller supplies every time, the store
// never reads a clock. It compares each round's time with the last one (with
// the newest history row for the first round after opening): a clock set
// back, or one far ahead, is recorded as a clock step (table clock_steps).
// Alarm ends and last-seen times never fall before their starts, and the
// time a clock jumped ahead does not count as the age of the history, so a
// clock far ahead prunes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace store {

// The published record image that history and the cache hold.
constexpr std::size_t kRecordBytes = 763;
// PRAGMA user_version of the schema this build writes. Version 2 added the
// readings table, version 3 its source column (a record republished from the
// cache at a restart is no new measurement); the store migrates a file of an
// older version when it opens it.
constexpr int kSchemaVersion = 3;
// The oldest version that the readers (export, report) read as they read the
// current one: what they read is the same in both.
constexpr int kOldestReadableVersion = 1;

// A store that cannot be opened or read; what() is a message for the user.
class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Options {
    // History older than this is pruned; its age is the time since the
    // row's round, less the gaps of clock steps ahead since then.
    double retention_days = 30;
    int prune_batch = 200;          // most history rows one round deletes (about 1 ms)
    double report_interval_s = 60;  // a failing store reports at most this often
    int busy_timeout_ms = 2000;     // wait for a reader's brief lock before failing
    // The write-ahead log is copied back into the database, on a thread of
    // the store's own, once it holds this many pages (SQLite's default).
    int checkpoint_frames = 1000;
};

enum class Source { Poll, Cache };

struct UnitInfo {
    std::string device_type;
    std::optional<std::string> port;  // none for a replayed capture
    std::optional<int> address;
};

struct Threshold {
    std::string alarm_id;
    int level = 0;
    std::optional<double> value;  // none: the alarm uses only its level
};

// An alarm as it starts: the arguments of the device's report.
struct AlarmStart {
    std::string alarm_id;
    std::string key;
    int level = 0;
    std::string name;
    std::string description;
};

// One alarm occurrence as stored.
struct AlarmRow {
    int64_t id = 0;
    int64_t data_id = 0;
    std::string alarm_id;
    std::string key;
    int level = 0;
    std::string name;
    std::string description_start;
    std::optional<std::string> description_end;
    double started = 0;
    std::optional<double> ended;  // none: still open
};

struct CachedRecord {
    double t = 0;
    std::vector<unsigned char> record;  // kRecordBytes
};

// What commit_round tells the caller.
struct RoundResult {
    bool stored = false;  // the round's writes are in the database
    // Not empty: a line for the user. A failure (the first one, then at most
    // one per report interval, with the count of rounds lost), or the news
    // that writing works again after a reported failure.
    std::string message;
    // Not empty: a line for the user about a clock step this round recorded.
    std::string clock_notice;
};

// The rounds (history rows) a store was given since it opened.
struct Losses {
    long rounds = 0;   // attempted
    long lost = 0;     // not stored
    long streaks = 0;  // failure streaks
};

// A clock step between two rounds: the time of the one before and of the one
// after. to_t < from_t: the clock was set back.
struct ClockStep {
    double from_t = 0;
    double to_t = 0;
};

// A clock set back by more than this (seconds) is a step; less is the
// jitter of a clock kept by NTP and of a quick restart (the end of a run
// stays, in any case, no earlier than its start).
constexpr double kClockBackTolerance = 5;
// A clock ahead of the last round by more than this is a step: a day, or a
// tenth of the retention when that is shorter. A short stop of devhost is
// not one, its time counts as the history's age; a long one is taken for a
// step, which keeps history longer (by the gap), never shorter.
double clock_ahead_limit(double retention_days);
// The names of the database file at `path` that can be found: the path with
// its links followed, and every other hard link to that file in its folder
// and in the folder of `path`. Empty when the path cannot be judged.
std::vector<std::string> database_names(const std::string& path);
// The files beside each of those names that belong to the database under
// that name (SQLite keeps them by the name it was opened by): the
// write-ahead log, the shared memory, the rollback journal and the writer's
// lock file. No output may name them.
std::vector<std::string> companion_files(const std::string& path);
// Not empty when the database file at `path` has more than one hard link: a
// line saying so, how many, and how to make a copy of one's own. The store
// and the readers refuse such a file: each name would keep a log of its own,
// and a log left under one name (a run killed) would be replayed over what
// later runs stored under another.
std::string links_problem(const std::string& path);
// The reason a file of schema `version` is not read: one message for the
// store and the readers ("schema version 99, newer than this devhost's
// (3): ..."); empty for a version they read.
std::string version_problem(long long version, bool reader);
// False with `error` when one of them is a link, a FIFO or a device: SQLite
// opens them through links, a reader too (its shared memory), so the target
// of one planted there would be written and emptied.
bool companions_sound(const std::string& path, std::string& error);

class Store {
public:
    // Opens the database at `path`, creating it with the current schema when
    // the file is missing or empty. Refuses, with a StoreError saying why: a
    // database another writer holds, a file that is not an SQLite database
    // (or one of another application), a schema version other than ours, a
    // read-only file or folder. A build without SQLite refuses every path.
    static std::unique_ptr<Store> open(const std::string& path, const Options& options = {});

    virtual ~Store() = default;
    virtual const std::string& path() const = 0;

    // Restart continuity, read before polling starts; throw StoreError.
    // The last cached record of a unit, if any.
    virtual std::optional<CachedRecord> cached_record(int64_t data_id) = 0;
    // A unit's open alarms by key: the host's alarm state after a restart.
    virtual std::map<std::string, AlarmRow> open_alarms(int64_t data_id) = 0;

    // One transaction: begin_round, any of the writes (of one round or of
    // several, of any units), commit_round. Writes do not throw when
    // storage fails: the transaction is marked failed, its later writes are
    // skipped and commit_round rolls it back; each history row in it counts
    // as a round lost. A record of a length other than kRecordBytes is a
    // caller's fault and throws std::invalid_argument; so does a write
    // outside a round (std::logic_error).
    virtual void begin_round(double t) = 0;
    // Adds the unit or updates its description and last-seen time.
    virtual void unit_seen(int64_t data_id, const UnitInfo& unit, double t) = 0;
    virtual void add_history(int64_t data_id, double t, int64_t round, Source source,
                             const unsigned char* record, std::size_t length) = 0;
    // Replaces the unit's cached record.
    virtual void set_cache(int64_t data_id, double t, const unsigned char* record,
                           std::size_t length) = 0;
    // Opens an occurrence; one still open under the same key is ended at `t`
    // first (with no end description), so a key has one open row at most.
    virtual void alarm_started(int64_t data_id, const AlarmStart& alarm, double t) = 0;
    // Ends the open occurrence of `key`; nothing when none is open.
    virtual void alarm_ended(int64_t data_id, const std::string& key,
                             const std::string& description, double t) = 0;
    // Replaces the unit's thresholds and levels with `thresholds`.
    virtual void set_thresholds(int64_t data_id, const std::vector<Threshold>& thresholds) = 0;
    // Counts one frame-layer error in its minute, per reason.
    virtual void add_error(int64_t data_id, double t, const std::string& reason) = 0;
    // Prunes a batch of expired history when due, then commits.
    virtual RoundResult commit_round() = 0;

    // What the rounds came to so far.
    virtual Losses losses() const = 0;
    // At the end of a run: a line for a failure streak that is still going
    // on (then it ends), or nothing.
    virtual std::string finish() = 0;
};

// The one line for a run's summary when rounds were lost, else empty.
std::string losses_summary(const std::string& path, const Losses& losses);

}  // namespace store
