// SPDX-License-Identifier: Apache-2.0
// devhost --db end to end against powersim: what a run leaves in the
// database, a restart from it (the cached record first, alarms still open
// not started anew, one that cleared in between ended), SIGKILL mid-run, the
// refusals at start, a disk that fills during the run, streaks of failed
// writes, a database file deleted or replaced under the run, a clock that
// stepped since the last run, and export and report of it all.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "devhost/store/sqlite_db.h"
#include "devhost/store/store.h"
#include "e2e/devhost_run.h"
#include "record/fields.h"

namespace {

using e2e::Result;

constexpr const char* kAcPowerCut = "220600140010";
constexpr const char* kDcLow = "210600320010";

// Both AC inputs down, so the power-cut alarm is up; the DC bus at `volts`
// (below 47 V the low-voltage alarm is up too).
std::string outage(double volts) {
    const std::string in = R"({"a": 0, "b": 0, "c": 0, "f": 0, "alarm": [1, 1, 1, 0]})";
    return R"({"ac": {"inputs": [)" + in + ", " + in + R"(]}, "dc": {"groups": [{"voltage": )" +
           std::to_string(volts) + "}]}}";
}

std::vector<std::string> with_sim(std::vector<std::string> args) {
    if (MIRVAK_E2E_CROSS) {
        args.push_back("--powersim");
        args.push_back(e2e::powersim_cmd());
    }
    return args;
}

struct Db {
    sqlite::Db db;
    explicit Db(const std::string& path) : db(sqlite::Db::open(path, sqlite::Db::Mode::ReadOnly)) {}
    int64_t num(const std::string& sql) { return db.query_int(sql); }
    std::string text(const std::string& sql) { return db.query_text(sql); }
    std::vector<std::string> hex_records(const std::string& sql) {
        std::vector<std::string> out;
        sqlite::Statement s = db.prepare(sql);
        while (s.step()) {
            const std::vector<unsigned char> b = s.column_blob(0);
            static const char* d = "0123456789abcdef";
            std::string h;
            for (unsigned char c : b) h += {d[c >> 4], d[c & 15]};
            out.push_back(h);
        }
        return out;
    }
};

std::vector<std::string> published_hex(const Result& r, const char* source) {
    std::vector<std::string> out;
    for (const auto& e : r.of("publish"))
        if (e["source"].asString() == source) out.push_back(e["record"].asString());
    return out;
}

// Alarm starts and ends as "start KEY" / "end KEY", with the publication
// they follow ("cache", "poll 1", ...) in front.
std::vector<std::string> alarm_changes(const Result& r) {
    std::vector<std::string> out;
    std::string after = "-";
    for (const auto& e : r.events) {
        const std::string ev = e["event"].asString();
        if (ev == "publish")
            after = e["source"].asString() == "cache"
                        ? "cache"
                        : "poll " + std::to_string(e["round"].asInt());
        if (ev == "alarm" && (e["started"].asBool() || e["ended"].asBool()))
            out.push_back(after + ": " + (e["started"].asBool() ? "start " : "end ") +
                          e["key"].asString());
    }
    return out;
}

class Database : public ::testing::Test {
protected:
    void SetUp() override {
        if (!e2e::have_powersim()) GTEST_SKIP() << "no powersim built";
    }
    e2e::ScratchDir dir;
    std::string db_path = dir.path("site.db");
};

TEST_F(Database, RunLandsInTheDatabaseAndARestartContinuesFromIt) {
    // First run: the outage with the bus low; both alarms start.
    const Result one = e2e::devhost(
        with_sim({"--simulate", dir.file("a.json", outage(46)), "--rounds", "2", "--db", db_path}));
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(alarm_changes(one),
              (std::vector<std::string>{"poll 1: start " + std::string(kAcPowerCut),
                                        "poll 1: start " + std::string(kDcLow)}));
    {
        Db db(db_path);
        EXPECT_EQ(db.hex_records("SELECT record FROM history WHERE source = 'poll' ORDER BY id"),
                  published_hex(one, "poll"));
        EXPECT_EQ(db.hex_records("SELECT record FROM cache WHERE data_id = 1"),
                  std::vector<std::string>{published_hex(one, "poll").back()});
        EXPECT_EQ(db.text("SELECT device_type || ' ' || address FROM units WHERE data_id = 1"),
                  "mirvak_419 1");
        // Last seen at the last publication, not held back by the once-a-minute
        // rule (that would leave it at the first round, a round earlier). The
        // publication comes a moment before its round's history row.
        EXPECT_EQ(db.num("SELECT count(*) FROM units WHERE data_id = 1 AND last_seen >= "
                         "(SELECT max(t) FROM history WHERE data_id = 1) - 0.5"),
                  1);
        EXPECT_EQ(db.num("SELECT count(*) FROM alarms WHERE ended IS NULL"), 2);
        EXPECT_EQ(db.text("SELECT description_start FROM alarms WHERE key = '" +
                          std::string(kDcLow) + "'"),
                  "46");
        EXPECT_EQ(db.text("SELECT level || ' ' || value FROM thresholds WHERE alarm_id = "
                          "'210600320010'"),
                  "2 47.0");
    }

    // Second run: the outage goes on, the bus has recovered meanwhile.
    const Result two = e2e::devhost(with_sim(
        {"--simulate", dir.file("b.json", outage(53.5)), "--rounds", "2", "--db", db_path}));
    ASSERT_EQ(two.status, 0) << two.err;
    const auto publishes = two.of("publish");
    ASSERT_GE(publishes.size(), 3u);
    EXPECT_EQ(publishes[0]["source"].asString(), "cache");
    // The cached record, but for its time bytes (the load stamps it anew).
    const std::string cached = published_hex(one, "poll").back();
    const std::string reloaded = publishes[0]["record"].asString();
    const int time_at = rec::offset_of("time");
    EXPECT_EQ(reloaded.substr(0, 2 * time_at), cached.substr(0, 2 * time_at));
    EXPECT_EQ(reloaded.substr(2 * (time_at + 7)), cached.substr(2 * (time_at + 7)));
    // Nothing at the cache load; the power cut is not started anew; the
    // bus alarm ends at the first polled round.
    EXPECT_EQ(alarm_changes(two), std::vector<std::string>{"poll 1: end " + std::string(kDcLow)});
    EXPECT_NE(two.err.find("0 alarms started, 1 ended, active: 220600140010"), std::string::npos)
        << two.err;

    Db db(db_path);
    EXPECT_EQ(db.num("SELECT count(*) FROM alarms"), 2);
    EXPECT_EQ(db.text("SELECT key FROM alarms WHERE ended IS NULL"), kAcPowerCut);
    EXPECT_EQ(
        db.text("SELECT description_end FROM alarms WHERE key = '" + std::string(kDcLow) + "'"),
        "53.5");
    EXPECT_EQ(db.num("SELECT count(*) FROM history WHERE source = 'cache'"), 1);
    EXPECT_EQ(db.num("SELECT count(*) FROM history"), 5);
    EXPECT_EQ(db.num("PRAGMA user_version"), store::kSchemaVersion);

    // Export: jsonl history with the publish event's fields, then the alarms.
    const Result jsonl = e2e::devhost({"export", "--db", db_path});
    ASSERT_EQ(jsonl.status, 0) << jsonl.err;
    EXPECT_TRUE(jsonl.bad_lines.empty());
    const auto history = jsonl.of("history");
    ASSERT_EQ(history.size(), 5u);
    EXPECT_EQ(history[4]["fields"], publishes.back()["fields"]);
    EXPECT_EQ(history[2]["source"].asString(), "cache");
    const auto alarms = jsonl.of("alarm");
    ASSERT_EQ(alarms.size(), 2u);
    std::set<std::string> open;
    for (const auto& a : alarms)
        if (a["ended"].isNull()) open.insert(a["key"].asString());
    EXPECT_EQ(open, std::set<std::string>{kAcPowerCut});
    EXPECT_FALSE(alarms[0]["started"].isNull());

    // The readings: a row a history row, the record's values in columns.
    EXPECT_EQ(db.num("SELECT count(*) FROM readings JOIN history USING(id)"), 5);
    // The cached record republished at the restart is marked, not taken for
    // a measurement of then.
    EXPECT_EQ(db.num("SELECT count(*) FROM readings r JOIN history h USING(id) "
                     "WHERE r.source = h.source"),
              5);
    EXPECT_EQ(db.num("SELECT count(*) FROM readings WHERE source = 'cache'"), 1);
    const Json::Value& last = publishes.back()["fields"];
    const auto latest = [&](const char* column) {
        return std::stod(
            db.text(std::string("SELECT ") + column + " FROM readings ORDER BY id DESC LIMIT 1"));
    };
    EXPECT_NEAR(latest("bus_voltage_v"), last["dc"]["out_v"].asDouble(), 1e-4);
    EXPECT_NEAR(latest("ac1_frequency_hz"), last["ac"]["acChannel"][0]["f"].asDouble(), 1e-4);
    EXPECT_EQ(latest("rectifier_modules"), last["rc"]["channel_count"].asDouble());

    // CSV with every column under its struct name: the header names the
    // record's flattened elements; every row has a cell for each.
    const Result csv = e2e::devhost(
        {"export", "--db", db_path, "--format", "csv", "--names", "struct", "--columns", "all"});
    ASSERT_EQ(csv.status, 0) << csv.err;
    std::string header = "time,unix_time,round,source";
    rec::for_each_element([&](const char* name, const rec::Place&) {
        header += ",";
        header += name;
    });
    std::istringstream lines(csv.out);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, header);
    const auto cells = [](const std::string& l) { return std::count(l.begin(), l.end(), ',') + 1; };
    int rows = 0;
    while (std::getline(lines, line)) {
        ++rows;
        EXPECT_EQ(cells(line), cells(header));
        EXPECT_NE(line.find(rows == 3 ? ",0,\"cache\"," : ",\"poll\","), std::string::npos) << line;
    }
    EXPECT_EQ(rows, 5);

    // Filters: a unit that is not there; a time after everything; alarms as CSV.
    EXPECT_EQ(e2e::devhost({"export", "--db", db_path, "--data-id", "2"}).out, "");
    const Result late = e2e::devhost({"export", "--db", db_path, "--since", "2999-01-01"});
    EXPECT_TRUE(late.of("history").empty());
    EXPECT_EQ(late.of("alarm").size(), 1u);  // still open then
    const Result alarm_csv =
        e2e::devhost({"export", "--db", db_path, "--format", "csv", "--only", "alarms"});
    EXPECT_EQ(alarm_csv.out.substr(0, alarm_csv.out.find('\n')),
              "started,ended,duration (s),data id,alarm id,key,level,name,description at start,"
              "description at end,across a clock step,started (Unix s),ended (Unix s)");
    EXPECT_EQ(std::count(alarm_csv.out.begin(), alarm_csv.out.end(), '\n'), 3);
}

TEST_F(Database, SigkillKeepsEveryPublishedRoundAndAWholeFile) {
    struct Case {
        const char* name;
        std::vector<std::string> settings;  // none: the one simulated unit
        std::size_t kill_after;             // publications
    };
    // Four units on lines of their own end their rounds together: a pass
    // of the loop stores several rounds at once.
    const std::string four =
        dir.file("four.json", R"([{"port": "a", "data_id": 1}, {"port": "b", "data_id": 2},
                         {"port": "c", "data_id": 3}, {"port": "d", "data_id": 4}])");
    const Case cases[] = {
        {"one unit", {}, 3},
        {"four units", {"--settings", four}, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string db_file = dir.path(std::string("kill-") + c.name + ".db");
        e2e::Watch w;
        // Only whole lines count: a pass's lines may reach the pipe in parts
        // (a write larger than the room left in it), and the kill may come
        // before the rest.
        w.on_output = [killed = std::make_shared<bool>(false), n = c.kill_after](
                          pid_t pid, const std::string& out) {
            const std::size_t whole = out.rfind('\n');
            std::size_t seen = 0;
            for (std::size_t at = out.find("\"event\":\"publish\"");
                 at != std::string::npos && whole != std::string::npos && at < whole;
                 at = out.find("\"event\":\"publish\"", at + 1))
                ++seen;
            if (!*killed && seen >= n) {
                ::kill(pid, SIGKILL);
                *killed = true;
            }
        };
        std::vector<std::string> args = c.settings;
        args.insert(args.end(), {"--simulate", e2e::data_file("steady.json"), "--db", db_file});
        const Result r = e2e::devhost_watched(with_sim(args), w);
        ASSERT_EQ(r.status, 128 + SIGKILL) << r.err;
        const std::vector<std::string> published = published_hex(r, "poll");
        ASSERT_GE(published.size(), c.kill_after);

        // The log is left behind as the kill found it; a reader sees it whole.
        Db db(db_file);
        EXPECT_EQ(db.text("PRAGMA integrity_check"), "ok");
        std::vector<std::string> stored = db.hex_records("SELECT record FROM history ORDER BY id");
        ASSERT_GE(stored.size(), published.size());
        stored.resize(published.size());  // a round may have been stored, not yet published
        EXPECT_EQ(stored, published);
        const Result exported = e2e::devhost({"export", "--db", db_file, "--only", "history"});
        EXPECT_EQ(exported.status, 0) << exported.err;
        EXPECT_GE(exported.of("history").size(), published.size());
    }
}

// Runs `body` in a child with mounts of its own; its text comes back, or
// "skip: ..." when the machine allows no such mounts.
std::string in_private_mounts(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return "skip: no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string out;
        if (::unshare(CLONE_NEWNS) != 0)
            out = std::string("skip: no private mount namespace: ") + std::strerror(errno);
        else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            out = std::string("skip: cannot make mounts private: ") + std::strerror(errno);
        else
            out = body();
        const ssize_t n = ::write(fds[1], out.data(), out.size());
        ::_exit(n == ssize_t(out.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) out.append(buf, std::size_t(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
}

// What devhost says and does when its database cannot be used: status 2,
// the message, and no round polled.
std::string refusal(const Result& r) {
    return "status " + std::to_string(r.status) + ", " + std::to_string(r.of("publish").size()) +
           " published: " + e2e::without_time(r.err);
}

TEST_F(Database, RefusedAtStartWithTheirMessages) {
    const std::vector<std::string> run =
        with_sim({"--simulate", e2e::data_file("steady.json"), "--rounds", "1", "--db", db_path});
    struct Case {
        const char* what;
        std::function<std::string()> make;  // prepares the path, then runs devhost
        const char* message;
    };
    const Case cases[] = {
        {"held by another writer",
         [&] {
             auto holder = store::Store::open(db_path);
             const std::string out = refusal(e2e::devhost(run));
             // A reader still gets at it meanwhile.
             const Result ex = e2e::devhost({"export", "--db", db_path});
             return out + (ex.status == 0 ? "" : " | export failed: " + ex.err);
         },
         "is in use by another devhost (pid "},
        {"not a database",
         [&] {
             dir.file("site.db", std::string(4096, 'x'));
             return refusal(e2e::devhost(run));
         },
         "is not an SQLite database"},
        {"another application's database",
         [&] {
             { sqlite::Db::open(db_path, sqlite::Db::Mode::Create).exec("CREATE TABLE t(x)"); }
             return refusal(e2e::devhost(run));
         },
         "of another application"},
        {"on a read-only mount",
         [&] {
             { store::Store::open(db_path); }
             const std::string d = dir.path();
             return in_private_mounts([&] {
                 if (::mount(d.c_str(), d.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                     ::mount(nullptr, d.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                             nullptr) != 0)
                     return std::string("skip: no read-only bind mount: ") + std::strerror(errno);
                 return refusal(e2e::devhost(run));
             });
         },
         "read-only"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& name : dir.names()) std::remove(dir.path(name).c_str());
        const std::string out = c.make();
        if (out.rfind("skip: ", 0) == 0) {
            std::printf("[ SKIPPED  ] %s: %s\n", c.what, out.c_str());
            continue;
        }
        EXPECT_EQ(out.rfind("status 2, 0 published: devhost: --db: ", 0), 0u) << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_EQ(out.find("export failed"), std::string::npos) << out;
    }
}

TEST_F(Database, AFullDiskIsReportedOnceAndPollingGoesOn) {
    const std::string d = dir.path() + "/small";
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    const std::string out = in_private_mounts([&] {
        if (::mount("devhost-test", d.c_str(), "tmpfs", 0, "size=2m") != 0)
            return std::string("skip: cannot mount a tmpfs: ") + std::strerror(errno);
        e2e::Watch w;
        // Once a round is stored, the disk fills up.
        w.on_output = [&, filled = std::make_shared<bool>(false)](pid_t, const std::string& o) {
            if (*filled || o.find("\"event\":\"publish\"") == std::string::npos) return;
            *filled = true;
            std::ofstream fill(d + "/filler", std::ios::binary);
            const std::string block(65536, '\0');
            while (fill.write(block.data(), std::streamsize(block.size()))) {
            }
        };
        const Result r = e2e::devhost_watched(with_sim({"--simulate", e2e::data_file("steady.json"),
                                                        "--rounds", "4", "--db", d + "/site.db"}),
                                              w);
        return "status " + std::to_string(r.status) + ", " +
               std::to_string(r.of("publish").size()) + " published\n" + r.err;
    });
    if (out.rfind("skip: ", 0) == 0) GTEST_SKIP() << out;
    // Rounds published and not stored fail the run.
    EXPECT_EQ(out.rfind("status 1, 4 published\n", 0), 0u) << out;
    EXPECT_NE(out.find(" of 4 rounds w"), std::string::npos) << out;  // "was" for 1, else "were"
    EXPECT_NE(out.find(" not stored, in 1 failure streak"), std::string::npos) << out;
    std::size_t reports = 0;
    for (std::size_t at = out.find("writing failed"); at != std::string::npos;
         at = out.find("writing failed", at + 1))
        ++reports;
    EXPECT_EQ(reports, 1u) << out;
    EXPECT_NE(out.find("polling goes on"), std::string::npos) << out;
    EXPECT_EQ(out.find("writing still fails"), std::string::npos) << out;
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

std::size_t publishes_in(const std::string& out) { return count_of(out, "\"event\":\"publish\""); }

TEST_F(Database, EveryWriteFailureStreakIsReportedAndFailsTheRun) {
    // devhost's files may grow (RLIM_INFINITY) or not past their first byte,
    // as on a full disk: two streaks of failed writes, set by the rounds
    // published so far (a round starts two seconds after the last).
    e2e::Watch w;
    w.on_output = [done = std::make_shared<std::size_t>(0)](pid_t pid, const std::string& out) {
        const std::size_t n = publishes_in(out);
        const std::size_t at[] = {1, 4, 6, 9};
        while (*done < 4 && n >= at[*done]) {
            struct rlimit limit {};
            if (::prlimit(pid, RLIMIT_FSIZE, nullptr, &limit) != 0) return;
            limit.rlim_cur = *done % 2 == 0 ? 1 : limit.rlim_max;
            ::prlimit(pid, RLIMIT_FSIZE, &limit, nullptr);
            ++*done;
        }
    };
    const Result r = e2e::devhost_watched(
        with_sim({"--simulate", e2e::data_file("steady.json"), "--rounds", "11", "--db", db_path}),
        w);
    ASSERT_EQ(r.of("publish").size(), 11u) << r.err;
    EXPECT_EQ(r.status, 1) << r.err;

    // The truth is in the file: the rounds stored, and so the streaks of
    // those that are not.
    std::set<long> stored;
    {
        Db db(db_path);
        sqlite::Statement s = db.db.prepare("SELECT round FROM history");
        while (s.step()) stored.insert(long(s.column_int(0)));
    }
    std::vector<long> streaks;  // rounds lost in each
    for (long n = 1; n <= 11; ++n) {
        if (stored.count(n) != 0) continue;
        if (n == 1 || stored.count(n - 1) != 0) streaks.push_back(0);
        ++streaks.back();
    }
    ASSERT_EQ(streaks.size(), 2u) << r.err;
    ASSERT_EQ(stored.count(11), 1u) << r.err;
    // Each streak told when it starts and when it ends, with its rounds; the
    // total in the summary.
    EXPECT_EQ(count_of(r.err, "writing failed ("), 2u) << r.err;
    long lost = 0;
    for (long k : streaks) {
        lost += k;
        EXPECT_NE(r.err.find("writing works again; " + std::to_string(k) +
                             (k == 1 ? " round was" : " rounds were") + " not stored"),
                  std::string::npos)
            << r.err;
    }
    EXPECT_EQ(count_of(r.err, "writing works again; "), 2u) << r.err;
    EXPECT_NE(
        r.err.find(std::to_string(lost) + " of 11 rounds were not stored, in 2 failure streaks\n"),
        std::string::npos)
        << r.err;
    EXPECT_EQ(lost + long(stored.size()), 11);
}

TEST_F(Database, AFileDeletedOrReplacedUnderARunIsNotWrittenInto) {
    struct Case {
        const char* what;
        bool replace;
        const char* message;
    };
    const Case cases[] = {
        {"deleted", false, "the file was deleted while devhost ran"},
        {"replaced", true, "the path names another file now: the database was replaced"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& name : dir.names()) std::remove(dir.path(name).c_str());
        const std::string other = dir.file("other", std::string(4096, 'o'));
        e2e::Watch w;
        // After the second round, between two rounds.
        w.on_output = [&, done = std::make_shared<bool>(false)](pid_t, const std::string& out) {
            if (*done || publishes_in(out) < 2) return;
            *done = true;
            if (c.replace)
                std::rename(other.c_str(), db_path.c_str());
            else
                ::unlink(db_path.c_str());
        };
        const Result r = e2e::devhost_watched(with_sim({"--simulate", e2e::data_file("steady.json"),
                                                        "--rounds", "4", "--db", db_path}),
                                              w);
        EXPECT_EQ(r.of("publish").size(), 4u) << r.err;
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(count_of(r.err, c.message), 1u) << r.err;
        EXPECT_NE(r.err.find("nothing more is written to it"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(" of 4 rounds w"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(" not stored, in 1 failure streak"), std::string::npos) << r.err;
        struct stat st {};
        if (c.replace) {
            std::ifstream in(db_path, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(4096, 'o'));
        } else {
            EXPECT_NE(::stat(db_path.c_str(), &st), 0) << "devhost made a new database";
        }
    }
}

double wall_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A database as a run at `t` left it: a history row of data id 1 a day
// back from `t` for `days`, and `open_alarm` (if any) started at `t`.
void earlier_run(const std::string& path, double t, int days, const char* open_alarm) {
    auto st = store::Store::open(path);
    std::vector<unsigned char> rec(store::kRecordBytes, 0);
    rec[0] = 1;
    st->begin_round(t);
    st->unit_seen(1, {"mirvak_419", std::nullopt, 1}, t);
    for (int k = days - 1; k >= 0; --k)
        st->add_history(1, t - k * 86400.0, days - k, store::Source::Poll, rec.data(), rec.size());
    if (open_alarm != nullptr) st->alarm_started(1, {open_alarm, open_alarm, 1, "AC cut", "0"}, t);
    ASSERT_TRUE(st->commit_round().stored);
}

TEST_F(Database, AClockFarPastTheLastRecordPrunesNothing) {
    // The last run was 40 days ago by the clock, with ten days of history:
    // the default retention of 30 days would have pruned it all.
    const double last = wall_now() - 40 * 86400.0;
    earlier_run(db_path, last, 10, nullptr);
    const Result r = e2e::devhost(
        with_sim({"--simulate", e2e::data_file("steady.json"), "--rounds", "1", "--db", db_path}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_of(r.err, "the clock reads 40.0 days past the newest record there"), 1u)
        << r.err;
    Db db(db_path);
    EXPECT_EQ(db.num("SELECT count(*) FROM history WHERE t <= " + std::to_string(last + 1)), 10);
    EXPECT_EQ(db.num("SELECT count(*) FROM clock_steps"), 1);
}

TEST_F(Database, AClockSetBackIsMarkedAndNoAlarmEndsBeforeItBegan) {
    // The last run's clock was two hours ahead, and left the power cut
    // open; now the AC is back, so the first polled round ends it.
    const double last = wall_now() + 7200;
    earlier_run(db_path, last, 1, kAcPowerCut);
    const Result r = e2e::devhost(
        with_sim({"--simulate", e2e::data_file("steady.json"), "--rounds", "2", "--db", db_path}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_of(r.err, "the clock reads 2.0 h before the newest record there"), 1u) << r.err;
    EXPECT_EQ(alarm_changes(r),
              std::vector<std::string>{"poll 1: end " + std::string(kAcPowerCut)});

    // Export: the step as an event after the alarms, the alarm flagged and
    // of no length; in CSV a row of its own and a column.
    const Result jsonl = e2e::devhost({"export", "--db", db_path});
    ASSERT_EQ(jsonl.status, 0) << jsonl.err;
    const auto steps = jsonl.of("clock_step");
    ASSERT_EQ(steps.size(), 1u) << jsonl.out;
    EXPECT_NEAR(steps[0]["from_t"].asDouble(), last, 0.001);
    EXPECT_NEAR(steps[0]["from_t"].asDouble() - steps[0]["to_t"].asDouble(), 7200, 60);
    EXPECT_EQ(jsonl.events.back()["event"].asString(), "clock_step");
    const auto alarms = jsonl.of("alarm");
    ASSERT_EQ(alarms.size(), 1u);
    EXPECT_TRUE(alarms[0]["across_clock_step"].asBool());
    EXPECT_EQ(alarms[0]["ended"].asDouble(), alarms[0]["started"].asDouble());
    const Result csv = e2e::devhost({"export", "--db", db_path, "--format", "csv"});
    EXPECT_EQ(count_of(csv.out, ",,\"clock_step\","), 1u) << csv.out.substr(0, 400);
    const std::string marker = csv.out.substr(csv.out.rfind(",,\"clock_step\","));
    // The marker from after unix_time: every cell but the first.
    EXPECT_EQ(std::count(marker.begin(), marker.end(), ',') + 1,
              std::count(csv.out.begin(), csv.out.begin() + long(csv.out.find('\n')), ','));
    const Result alarm_csv =
        e2e::devhost({"export", "--db", db_path, "--format", "csv", "--only", "alarms"});
    // The ISO start and end, 0 s between them, and across a clock step 1
    // before the Unix seconds.
    EXPECT_TRUE(std::regex_search(
        alarm_csv.out, std::regex("\n\"[-0-9T:.+Z]+\",\"[-0-9T:.+Z]+\",0,.*,1,[0-9.]+,[0-9.]+\n$")))
        << alarm_csv.out;

    // Report: a facts line, a mark on the time axis, the alarm's row.
    const std::string html_path = dir.path("site.html");
    const Result rep = e2e::devhost({"report", "--db", db_path, "--output", html_path});
    ASSERT_EQ(rep.status, 0) << rep.err;
    std::ifstream in(html_path);
    const std::string html{std::istreambuf_iterator<char>(in), {}};
    EXPECT_NE(html.find("<th>clock steps</th><td>set back 2 h 0 min at "), std::string::npos);
    EXPECT_EQ(count_of(html, "<path class=\"clock-step\""), 1u);
    EXPECT_NE(html.find("0 s <em class=\"clock-note\">across a clock step</em>"),
              std::string::npos);
}

// A database of this test's making, with one unit, a round of history and
// an alarm whose name is `alarm_name`.
void make_site(const std::string& path, const std::string& alarm_name = "mains failure") {
    auto st = store::Store::open(path);
    std::vector<unsigned char> record(store::kRecordBytes, 0);
    record[0] = 1;
    st->begin_round(1700000000);
    st->unit_seen(1, {"mirvak_419", std::string("/dev/null"), 1}, 1700000000);
    st->add_history(1, 1700000000, 1, store::Source::Poll, record.data(), record.size());
    st->alarm_started(1, {"220600140010", "220600140010", 2, alarm_name, "0"}, 1700000000);
    ASSERT_TRUE(st->commit_round().stored);
}

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A file under two names keeps a log beside each, and one name's log would
// be replayed over what the other stored: every command refuses it, saying
// how to make a copy, and the other name's log is never an output.
TEST(DatabaseNames, AFileOfTwoNamesIsRefusedAndItsLogsAreNoOutput) {
    e2e::ScratchDir dir;
    const std::string x = dir.path("x.db"), y = dir.path("y.db");
    make_site(x);
    ASSERT_EQ(::link(x.c_str(), y.c_str()), 0);
    const std::string log = dir.file("x.db-wal", "");  // as a run killed under x.db leaves it
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {"a run",
         with_sim({"--simulate", e2e::data_file("steady.json"), "--rounds", "1", "--db", y}),
         "the file has 2 names"},
        {"export", {"export", "--db", y}, "the file has 2 names"},
        {"report", {"report", "--db", y, "--output", dir.path("r.html")}, "the file has 2 names"},
        {"export into the other name's log",
         {"export", "--db", y, "--output", log},
         "names the same file as --db"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Result r = e2e::devhost(c.args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        if (std::string(c.message) == "the file has 2 names") {
            EXPECT_NE(r.err.find(".backup '" + y + ".copy'"), std::string::npos) << r.err;
        }
        EXPECT_TRUE(r.out.empty());
    }
    EXPECT_EQ(contents(log), "");
    EXPECT_FALSE(exists(dir.path("r.html")));
    EXPECT_FALSE(exists(y + "-wal"));
    // One name again: read as before.
    ASSERT_EQ(::unlink(y.c_str()), 0);
    EXPECT_EQ(e2e::devhost({"export", "--db", x}).of("history").size(), 1u);
}

// Export's options as the report takes them: a span that ends before it
// starts, an option given twice, the ends of the years 0001 to 9999, several
// units; a newer file named as newer.
TEST(DatabaseExport, OptionsAreCheckedAsTheReportChecksThem) {
    e2e::ScratchDir dir;
    const std::string db = dir.path("site.db");
    make_site(db);
    {
        auto st = store::Store::open(db);
        std::vector<unsigned char> record(store::kRecordBytes, 0);
        record[0] = 2;
        st->begin_round(1700000002);
        st->add_history(2, 1700000002, 1, store::Source::Poll, record.data(), record.size());
        ASSERT_TRUE(st->commit_round().stored);
    }
    struct Case {
        std::vector<std::string> args;
        int status;
        std::size_t history;
        const char* message;
    };
    const Case cases[] = {
        {{"--since", "2024-01-02", "--until", "2024-01-01"}, 2, 0, "--since is after --until"},
        {{"--since", "1", "--since", "2"}, 2, 0, "--since is given 2 times; give it once"},
        {{"--format", "csv", "--format", "jsonl"}, 2, 0, "--format is given 2 times"},
        {{"--since", "0001-01-01", "--until", "9999-12-31"}, 0, 2, ""},
        {{"--since", "0001-01-01T00:00:00Z", "--until", "9999-12-31T23:59:59Z"}, 0, 2, ""},
        {{"--since", "0000-12-31"}, 2, 0, "not a time"},
        {{"--data-id", "1", "--data-id", "2"}, 0, 2, ""},
        {{"--data-id", "2"}, 0, 1, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"export", "--db", db, "--only", "history"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(args[5] + " " + args[6]);
        const Result r = e2e::devhost(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.of("history").size(), c.history);
        if (c.message[0] != '\0') {
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        }
    }
    { sqlite::Db::open(db, sqlite::Db::Mode::ReadWrite).exec("PRAGMA user_version = 99"); }
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"export", "--db", db},
          std::vector<std::string>{"report", "--db", db, "--output", dir.path("r.html")}}) {
        const Result r = e2e::devhost(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("schema version 99, newer than this devhost's"), std::string::npos)
            << r.err;
    }
}

// SQLite makes a log and shared memory beside a file in write-ahead mode
// when it reads it, as write-protected as the file: a run would then refuse
// the database. A write-protected file is read without them, or refused
// with the way out when a log there holds writes.
TEST(DatabaseExport, AWriteProtectedFileIsReadWithoutLeavingFilesBesideIt) {
    e2e::ScratchDir dir;
    const std::string db = dir.path("site.db");
    make_site(db);
    ASSERT_EQ(::chmod(db.c_str(), 0444), 0);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"export", "--db", db},
          std::vector<std::string>{"report", "--db", db, "--output", dir.path("r.html")}}) {
        SCOPED_TRACE(args[0]);
        const Result r = e2e::devhost(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(exists(db + "-wal"));
        EXPECT_FALSE(exists(db + "-shm"));
    }
    EXPECT_EQ(e2e::devhost({"export", "--db", db}).of("alarm").size(), 1u);

    // A log left with a round in it (a run killed), its shared memory gone.
    ASSERT_EQ(::chmod(db.c_str(), 0644), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        auto st = store::Store::open(db);
        std::vector<unsigned char> record(store::kRecordBytes, 0);
        st->begin_round(1700000002);
        st->add_history(1, 1700000002, 2, store::Source::Poll, record.data(), record.size());
        st->commit_round();
        ::_exit(0);  // as a kill leaves it: nothing closed, the log kept
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_GT(contents(db + "-wal").size(), 0u);
    ASSERT_EQ(::unlink((db + "-shm").c_str()), 0);
    ASSERT_EQ(::chmod(db.c_str(), 0444), 0);
    const Result refused = e2e::devhost({"export", "--db", db});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("make it writable (chmod u+w '" + db + "')"), std::string::npos)
        << refused.err;
    EXPECT_FALSE(exists(db + "-shm"));
    // Made writable, as the message says: both rounds.
    ASSERT_EQ(::chmod(db.c_str(), 0644), 0);
    EXPECT_EQ(e2e::devhost({"export", "--db", db}).of("history").size(), 2u);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif

// The peak resident memory of one devhost run (its output and messages
// dropped), from the kernel's account of that process alone.
std::size_t peak_bytes(const std::vector<std::string>& args) {
    std::string command = "exec " + e2e::devhost_cmd();
    for (const std::string& a : args) command += " '" + a + "'";
    command += " >/dev/null 2>&1";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    struct rusage use {};
    if (pid < 0 || ::wait4(pid, &status, 0, &use) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return ~std::size_t(0);
    return std::size_t(use.ru_maxrss) * 1024;
}

// A text of 50 MB (a damaged or made-up file) is cut, and what export takes
// stays near the row's own size.
TEST(DatabaseExport, AHugeTextIsCutAndItsMemoryBounded) {
    e2e::ScratchDir dir;
    const std::string db = dir.path("site.db");
    constexpr std::size_t kName = 50u << 20;
    make_site(db, std::string(kName, 'n'));
    const Result r = e2e::devhost({"export", "--db", db, "--only", "alarms"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto alarms = r.of("alarm");
    ASSERT_EQ(alarms.size(), 1u);
    EXPECT_EQ(alarms[0]["name"].asString(), std::string(4096, 'n') + "\xE2\x80\xA6");
    EXPECT_NE(r.err.find("texts cut to their first 4096 characters: 1"), std::string::npos)
        << r.err;
    // What one more export of it takes at its peak, measured alone. Three
    // times the text is a bound a copy or two more would pass. ASan keeps
    // freed memory aside for a while, so there the bound says nothing.
    if (!kAsan) {
        EXPECT_LT(peak_bytes({"export", "--db", db, "--output", dir.path("out.jsonl")}), 3 * kName);
    }
}

// A capture that cannot be written to its end fails the run, named at the
// summary's end, as a round not stored does.
TEST_F(Database, ACaptureCutShortFailsTheRun) {
    const std::string capture = dir.path("c.cap");
    e2e::Watch w;
    w.on_output = [done = std::make_shared<bool>(false)](pid_t pid, const std::string& out) {
        if (*done || publishes_in(out) < 1) return;
        // Files may grow no further: the capture's next write fails.
        struct rlimit limit {};
        if (::prlimit(pid, RLIMIT_FSIZE, nullptr, &limit) != 0) return;
        limit.rlim_cur = 1;
        ::prlimit(pid, RLIMIT_FSIZE, &limit, nullptr);
        *done = true;
    };
    const Result r = e2e::devhost_watched(with_sim({"--simulate", e2e::data_file("steady.json"),
                                                    "--rounds", "3", "--capture", capture}),
                                          w);
    EXPECT_EQ(r.of("publish").size(), 3u) << r.err;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("--capture " + capture +
                         ": the capture is cut short (writing failed: File too large)\n"),
              std::string::npos)
        << r.err;
}

}  // namespace
