// SPDX-License-Identifier: Apache-2.0
// What the store refuses to open, with the message the user gets, and what
// it does when the disk fills during a run, when the file is deleted or
// replaced under it, and when it turns out damaged. The read-only and full-disk
// cases are made real in a private mount namespace (a read-only bind mount,
// a small tmpfs): as root, file modes do not stop writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "devhost/store/store.h"
#include "store/scratch.h"
#include "store/store_support.h"

namespace {

using store::Store;
using store::StoreError;

// Unix seconds, 2023-11-14 22:14:00 UTC. Rounds are stamped relative to it and not from the real
// clock, so times in the file are the same on each run.
constexpr double T0 = 1700000040;

// Reads the whole file as raw bytes. A path that cannot be opened gives an empty string and no
// error, so a before-and-after comparison also works where nothing is there.
std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The message of a refused open, or "opened".
std::string open_message(const std::string& path) {
    try {
        // The store returned is a temporary, gone at the end of this statement, so its lock is
        // released before "opened" is returned and the path can be opened again at once. A path
        // with no file yet may get a new database from this probe.
        Store::open(path);
        return "opened";
    } catch (const StoreError& e) {
        return e.what();
    }
}

// Stores one history row under round number 1, whatever the time, so repeated calls add rows but
// no new round number. A failed ASSERT here returns from this helper only; the calling test
// carries on.
void one_round(Store& st, double t) {
    const auto rec = record_of(1, uint64_t(t));
    st.begin_round(t);
    st.add_history(1, t, 1, store::Source::Poll, rec.data(), rec.size());
    ASSERT_TRUE(st.commit_round().stored);
}

TEST(StoreOpen, RefusesWhatIsNotItsOwnAndLeavesItAsItWas) {
    ScratchDir scratch;
    // Sqlite and Nothing have no branch of their own in the switch below: the Sqlite file comes
    // into being when its SQL is run in Create mode, and Nothing leaves the path missing.
    enum class Made { Junk, Sqlite, Ours, Folder, Nothing };
    struct Case {
        const char* name;
        Made made;        // what is at the path
        const char* sql;  // then run on it
        const char* says;
    };
    const Case cases[] = {
        {"junk", Made::Junk, "", "is not an SQLite database"},
        {"another application's database", Made::Sqlite,
         "CREATE TABLE notes(text TEXT); INSERT INTO notes VALUES('mine')",
         "is an SQLite database of another application"},
        {"a newer schema", Made::Ours, "PRAGMA user_version = 99",
         "schema version 99, newer than this devhost's (3)"},
        {"an unknown schema", Made::Ours, "PRAGMA user_version = -1",
         "an unknown schema version -1"},
        {"version 1 without the tables", Made::Sqlite,
         "CREATE TABLE units(x); PRAGMA user_version = 1", "does not hold devhost's tables"},
        {"a folder", Made::Folder, "", "is not a regular file"},
        {"a missing folder", Made::Nothing, "", "cannot open its lock file"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has a path of its own, case1 for the junk up to case6 for the folder. The last
        // one lies in a folder that is never made, so the lock file beside it cannot be created
        // either.
        const std::string path = scratch.path(
            c.made == Made::Nothing ? "nowhere/site.db" : "case" + std::to_string(++n));
        switch (c.made) {
            case Made::Junk:
                // The file must not be empty: SQLite takes a zero-length file for a new database,
                // and there would be nothing to refuse.
                std::ofstream(path, std::ios::binary) << std::string(8192, 'x');
                break;
            case Made::Ours:
                // Opened and dropped at once, which leaves a file with the current tables and no
                // lock held; the case's SQL then changes only its version number.
                Store::open(path);
                break;
            case Made::Folder:
                ::mkdir(path.c_str(), 0755);
                break;
            default:
                break;
        }
        // The Reader is a temporary, gone before the bytes are read below, so the setup is
        // finished by the time the refused open is measured. ReadWrite fits a file that the store
        // has just made, Create one that does not exist yet.
        if (*c.sql)
            Reader(path,
                   c.made == Made::Ours ? sqlite::Db::Mode::ReadWrite : sqlite::Db::Mode::Create)
                .db.exec(c.sql);
        const std::string before = contents(path);
        const std::string message = open_message(path);
        EXPECT_NE(message.find(c.says), std::string::npos) << message;
        EXPECT_NE(message.find(path), std::string::npos) << message;
        // Compared inside EXPECT_TRUE so that a failure prints the short text and not two binary
        // files.
        EXPECT_TRUE(contents(path) == before) << "a refused file was changed";
    }
}

TEST(StoreOpen, ASecondWriterIsRefusedWhileReadersRead) {
    ScratchDir scratch;
    const std::string path = scratch.path("site.db");
    {
        auto writer = Store::open(path);
        one_round(*writer, T0);
        // The second open comes from the same process, so the lock has to hold between two opens
        // of one process, which POSIX record locks would not do. That is also why the pid expected
        // in the message is the test's own.
        const std::string message = open_message(path);
        EXPECT_NE(
            message.find("is in use by another devhost (pid " + std::to_string(::getpid()) + ")"),
            std::string::npos)
            << message;

        // A reader sees every committed round, also while one is being written.
        Reader reader(path);
        EXPECT_EQ(reader.num("SELECT count(*) FROM history"), 1);
        const auto rec = record_of(1, 2);
        writer->begin_round(T0 + 2);
        writer->add_history(1, T0 + 2, 2, store::Source::Poll, rec.data(), rec.size());
        // The second round has its row but no commit yet, so the reader is not blocked and still
        // counts 1. After the commit the same open reader counts 2, without being opened again.
        EXPECT_EQ(reader.num("SELECT count(*) FROM history"), 1);
        EXPECT_TRUE(writer->commit_round().stored);
        EXPECT_EQ(reader.num("SELECT count(*) FROM history"), 2);
    }
    EXPECT_EQ(open_message(path), "opened") << "the lock outlived its writer";
}

// Runs `body` in a child process with a mount namespace of its own, so
// that mounts made there vanish with it. The child's report, or why the
// case cannot run here ("skip: ...").
std::string in_private_mounts(const std::function<std::string()>& body) {
    // A child is needed because unshare changes the process that calls it. A "skip: " text comes
    // back as an ordinary report, so callers must look for that prefix before they compare
    // anything.
    const ChildResult r = run_child([&](int fd) {
        // Needs CAP_SYS_ADMIN; an ordinary user usually gets EPERM here, and the test is then
        // skipped, not failed.
        if (::unshare(CLONE_NEWNS) != 0) {
            write_text(fd, std::string("skip: no private mount namespace (unshare: ") +
                               std::strerror(errno) + ")");
            return;
        }
        // A new namespace starts with the propagation settings of the old one. Where / is shared,
        // a mount made here would also appear outside and outlast the child, so everything is made
        // private first.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            write_text(fd,
                       std::string("skip: cannot make mounts private: ") + std::strerror(errno));
            return;
        }
        write_text(fd, body());
    });
    // A crashed child must not pass for a skip: this text lacks the "skip: " prefix, so the
    // caller's comparisons fail and show it.
    if (!r.exited_ok())
        return "child failed (status " + std::to_string(r.status) + "): " + r.output;
    return r.output;
}

TEST(StoreOpen, AReadOnlyDatabaseIsRefused) {
    ScratchDir scratch;
    const std::string dir = scratch.path("ro");
    ::mkdir(dir.c_str(), 0755);
    const std::string path = dir + "/site.db";
    {
        auto st = Store::open(path);
        one_round(*st, T0);
    }
    const std::string out = in_private_mounts([&] {
        // Two calls, because Linux ignores MS_RDONLY when a bind mount is first made; only the
        // remount applies it. Binding the folder onto itself gives it a mount of its own, so the
        // rest of the file system stays writable.
        if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            return std::string("skip: no read-only bind mount: ") + std::strerror(errno);
        // The database there, and a new one there.
        return open_message(path) + "\n" + open_message(dir + "/new.db");
    });
    if (out.rfind("skip: ", 0) == 0) GTEST_SKIP() << out;
    EXPECT_EQ(out, "database '" + path +
                       "' is read-only: its folder is on a read-only file system\n" + "database '" +
                       dir + "/new.db' is read-only: its folder is on a read-only " +
                       "file system");
}

TEST(StoreOpen, AWriteProtectedDatabaseIsRefused) {
    if (::geteuid() == 0) GTEST_SKIP() << "running as root: file modes do not stop root's writes";
    ScratchDir scratch;
    const std::string path = scratch.path("site.db");
    {
        auto st = Store::open(path);
        one_round(*st, T0);
    }
    ::chmod(path.c_str(), 0444);
    // Only the file lost its write permission and the folder is still writable, so the refusal
    // must come from the file's own mode, unlike the read-only mount above.
    const std::string message = open_message(path);
    EXPECT_NE(message.find("is read-only"), std::string::npos) << message;
}

TEST(StoreOpen, AFullDiskLosesRoundsNotThePolling) {
    ScratchDir scratch;
    const std::string dir = scratch.path("small");
    ::mkdir(dir.c_str(), 0755);
    const std::string out = in_private_mounts([&] {
        if (::mount("store-test", dir.c_str(), "tmpfs", 0, "size=1m") != 0)
            return std::string("skip: cannot mount a tmpfs: ") + std::strerror(errno);
        // Results travel as text because a failed EXPECT in the child would not reach the parent's
        // test result. The parent reads the lines by position: failure, recovery, integrity,
        // counts.
        std::ostringstream report;
        const std::string path = dir + "/site.db";
        auto st = Store::open(path);
        const auto rec = record_of(1, 0);
        int n = 0;
        int stored = 0;
        auto round = [&] {
            // n is raised here, so the first round is number 1 at T0 + 2, and failed rounds use up
            // a number too. Only stored counts the commits that succeeded.
            const double t = T0 + 2 * ++n;
            st->begin_round(t);
            // Four rows share one round number, so a round stored in part would show as a row
            // count that is not four times the number of rounds.
            for (int i = 0; i < 4; ++i)
                st->add_history(1, t, n, store::Source::Poll, rec.data(), rec.size());
            st->set_cache(1, t, rec.data(), rec.size());
            const store::RoundResult r = st->commit_round();
            if (r.stored) ++stored;
            return r;
        };
        round();
        // Everything left goes to a filler file; the rounds then fill the
        // last blocks and fail.
        const std::string filler = dir + "/filler";
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT, 0644);
        const std::vector<char> block(4096, 'f');
        // The write in the condition does all the work: it repeats until the file system has no
        // block left and write returns -1.
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
        int failed = 0;
        // Stops at the fifth failed round; the limit on n only keeps the loop finite should the
        // disk never run full. The first failure brings a message and the other four are silent,
        // so this loop should add just one line to the report.
        while (n < 10000 && failed < 5) {
            const store::RoundResult r = round();
            if (!r.stored) ++failed;
            if (!r.message.empty()) report << r.message << "\n";
        }
        ::unlink(filler.c_str());
        // The filler's descriptor is closed and its name removed by now, so its blocks are free
        // again and this round should be stored, bringing the recovery message with it.
        const store::RoundResult r = round();
        report << (r.stored ? "stored: " : "lost: ") << r.message << "\n";
        Reader db(path);
        report << "integrity " << db.text("PRAGMA integrity_check") << "\n";
        report << "rounds " << db.num("SELECT count(DISTINCT round) FROM history") << " rows "
               << db.num("SELECT count(*) FROM history") << " stored " << stored << " failed "
               << failed << "\n";
        return report.str();
    });
    if (out.rfind("skip: ", 0) == 0) GTEST_SKIP() << out;
    std::istringstream lines(out);
    std::string failure, recovered, integrity, rounds;
    std::getline(lines, failure);
    std::getline(lines, recovered);
    std::getline(lines, integrity);
    std::getline(lines, rounds);
    // One report for the spell, one when it is over; each history row of a
    // failed transaction is a round lost.
    EXPECT_NE(failure.find("writing failed (database or disk is full)"), std::string::npos) << out;
    EXPECT_EQ(recovered.rfind("stored: ", 0), 0u) << out;
    // Five failed rounds of four history rows each: 5 * 4 = 20.
    EXPECT_NE(recovered.find("writing works again; 20 rounds were not stored"), std::string::npos)
        << out;
    EXPECT_EQ(integrity, "integrity ok") << out;
    // Every stored round whole, no failed one in part.
    int distinct = 0, rows = 0, stored = 0, failed = 0;
    std::sscanf(rounds.c_str(), "rounds %d rows %d stored %d failed %d", &distinct, &rows, &stored,
                &failed);
    EXPECT_EQ(failed, 5) << out;
    // The round before the filler and the one after its removal already make 2, even if none
    // fitted in between.
    EXPECT_GT(stored, 1) << out;
    EXPECT_EQ(distinct, stored) << out;
    EXPECT_EQ(rows, 4 * stored) << out;
}

TEST(StoreOpen, AFileDeletedOrReplacedUnderTheStoreIsWrittenNoMore) {
    struct Case {
        const char* what;
        bool replace;  // else deleted
        const char* message;
    };
    const Case cases[] = {
        {"deleted", false, "the file was deleted while devhost ran; nothing more is written to it"},
        {"replaced", true,
         "the path names another file now: the database was replaced while devhost ran; "
         "nothing more is written to it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir scratch;
        const std::string path = scratch.path("site.db");
        // Made in the same folder, so the rename below stays within one file system and replaces
        // the database in one step.
        const std::string other = scratch.file("other", std::string(8192, 'o'));
        // The store keeps its file open throughout. On POSIX, writes to a deleted or replaced file
        // still succeed through an open descriptor, so SQLite alone need not report an error and
        // the store has to notice the change itself.
        auto st = Store::open(path);
        one_round(*st, T0);
        if (c.replace) {
            // The new file comes with a log and an index of its own.
            ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
            for (const char* suffix : {"-wal", "-shm"}) {
                // Each side file holds its own suffix as content ("-wal" in other-wal), which is
                // how the checks at the end recognise it as untouched.
                const std::string theirs = scratch.file(std::string("other") + suffix, suffix);
                ASSERT_EQ(std::rename(theirs.c_str(), (path + suffix).c_str()), 0);
            }
        } else
            ASSERT_EQ(::unlink(path.c_str()), 0);
        const auto rec = record_of(1, 0);
        std::vector<std::string> messages;
        for (int n = 1; n <= 3; ++n) {
            st->begin_round(T0 + 2 * n);
            st->add_history(1, T0 + 2 * n, n, store::Source::Poll, rec.data(), rec.size());
            const store::RoundResult r = st->commit_round();
            EXPECT_FALSE(r.stored);
            messages.push_back(r.message);
        }
        // Only the first of the three failures speaks, with the count as it stood then, 1. The
        // later rounds return empty messages while the loss count goes on to 3.
        EXPECT_EQ(messages, (std::vector<std::string>{"database '" + path + "': writing failed (" +
                                                          c.message +
                                                          "); 1 round not stored so far, polling "
                                                          "goes on",
                                                      "", ""}));
        EXPECT_EQ(st->losses().lost, 3);
        // Closed before the files are checked, because closing is when SQLite normally writes its
        // log back and removes the -wal and -shm files by name, and those names may belong to the
        // new database now.
        st.reset();
        // What is at the path now is left as it was.
        struct stat sb {};
        if (c.replace) {
            EXPECT_EQ(contents(path), std::string(8192, 'o'));
            for (const char* suffix : {"-wal", "-shm"}) EXPECT_EQ(contents(path + suffix), suffix);
        } else {
            // Its own log goes with it: left, it would be replayed into a
            // database made later at that name.
            for (const char* suffix : {"", "-wal", "-shm"})
                EXPECT_NE(::stat((path + suffix).c_str(), &sb), 0) << suffix;
        }
    }
}

TEST(StoreOpen, ADamagedFileIsReportedWithTheWayToRecoverIt) {
    ScratchDir scratch;
    const std::string path = scratch.path("site.db");
    const auto rec = record_of(1, 0);
    {
        // Enough history that most of its pages are read only when needed.
        auto st = Store::open(path);
        // 20 rounds of 3 units with 50 rows each, 3000 history rows in all.
        for (int n = 0; n < 20; ++n) {
            st->begin_round(T0 + n);
            for (int u = 1; u <= 3; ++u)
                for (int i = 0; i < 50; ++i)
                    st->add_history(u, T0 + n, n, store::Source::Poll, rec.data(), rec.size());
            ASSERT_TRUE(st->commit_round().stored);
        }
    }
    // Every page but the first (the schema) overwritten, while a store has
    // the file open; then the rounds go on.
    auto st = Store::open(path);
    {
        const int fd = ::open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const std::string junk(4096, '\xa5');
        struct stat sb {};
        ASSERT_EQ(::fstat(fd, &sb), 0);
        // Starts at the second 4096-byte page: a file of 12288 bytes is overwritten at 4096 and
        // 8192. The size was taken beforehand, so the loop has a fixed end.
        for (off_t at = 4096; at < sb.st_size; at += 4096)
            ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), at), ssize_t(junk.size()));
        ::close(fd);
    }
    const std::string command = "(sqlite3 '" + path +
                                "' .dump | sed 's/^ROLLBACK; -- due to errors$/COMMIT;/'; "
                                "echo 'PRAGMA user_version = " +
                                std::to_string(store::kSchemaVersion) + ";') | sqlite3 '" + path +
                                ".recovered'";
    const std::string hint = "the file is damaged, to recover it, stop devhost and run: " + command;
    std::vector<std::string> messages;
    for (int n = 0; n < 3; ++n) {
        const double t = T0 + 100 + n;
        st->begin_round(t);
        for (int u = 1; u <= 3; ++u) {
            st->unit_seen(u, {"mirvak_419", std::nullopt, std::nullopt}, t);
            st->add_history(u, t, n, store::Source::Poll, rec.data(), rec.size());
        }
        const store::RoundResult r = st->commit_round();
        EXPECT_FALSE(r.stored);
        messages.push_back(r.message);
    }
    ASSERT_EQ(messages.size(), 3u);
    // SQLite's own reason inside the parentheses is left open; only the text before it and the
    // hint after it are fixed.
    EXPECT_EQ(messages[0].rfind("database '" + path + "': writing failed (", 0), 0u) << messages[0];
    EXPECT_NE(messages[0].find("polling goes on; " + hint), std::string::npos) << messages[0];
    EXPECT_EQ(messages[1], "");
    // The store must be gone first, or the next open would be refused because the file is in use
    // and not because it is damaged.
    st.reset();
    // Opened again, it is refused, saying the same.
    const std::string refused = open_message(path);
    // Only the part from "to recover" on is compared, so the refusal may describe the damage in
    // other words but must give the same command.
    EXPECT_NE(refused.find(hint.substr(hint.find("to recover"))), std::string::npos) << refused;
    // The way named works: the recovered file opens as devhost's own.
    ASSERT_NE(std::system((command + " 2>/dev/null").c_str()), -1);
    EXPECT_EQ(open_message(path + ".recovered"), "opened");
}

}  // namespace
