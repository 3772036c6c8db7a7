// SPDX-License-Identifier: Apache-2.0
// Where devhost writes, end to end: an output that names an input, a file of
// the database or another output (by its name, a link or a hard link) is
// refused before anything is opened for writing; a FIFO nobody reads is
// refused without waiting; a device, a FIFO and a link stay what they are
// (a link's target is what gets written); a second writer of one database
// is refused under any of its names, a link at its lock file is refused, and
// `file:` is a file's name. Every case checks that each other file, node and
// link in its scratch folder is as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/devhost_run.h"
#include "sys/child.h"
#include "sys/tty.h"

namespace {

using e2e::Inputs;
using e2e::Result;

struct Case {
    Case(std::string w, std::vector<std::string> a, int s, std::string m,
         std::vector<std::string> changed = {})
        : what(std::move(w)), args(std::move(a)), status(s), message(std::move(m)),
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
        {"output on the port", {"--port", pty.path(), "--output", pty.path()}, 2,
         "--output names the same file as --port (" + pty.path() + ")"},
        {"saved cache into a FIFO nobody reads", replay({"--save-cache", nobody}), 2,
         "--save-cache: cannot write " + nobody + ": it is a FIFO nobody reads"},
        {"output into a FIFO nobody reads", replay({"--output", nobody}), 2,
         "it is a FIFO nobody reads"},
        {"output through a link to nothing", replay({"--output", dangling}), 2,
         "--output: cannot write " + dangling + ": it is a symbolic link to nothing"},
        // Read whole before the run, replaced whole after it.
        {"saved cache over the loaded one", replay({"--load-cache", cache, "--save-cache", cache}),
         0, "", {cache}},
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
    if (!null.empty()) cases.push_back({"report into a device", report(null), 0, "wrote", db_files});
    for (const Case& c : cases) run_case(c, in);
    EXPECT_NE(e2e::read_all(page).find("<!DOCTYPE html>"), std::string::npos);

    // Export's standard output appended to the database (`>> FILE`).
    sys::Child ex;
    sys::ChildOptions o;
    o.capture_stdout = false;
    o.capture_stderr = true;
    std::string error;
    ASSERT_TRUE(ex.start({"/bin/sh", "-c", "exec \"$0\" export --db \"$1\" >> \"$1\"",
                          e2e::devhost_cmd(), db},
                         error, o))
        << error;
    std::string err;
    char buf[4096];
    for (ssize_t n; (n = ::read(ex.err_fd(), buf, sizeof buf)) > 0;) err.append(buf, std::size_t(n));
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
    run_case({"export with a link at the shared memory", {"export", "--db", db}, 2, planted,
              {db + "-wal"}},
             in);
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
        EXPECT_EQ(held.status, 0) << held.err;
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
