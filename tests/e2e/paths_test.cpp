// SPDX-License-Identifier: Apache-2.0
// Where devhost writes, end to end: an output that names an input, a file of
// the database or another output (by its name, a link or a hard link) is
// refused before anything is opened for writing; a FIFO nobody reads is
// refused without waiting; a device, a FIFO and a link stay what they are
// (a link's target is what gets written); a second writer of one database
// is refused under any of its names, a link at its lock file is refused, and
// `file:` is a file's name. Every case checks that each other file, node and
// link in its scratch folder is as it was. Nothing goes onto a line: standard
// output or an output naming a bus end (the command's port or another) is
// refused, and the bus carries nothing. An interrupted or size-limited export
// leaves the old output whole and nothing staged beside it, and a target whose
// names are swapped meanwhile never loses a link or a FIFO.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/devhost_run.h"
#include "e2e/pty_bus.h"
#include "sys/child.h"
#include "sys/tty.h"
#if MIRVAK_E2E_HAVE_DATABASE
#include "devhost/store/sqlite_db.h"
#endif

extern char** environ;

namespace {

using e2e::Inputs;
using e2e::Result;

struct Case {
    Case(std::string w, std::vector<std::string> a, int s, std::string m,
         std::vector<std::string> changed = {})
        : what(std::move(w)),
          args(std::move(a)),
          status(s),
          message(std::move(m)),
          written(std::move(changed)) {}
    std::string what;
    std::vector<std::string> args;
    int status;
    std::string message;               // a fragment of standard error
    std::vector<std::string> written;  // files the run may change
};

// The run, then: its status and message, and every other path as it was.
void run_case(const Case& c, Inputs& in) {
    SCOPED_TRACE(c.what);
    std::set<std::string> written;
    for (const std::string& w : c.written) {
        in.forget(w);
        written.insert(w.substr(w.rfind('/') + 1));
    }
    const std::set<std::string> before = e2e::names_in(in.root());
    const Result r = e2e::devhost(c.args, 120);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    if (c.status == 2) {
        EXPECT_TRUE(r.events.empty()) << r.out;
    }
    in.expect_untouched(before, written);
}

std::vector<std::string> replay(std::vector<std::string> more) {
    more.insert(more.begin(), {"--replay", e2e::data_file("two_rounds.capture")});
    return more;
}

TEST(Paths, AnOutputNeverDestroysAnInputAndLeavesNodesAndLinksAsTheyAre) {
    Inputs in;
    // Judged before the database is opened: any bytes stand for one here.
    const std::string db = in.file("s.db", "the site's history");
    const std::string wal = in.path("s.db-wal");  // not there yet
    const std::string db_link = in.link("link.db", db);
    const std::string db_hard = in.hard_link("hard.db", db);
    const std::string settings = in.file("set.json", R"({"address": 1})");
    const std::string cache = in.file("c.bin", std::string(763, '\x01'));
    const std::string kept = in.file("kept.bin", "kept");
    const std::string kept_link = in.link("kept.link", kept);
    const std::string nobody = in.fifo("nobody-reads");
    const std::string dangling = in.link("dangling", in.path("nowhere"));
    const std::string both = in.path("both.txt");
    const std::string null = in.node("null", S_IFCHR, makedev(1, 3));
    const std::string block = in.node("block", S_IFBLK, makedev(7, 0));
    sys::Pty pty;
    std::string error;
    ASSERT_TRUE(pty.open(error)) << error;

    const std::string on_db = "names the same file as --db (" + db + ")";
    std::vector<Case> cases = {
        {"output over the database", replay({"--db", db, "--output", db}), 2, "--output " + on_db},
        {"capture over the database", replay({"--db", db, "--capture", db}), 2,
         "--capture " + on_db},
        {"plug-in log over the database", replay({"--db", db, "--plugin-log", db}), 2,
         "--plugin-log " + on_db},
        {"saved cache over the database", replay({"--db", db, "--save-cache", db}), 2,
         "--save-cache " + on_db},
        {"output on the log to be", replay({"--db", db, "--output", wal}), 2,
         "names the same file as --db (" + wal + ")"},
        {"output on the lock file", replay({"--db", db, "--output", db + ".lock"}), 2,
         "names the same file as --db (" + db + ".lock)"},
        {"output through a link to the database", replay({"--db", db, "--output", db_link}), 2,
         "--output " + db_link + " " + on_db},
        {"database through a hard link", replay({"--db", db_hard, "--save-cache", db}), 2,
         "--save-cache " + db + " names the same file as --db (" + db_hard + ")"},
        {"output over the settings", replay({"--settings", settings, "--output", settings}), 2,
         "--output names the same file as --settings (" + settings + ")"},
        {"two outputs in one file", replay({"--output", both, "--capture", both}), 2,
         "--capture names the same file as --output (" + both + ")"},
        {"capture on standard output with the jsonl", replay({"--capture", "-"}), 2,
         "--capture names the same file as standard output"},
        {"output on the port",
         {"--port", pty.path(), "--output", pty.path()},
         2,
         "--output names the same file as --port (" + pty.path() + ")"},
        {"saved cache into a FIFO nobody reads", replay({"--save-cache", nobody}), 2,
         "--save-cache: cannot write " + nobody + ": it is a FIFO nobody reads"},
        {"output into a FIFO nobody reads", replay({"--output", nobody}), 2,
         "it is a FIFO nobody reads"},
        {"output through a link to nothing", replay({"--output", dangling}), 2,
         "--output: cannot write " + dangling + ": it is a symbolic link to nothing"},
        // Read whole before the run, replaced whole after it.
        {"saved cache over the loaded one",
         replay({"--load-cache", cache, "--save-cache", cache}),
         0,
         "",
         {cache}},
        {"saved cache through a link", replay({"--save-cache", kept_link}), 0, "", {kept}},
    };
    if (!null.empty()) {
        cases.push_back({"every output into one null device",
                         replay({"--output", null, "--capture", null, "--plugin-log", null,
                                 "--save-cache", null}),
                         0, ""});
        cases.push_back({"capture on a block device", replay({"--capture", block}), 2,
                         "--capture: cannot write " + block + ": it is a block device"});
    } else {
        std::printf("[ SKIPPED  ] the device rows: mknod is refused here\n");
    }
    // What a device row would have left, were it replaced: the node's mode
    // is kept only when the node is.
    ASSERT_EQ(::chmod(kept.c_str(), 0640), 0);
    for (const Case& c : cases) run_case(c, in);

    // The link's target holds the record now, with its mode; the loaded
    // cache was replaced by the record too.
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 763);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(e2e::read_all(cache).size(), 763u);
}

// devhost with its standard output on `out` (opened as a shell's `>` opens
// it, not as a controlling terminal): its status and standard error. Killed
// by its pid after `limit_s`, a safety net only.
Result with_stdout(const std::string& out, const std::vector<std::string>& args,
                   int limit_s = 120) {
    std::vector<std::string> all{"/bin/sh", "-c", "out=$1; shift; exec \"$@\" > \"$out\"",
                                 "sh",      out,  e2e::devhost_cmd()};
    all.insert(all.end(), args.begin(), args.end());
    sys::Child child;
    sys::ChildOptions o;
    o.capture_stdout = false;
    o.capture_stderr = true;
    Result r;
    if (!child.start(all, r.err, o)) {
        ADD_FAILURE() << r.err;
        return r;
    }
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
    char buf[4096];
    for (;;) {
        pollfd p{child.err_fd(), POLLIN, 0};
        if (::poll(&p, 1, 1000) > 0) {
            const ssize_t n = ::read(child.err_fd(), buf, sizeof buf);
            if (n <= 0) break;
            r.err.append(buf, std::size_t(n));
        }
        if (std::chrono::steady_clock::now() > limit) {
            r.timed_out = true;
            break;
        }
    }
    child.stop();
    r.status = child.exit_code();
    return r;
}

// Every tool's output naming a bus end is refused before anything is
// written: the bus reports no character from any end.
TEST(Paths, NothingIsWrittenOntoALine) {
    if (!e2e::have_powersim()) GTEST_SKIP() << "no ptybus built";
    e2e::ScratchDir dir;
    e2e::PtyBus bus;
    ASSERT_TRUE(bus.start({"--ends", "2", "--links", dir.path()}));
    ASSERT_EQ(bus.ends.size(), 2u);
    const std::string port = bus.ends[0], other = bus.ends[1];
    char other_tty[PATH_MAX];
    ASSERT_NE(::realpath(other.c_str(), other_tty), nullptr);
    const std::string own = "names the same file as --port (" + port + ")";
    const std::string foreign = "is a terminal other than this command's own";
    struct Row {
        std::string what;
        std::string out;  // standard output
        std::vector<std::string> args;
        std::string message;
    };
    const std::string log = dir.path() + "/log";
    const std::vector<Row> rows = {
        {"monitor onto its port", port, {"monitor", "--port", port}, "standard output " + own},
        {"monitor onto another end",
         other,
         {"monitor", "--port", port},
         "standard output (" + std::string(other_tty) + ") " + foreign},
        {"monitor's capture on another end",
         log,
         {"monitor", "--port", port, "--capture", other},
         "--capture " + other + " " + foreign},
        {"monitor's capture on its port",
         log,
         {"monitor", "--port", port, "--capture", port},
         "--capture " + own},
        {"shadow onto another end",
         other,
         {"monitor", "--shadow", "--port", port},
         "standard output (" + std::string(other_tty) + ") " + foreign},
        {"scan onto its port", port, {"scan", "--port", port}, "standard output " + own},
        {"scan onto another end", other, {"scan", "--port", port}, foreign},
        {"run onto another end",
         other,
         {"--port", port},
         "standard output (" + std::string(other_tty) + ") " + foreign},
        {"run's capture on another end", log, {"--port", port, "--capture", other}, foreign},
        {"run's output on another end", log, {"--port", port, "--output", other}, foreign},
        {"run's plug-in log on another end", log, {"--port", port, "--plugin-log", other}, foreign},
        {"ports onto a bus end", other, {"ports"}, foreign},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Result r = with_stdout(row.out, row.args);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
        ::unlink(log.c_str());
    }
    const std::string counts = bus.stop();
    for (int end = 0; end < 2; ++end) EXPECT_EQ(e2e::bus_count(counts, end, "wrote"), 0) << counts;
}

#if MIRVAK_E2E_HAVE_DATABASE

// `devhost report` and `devhost export` write the same way.
TEST(Paths, ReportAndExportWriteAsJudged) {
    Inputs in;
    const std::string db = in.path("s.db");
    const Result made = e2e::devhost(replay({"--db", db}), 120);
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string page = in.file("page.html", "the last page");
    const std::string page_link = in.link("page.link", page);
    const std::string nobody = in.fifo("nobody-reads");
    const std::string null = in.node("null", S_IFCHR, makedev(1, 3));
    auto report = [&](const std::string& out) {
        return std::vector<std::string>{"report", "--db", db, "--output", out};
    };
    // Readers leave the database's shared memory and log behind them.
    const std::vector<std::string> db_files{db, db + "-wal", db + "-shm"};
    std::vector<std::string> written = db_files;
    written.push_back(page);
    std::vector<Case> cases = {
        {"report over the log", report(db + "-wal"), 2,
         "--output names the same file as --db (" + db + "-wal)", db_files},
        {"report into a FIFO nobody reads", report(nobody), 1, "it is a FIFO nobody reads",
         db_files},
        {"report through a link", report(page_link), 0, "wrote " + page_link, written},
    };
    if (!null.empty())
        cases.push_back({"report into a device", report(null), 0, "wrote", db_files});
    for (const Case& c : cases) run_case(c, in);
    EXPECT_NE(e2e::read_all(page).find("<!DOCTYPE html>"), std::string::npos);

    // Export's standard output appended to the database (`>> FILE`).
    sys::Child ex;
    sys::ChildOptions o;
    o.capture_stdout = false;
    o.capture_stderr = true;
    std::string error;
    ASSERT_TRUE(ex.start(
        {"/bin/sh", "-c", "exec \"$0\" export --db \"$1\" >> \"$1\"", e2e::devhost_cmd(), db},
        error, o))
        << error;
    std::string err;
    char buf[4096];
    for (ssize_t n; (n = ::read(ex.err_fd(), buf, sizeof buf)) > 0;)
        err.append(buf, std::size_t(n));
    while (!ex.reap()) ::usleep(1000);
    EXPECT_EQ(ex.exit_code(), 2) << err;
    EXPECT_NE(err.find("standard output names the same file as --db (" + db + ")"),
              std::string::npos)
        << err;

    // A reader makes the shared memory too: never through a link.
    const std::string victim = in.file("victim", "precious");
    ::unlink((db + "-shm").c_str());
    const std::string shm = in.link("s.db-shm", victim);
    const std::string planted = "its file '" + shm + "' is a symbolic link; refused";
    run_case({"report with a link at the shared memory", report(page), 2, planted, {db + "-wal"}},
             in);
    run_case({"export with a link at the shared memory",
              {"export", "--db", db},
              2,
              planted,
              {db + "-wal"}},
             in);
}

// The staged files beside `target` (TARGET.PID.HEX~).
std::vector<std::string> staged_beside(const std::string& target) {
    const std::string folder = target.substr(0, target.rfind('/'));
    const std::string name = target.substr(target.rfind('/') + 1) + ".";
    std::vector<std::string> found;
    for (const std::string& n : e2e::names_in(folder))
        if (n.rfind(name, 0) == 0 && n.back() == '~') found.push_back(folder + "/" + n);
    return found;
}

off_t size_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// A database of `rows` history rows: a replayed run's, its first record
// copied at later times.
std::string big_database(const e2e::ScratchDir& dir, int rows) {
    const std::string db = dir.path("big.db");
    const Result made = e2e::devhost(replay({"--db", db}), 120);
    EXPECT_EQ(made.status, 0) << made.err;
    sqlite::Db d = sqlite::Db::open(db, sqlite::Db::Mode::ReadWrite);
    d.exec("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " +
           std::to_string(rows) +
           ") INSERT INTO history(data_id, t, round, source, record) SELECT h.data_id, h.t + 2 * x,"
           " h.round + x, h.source, h.record FROM history h, n"
           " WHERE h.id = (SELECT min(id) FROM history)");
    return db;
}

pid_t spawn(const std::vector<std::string>& args) {
    std::vector<std::string> strings = args;
    std::vector<char*> argv;
    for (std::string& a : strings) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Stopped where its staged file beside `target` holds less than `whole`
// bytes: surely midway through its rows. Let run in short steps until then;
// false when it ended first.
bool stop_midway(pid_t pid, const std::string& target, off_t whole) {
    for (;;) {
        int status = 0;
        ::kill(pid, SIGSTOP);
        if (::waitpid(pid, &status, WUNTRACED) != pid || !WIFSTOPPED(status)) return false;
        const std::vector<std::string> staged = staged_beside(target);
        if (staged.size() == 1 && size_of(staged[0]) < whole) return true;
        ::kill(pid, SIGCONT);
        ::usleep(200);
    }
}

// Export stopped midway by each signal: the old output whole, and nothing
// staged left; after SIGKILL, the next export of that target removes what
// was left. Under a file size limit: a failed write, said, exit 1.
TEST(Paths, AnInterruptedExportLeavesTheOldOutputAndNothingStaged) {
    e2e::ScratchDir dir;
    const std::string db = big_database(dir, 20000);
    const std::string out = dir.path("out.csv"), whole = dir.path("whole.csv");
    const Result first = e2e::devhost({"export", "--db", db, "--output", whole}, 120);
    ASSERT_EQ(first.status, 0) << first.err;
    const off_t size = size_of(whole);
    ASSERT_GT(size, 1 << 20);
    const std::vector<std::string> exporting{e2e::devhost_cmd(), "export", "--db", db,
                                             "--output",         out};
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGKILL}) {
        SCOPED_TRACE(strsignal(sig));
        ::unlink(out.c_str());
        dir.file("out.csv", "the old output");
        const pid_t pid = spawn(exporting);
        ASSERT_GT(pid, 0);
        const bool caught = stop_midway(pid, out, size);
        ::kill(pid, sig);
        ::kill(pid, SIGCONT);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(caught) << "the export ended before it was caught midway";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        EXPECT_EQ(e2e::read_all(out), "the old output");
        const std::vector<std::string> left = staged_beside(out);
        if (sig != SIGKILL) {
            EXPECT_TRUE(left.empty()) << left.front();
            continue;
        }
        // Nothing runs at a SIGKILL: the next writer of the target finds it.
        EXPECT_EQ(left.size(), 1u);
        const Result again = e2e::devhost({"export", "--db", db, "--output", out}, 120);
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(size_of(out), size);
        EXPECT_TRUE(staged_beside(out).empty());
    }

    ::unlink(out.c_str());
    dir.file("out.csv", "the old output");
    sys::Child limited;
    sys::ChildOptions o;
    o.capture_stdout = false;
    o.capture_stderr = true;
    std::string error;
    ASSERT_TRUE(limited.start({"/bin/sh", "-c", "ulimit -f 64 && exec \"$@\"", "sh", exporting[0],
                               "export", "--db", db, "--output", out},
                              error, o))
        << error;
    std::string err;
    char buf[4096];
    for (ssize_t n; (n = ::read(limited.err_fd(), buf, sizeof buf)) > 0;)
        err.append(buf, std::size_t(n));
    while (!limited.reap()) ::usleep(1000);
    EXPECT_EQ(limited.exit_code(), 1) << err;
    EXPECT_NE(err.find("cannot write the output: File too large"), std::string::npos) << err;
    EXPECT_EQ(e2e::read_all(out), "the old output");
    EXPECT_TRUE(staged_beside(out).empty());
}

// Export and report run again and again while another process swaps a
// link and a FIFO in and out at their target, as fast as it can: each run
// replaces the regular file it judged or refuses, and the link and the FIFO
// are never replaced (both are still there, under some name, at the end).
TEST(Paths, NamesSwappedAtTheTargetNeverLoseALinkOrAFifo) {
    e2e::ScratchDir dir;
    const std::string db = dir.path("s.db");
    const Result made = e2e::devhost(replay({"--db", db}), 120);
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string target = dir.path("race.out"), link = dir.path("race.link"),
                      fifo = dir.path("race.fifo");
    dir.file("race.out", "the first output");
    ASSERT_EQ(::symlink("nowhere", link.c_str()), 0);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct stat fifo_st {};
    ASSERT_EQ(::lstat(fifo.c_str(), &fifo_st), 0);

    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
        // In and straight out again: the target is the file a run judged
        // half of the time, and something else the rest.
        while (!stop) {
            for (const std::string* other : {&link, &link, &fifo, &fifo})
                if (::renameat2(AT_FDCWD, target.c_str(), AT_FDCWD, other->c_str(),
                                RENAME_EXCHANGE) == 0)
                    ++swaps;
        }
    });
    const int runs = 120;
    int written = 0, refused = 0;
    for (int i = 0; i < runs; ++i) {
        const bool exporting = i % 2 == 0;
        const Result r =
            e2e::devhost({exporting ? "export" : "report", "--db", db, "--output", target}, 60);
        if (r.status == 0)
            ++written;
        else
            ++refused;
        EXPECT_TRUE(r.status == 0 || r.status == 1 || r.status == 2) << r.err;
    }
    stop = true;
    swapper.join();

    int links = 0, fifos = 0, files = 0;
    for (const std::string& n : e2e::names_in(dir.path())) {
        if (n == "." || n == "..") continue;
        struct stat st {};
        const std::string p = dir.path(n);
        ASSERT_EQ(::lstat(p.c_str(), &st), 0);
        char to[64] = {};
        if (S_ISLNK(st.st_mode) && ::readlink(p.c_str(), to, sizeof to - 1) > 0 &&
            std::string(to) == "nowhere")
            ++links;
        if (S_ISFIFO(st.st_mode) && st.st_ino == fifo_st.st_ino) ++fifos;
        files += n.back() == '~';
    }
    EXPECT_EQ(links, 1);
    EXPECT_EQ(fifos, 1);
    EXPECT_EQ(files, 0) << "staged files left";
    std::printf("[ RACE     ] %d runs (export and report), %d written, %d refused, %ld swaps\n",
                runs, written, refused, swaps.load());
}

std::vector<std::string> with_sim(std::vector<std::string> args) {
    if (MIRVAK_E2E_CROSS) args.insert(args.end(), {"--powersim", e2e::powersim_cmd()});
    return args;
}

// `run` with the scratch folder as the current one, so that a relative --db
// names a file there.
Result in_folder(const std::string& dir, const std::function<Result()>& run) {
    char cwd[4096];
    EXPECT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(::chdir(dir.c_str()), 0);
    Result r = run();
    EXPECT_EQ(::chdir(cwd), 0);
    return r;
}

// One writer per database file, whatever name leads to it.
TEST(Paths, ASecondWriterIsRefusedUnderEveryNameOfTheDatabase) {
    if (!e2e::have_powersim()) GTEST_SKIP() << "no powersim built";
    Inputs in;
    const std::string dir = in.root();
    // A link planted at the lock file or at SQLite's log: refused, and its
    // target kept.
    const std::string victim = in.file("victim", "precious");
    for (const char* planted : {"planted.db.lock", "planted.db-wal"}) {
        const std::string link = in.link(planted, victim);
        run_case({std::string("a link at ") + planted, replay({"--db", in.path("planted.db")}), 2,
                  "its file '" + link + "' is a symbolic link; refused"},
                 in);
    }

    struct Second {
        std::string what;
        std::string db;  // relative to the scratch folder
        int status;
        std::string message;
    };
    for (const std::string& first : {std::string("s.db"), std::string("file:f.db")}) {
        SCOPED_TRACE("first on " + first);
        const std::string base = first == "s.db" ? "s.db" : "./file:f.db";
        std::vector<Second> seconds = {
            {"the same name", base, 2, "is in use by another devhost (pid "},
            {"a link", "link-" + first, 2, "is in use by another devhost"},
            {"a link in another folder", "sub/link.db", 2, "is in use by another devhost"},
            {"a hard link", "hard-" + first, 2, "is in use by another devhost"},
        };
        // A name written as a URI is a file of that name, not this database.
        if (first == "s.db") seconds.push_back({"file: in front", "file:s.db", 0, ""});
        std::vector<std::string> outcomes;
        e2e::Watch w;
        w.limit_s = 240;
        w.on_output = [&, done = std::make_shared<bool>(false)](pid_t pid, const std::string& out) {
            if (*done || out.find("\"event\":\"publish\"") == std::string::npos) return;
            *done = true;
            ::symlink(first.c_str(), (dir + "link-" + first).c_str());
            ::mkdir((dir + "sub").c_str(), 0700);
            ::symlink(("../" + first).c_str(), (dir + "sub/link.db").c_str());
            ::link((dir + first).c_str(), (dir + "hard-" + first).c_str());
            for (const Second& s : seconds) {
                // Started from the scratch folder too, as the first one.
                const Result r = e2e::devhost(replay({"--db", s.db, "--rounds", "1"}), 120);
                std::ostringstream o;
                o << s.what << ": status " << r.status << ", " << r.of("publish").size()
                  << " published; " << r.err;
                outcomes.push_back(o.str());
            }
            ::kill(pid, SIGTERM);
        };
        const Result held = in_folder(dir, [&] {
            return e2e::devhost_watched(with_sim({"--simulate", e2e::data_file("steady.json"),
                                                  "--db", first, "--seconds", "200"}),
                                        w);
        });
        EXPECT_EQ(held.status, 128 + SIGTERM) << held.err;
        ASSERT_EQ(outcomes.size(), seconds.size()) << held.err;
        for (std::size_t i = 0; i < seconds.size(); ++i) {
            const std::string want = seconds[i].what + ": status " +
                                     std::to_string(seconds[i].status) +
                                     (seconds[i].status == 2 ? ", 0 published; " : ", ");
            EXPECT_EQ(outcomes[i].rfind(want, 0), 0u) << outcomes[i];
            EXPECT_NE(outcomes[i].find(seconds[i].message), std::string::npos) << outcomes[i];
        }
        ::unlink((dir + "sub/link.db").c_str());
        ::rmdir((dir + "sub").c_str());
    }
    // The URI-looking name made a database of its own.
    struct stat st {};
    EXPECT_EQ(::stat((dir + "file:s.db").c_str(), &st), 0);
}

#endif

}  // namespace
