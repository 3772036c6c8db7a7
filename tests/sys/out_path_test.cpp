// SPDX-License-Identifier: Apache-2.0
// Output paths: what a path names through its links, which paths are one
// file, and writing each kind without replacing, truncating or waiting on
// what it should not. Nodes, FIFOs and links are made in the test's folder.
#include "sys/out_path.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "sys/signals.h"
#include "sys/temp.h"
#include "sys/tty.h"

namespace {

// A file that cannot be opened reads as "", the same as an empty one.
std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Folder {
    sys::TempDir dir;
    Folder() {
        std::string error;
        // EXPECT, not ASSERT: a fatal assertion returns from its function, which a constructor
        // does not allow.
        EXPECT_TRUE(dir.create("out-path", error)) << error;
    }
    std::string path(const std::string& name) const { return dir.path(name); }
    std::string file(const std::string& name, const std::string& text) const {
        return dir.file(name, text);
    }
    // The target is stored as given, so a bare name such as "file" resolves from the folder the
    // link is in. The link is made even when its target does not exist.
    std::string link(const std::string& name, const std::string& target) const {
        EXPECT_EQ(::symlink(target.c_str(), path(name).c_str()), 0);
        return path(name);
    }
    std::string fifo(const std::string& name) const {
        EXPECT_EQ(::mkfifo(path(name).c_str(), 0600), 0);
        return path(name);
    }
    // Runs before dir is destroyed, so the nested folder is gone by then. The file goes first
    // because rmdir refuses a folder with entries; where a test made neither, both calls just
    // fail.
    ~Folder() {
        ::unlink(path("sub/x").c_str());
        ::rmdir(path("sub").c_str());
    }
};

// A FIFO's reader, opened without waiting, that reads only when asked.
struct Reader {
    int fd;
    // Without O_NONBLOCK this open would wait for a writer, and the writer is opened later on this
    // same thread.
    explicit Reader(const std::string& fifo)
        : fd(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {}
    ~Reader() { ::close(fd); }
    std::string drain() const {
        std::string got;
        char buf[65536];
        // Stops at 0, when no writer is left, and at -1, when a writer is open but the FIFO is
        // empty. Either way "" means that nothing was waiting.
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, std::size_t(n));
        return got;
    }
};

TEST(OutPath, JudgesEachKindThroughItsLinks) {
    Folder f;
    const std::string file = f.file("file", "x");
    ASSERT_EQ(::mkdir(f.path("sub").c_str(), 0700), 0);
    // Making device nodes needs privileges that a test run may lack; the device checks below are
    // then left out instead of failing.
    const bool nodes = ::mknod(f.path("null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0 &&
                       ::mknod(f.path("block").c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0;
    struct Row {
        std::string path;
        sys::PathKind kind;
        // True only when the last part of the path is itself a link: "to-file" is linked,
        // "sub-link/x" is not, though a link is followed on the way.
        bool linked;
        std::string target;  // "" when not checked
    } rows[] = {
        {file, sys::PathKind::Regular, false, file},
        {f.link("to-file", "file"), sys::PathKind::Regular, true, file},
        {f.link("to-link", "to-file"), sys::PathKind::Regular, true, file},
        {f.path("new"), sys::PathKind::Missing, false, f.path("new")},
        // Through a folder's link: where the file would be made.
        {f.link("sub-link", "sub") + "/x", sys::PathKind::Missing, false, f.path("sub/x")},
        {f.path("no-folder/x"), sys::PathKind::Missing, false, ""},
        {f.path("sub"), sys::PathKind::Directory, false, ""},
        {f.fifo("fifo"), sys::PathKind::Fifo, false, ""},
        {f.link("to-nothing", "nothing"), sys::PathKind::Unreachable, true, ""},
        {file + "/x", sys::PathKind::Unreachable, false, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path);
        // The table is complete by now, so the links and the FIFO made inside its rows exist
        // before any path is judged.
        const sys::PathInfo p = sys::judge_path(r.path);
        EXPECT_EQ(p.kind, r.kind) << p.error;
        EXPECT_EQ(p.linked, r.linked);
        if (!r.target.empty()) {
            EXPECT_EQ(p.target, r.target);
        }
    }
    EXPECT_EQ(sys::judge_path(f.path("to-nothing")).error, "it is a symbolic link to nothing");
    // Where standard output leads depends on how the test is run, so no exact kind is expected,
    // only that it can be reached.
    const sys::PathInfo out = sys::judge_path("-");
    EXPECT_TRUE(out.standard_output);
    EXPECT_NE(out.kind, sys::PathKind::Unreachable);
    if (nodes) {
        EXPECT_EQ(sys::judge_path(f.path("null")).kind, sys::PathKind::CharDevice);
        EXPECT_EQ(sys::judge_path(f.path("block")).kind, sys::PathKind::BlockDevice);
    }
    std::string why;
    // "no-folder/x" and "new" are both of kind Missing, yet only the second is writable: the kind
    // alone does not decide, the folder must exist too.
    for (const char* refused : {"sub", "block", "to-nothing", "no-folder/x"}) {
        // Without the node, "block" would be a missing file in an existing folder, which is
        // writable, and the check would fail.
        if (!nodes && std::string(refused) == "block") continue;
        EXPECT_FALSE(sys::writable(sys::judge_path(f.path(refused)), why)) << refused;
    }
    EXPECT_TRUE(sys::writable(sys::judge_path(f.path("new")), why)) << why;
}

TEST(OutPath, OneFileUnderEveryNameAndClashesNamed) {
    Folder f;
    const std::string a = f.file("a", "a");
    ASSERT_EQ(::link(a.c_str(), f.path("hard").c_str()), 0);
    ASSERT_EQ(::mkdir(f.path("sub").c_str(), 0700), 0);
    f.link("sub-link", "sub");
    const auto j = [](const std::string& p) { return sys::judge_path(p); };
    EXPECT_TRUE(sys::same_file(j(a), j(f.link("to-a", "a"))));
    EXPECT_TRUE(sys::same_file(j(a), j(f.path("hard"))));
    EXPECT_TRUE(sys::same_file(j(f.path("sub/x")), j(f.path("sub-link/x"))));
    EXPECT_FALSE(sys::same_file(j(f.path("sub/x")), j(f.path("sub/y"))));
    EXPECT_FALSE(sys::same_file(j(a), j(f.path("sub/x"))));

    const auto named = [&](const char* role, const std::string& p, const char* may = "") {
        return sys::NamedPath{role, j(p), may};
    };
    std::string error;
    EXPECT_FALSE(
        sys::distinct_outputs({named("--output", f.path("to-a"))}, {named("--db", a)}, error));
    EXPECT_EQ(error, "--output " + f.path("to-a") + " names the same file as --db (" + a + ")");
    EXPECT_FALSE(sys::distinct_outputs(
        {named("--output", f.path("sub/x")), named("--capture", f.path("sub/x"))}, {}, error));
    EXPECT_EQ(error, "--capture names the same file as --output (" + f.path("sub/x") + ")");
    // The one pair allowed: an input read whole first, replaced whole after.
    EXPECT_TRUE(sys::distinct_outputs({named("--save-cache", a, "--load-cache")},
                                      {named("--load-cache", a)}, error));
    EXPECT_FALSE(sys::distinct_outputs({named("--save-cache", a, "--load-cache")},
                                       {named("--settings", a)}, error));
    // Two streams on one device keep nothing to spoil; a device both read
    // and written is another matter.
    if (::mknod(f.path("null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) {
        const std::string null = f.path("null");
        EXPECT_TRUE(
            sys::distinct_outputs({named("--output", null), named("--capture", null)}, {}, error));
        EXPECT_FALSE(
            sys::distinct_outputs({named("--output", null)}, {named("--port", null)}, error));
        ::unlink(null.c_str());
    }
}

TEST(OutPath, AWholeFileReplacesOnlyTheLinksTargetAndKeepsItsMode) {
    Folder f;
    const std::string target = f.file("target", "old");
    // chmod sets the exact mode whatever the umask is, so the comparison after the write is a fair
    // one.
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    const std::string link = f.link("link", "target");
    sys::OutFile out;
    std::string error;
    ASSERT_TRUE(out.open(sys::judge_path(link), sys::OutFile::Use::Whole, error)) << error;
    ASSERT_TRUE(out.write_whole("new", 1000, error)) << error;
    struct stat st {};
    // lstat looks at the link itself and would show a regular file if the write had replaced it;
    // stat follows the link to the target.
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask takes off the file type bits: 0100640 & 07777 is 0640.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(read_all(target), "new");

    // What changed between the judgement and the write is not replaced.
    sys::OutFile late;
    const std::string fresh = f.path("fresh");
    ASSERT_TRUE(late.open(sys::judge_path(fresh), sys::OutFile::Use::Whole, error)) << error;
    // Succeeds only while the name is free, which also shows that opening for a whole write has
    // not made the file yet.
    ASSERT_EQ(::mkfifo(fresh.c_str(), 0600), 0);
    EXPECT_FALSE(late.write_whole("x", 1000, error));
    EXPECT_EQ(error, "it changed since it was judged");
    ASSERT_EQ(::lstat(fresh.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A staged file keeps the old one whole until the new one is: a failure
// midway, a commit refused or an object dropped uncommitted leaves the
// target as it was and nothing beside it.
TEST(OutPath, AStagedFileTakesTheNameOnlyWhenCommitted) {
    Folder f;
    const std::string target = f.file("target", "old");
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    auto files = [&] {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator(f.path(""))) n += e.exists();
        return n;
    };
    std::string error;
    for (const bool ok : {false, true}) {
        sys::OutFile out;
        ASSERT_TRUE(out.open(sys::judge_path(target), sys::OutFile::Use::Staged, error)) << error;
        std::FILE* s = out.take_stream(1000, error);
        ASSERT_NE(s, nullptr) << error;
        std::fputs("new", s);
        ASSERT_EQ(std::fclose(s), 0);
        EXPECT_EQ(read_all(target), "old");  // not before the commit
        EXPECT_EQ(out.commit(ok, error), ok) << error;
        EXPECT_EQ(read_all(target), ok ? "new" : "old");
        EXPECT_EQ(files(), 1);
    }
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    {
        sys::OutFile dropped;
        ASSERT_TRUE(dropped.open(sys::judge_path(target), sys::OutFile::Use::Staged, error));
        EXPECT_EQ(files(), 2);
    }
    EXPECT_EQ(files(), 1);
    EXPECT_EQ(read_all(target), "new");

    // What took the name meanwhile is not replaced.
    const std::string fresh = f.path("fresh");
    sys::OutFile late;
    ASSERT_TRUE(late.open(sys::judge_path(fresh), sys::OutFile::Use::Staged, error)) << error;
    ASSERT_EQ(::mkfifo(fresh.c_str(), 0600), 0);
    EXPECT_FALSE(late.commit(true, error));
    EXPECT_EQ(error, "it changed since it was judged");
    ASSERT_EQ(::lstat(fresh.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ::unlink(fresh.c_str());
}

TEST(OutPath, AFifoIsWrittenDirectlyAndNeverWaitedOnPastItsBound) {
    // Writing to a FIFO whose reader has gone raises SIGPIPE, which ends the process by default;
    // ignored, it becomes an ordinary write error. The setting holds for the whole test process.
    signal(SIGPIPE, SIG_IGN);
    Folder f;
    const std::string fifo = f.fifo("fifo");
    std::string error;
    for (const auto use : {sys::OutFile::Use::Whole, sys::OutFile::Use::Stream}) {
        sys::OutFile none;
        // With no reader, a plain blocking open for writing would hang here; both uses must refuse
        // instead.
        EXPECT_FALSE(none.open(sys::judge_path(fifo), use, error));
        EXPECT_EQ(error, "it is a FIFO nobody reads");
    }
    {
        // Must exist before the FIFO is judged and opened for writing, or the open is refused as
        // above.
        Reader reader(fifo);
        sys::OutFile out;
        ASSERT_TRUE(out.open(sys::judge_path(fifo), sys::OutFile::Use::Whole, error)) << error;
        ASSERT_TRUE(out.write_whole("record", 1000, error)) << error;
        EXPECT_EQ(reader.drain(), "record");
        // More than the FIFO holds, and a reader that takes nothing: given up
        // after the (short) bound, not waited on.
        sys::OutFile full;
        ASSERT_TRUE(full.open(sys::judge_path(fifo), sys::OutFile::Use::Whole, error)) << error;
        // 1 << 22 is 4194304 bytes, far above the 65536 a Linux pipe holds by default, and nobody
        // drains it meanwhile.
        EXPECT_FALSE(full.write_whole(std::string(1 << 22, 'x'), 50, error));
    }
    Reader reader(fifo);
    sys::OutFile stream;
    ASSERT_TRUE(stream.open(sys::judge_path(fifo), sys::OutFile::Use::Stream, error)) << error;
    // The caller owns the stream from here on and closes it with fclose at the end.
    std::FILE* s = stream.take_stream(50, error);
    ASSERT_NE(s, nullptr) << error;
    EXPECT_GE(std::fputs("line\n", s), 0);
    // The line may sit in the stdio buffer until this flush; only then can the reader be expected
    // to see it.
    EXPECT_EQ(std::fflush(s), 0);
    EXPECT_EQ(reader.drain(), "line\n");
    const std::string block(1 << 22, 'x');
    EXPECT_LT(std::fwrite(block.data(), 1, block.size(), s), block.size());
    EXPECT_TRUE(std::ferror(s));
    // Makes room again, so the failure that follows cannot come from a full FIFO.
    reader.drain();
    // Once given up, the stream stays given up: later writes fail at once.
    std::fputs("later\n", s);
    // The result of fputs is not checked, as it may only fill the buffer; the flush is what has to
    // report the failure.
    EXPECT_NE(std::fflush(s), 0);
    EXPECT_EQ(reader.drain(), "");
    std::fclose(s);
}

TEST(OutPath, AStreamEmptiesOnlyTheRegularFileItJudged) {
    Folder f;
    const std::string file = f.file("log", "old lines");
    // Kept across the rename on purpose: it describes the old file, while the path soon names
    // another one.
    const sys::PathInfo judged = sys::judge_path(file);
    // Replaced by another file after the judgement (the old one kept, so
    // that its inode is not handed out again): left alone.
    ASSERT_EQ(::rename(file.c_str(), f.path("old-log").c_str()), 0);
    f.file("log", "someone else's");
    sys::OutFile out;
    std::string error;
    EXPECT_FALSE(out.open(judged, sys::OutFile::Use::Stream, error));
    // Shows that the refusal came before any truncation.
    EXPECT_EQ(read_all(file), "someone else's");
    // A fresh judgement of the same path is accepted, and the same OutFile can be opened after its
    // failed attempt.
    ASSERT_TRUE(out.open(sys::judge_path(file), sys::OutFile::Use::Stream, error)) << error;
    std::FILE* s = out.take_stream(1000, error);
    ASSERT_NE(s, nullptr) << error;
    std::fputs("new\n", s);
    std::fclose(s);
    // The old text was 14 bytes and the new one is 4, so a file that had not been emptied would
    // still show its tail.
    EXPECT_EQ(read_all(file), "new\n");
}

// A line's end is a terminal: an output on a terminal that is not the
// process's controlling one is refused, and device nodes are one file when
// they open one device, whatever their inodes.
TEST(OutPath, ATerminalNotOursIsRefusedAndNodesAreJudgedByTheirDevice) {
    sys::Pty pty;
    std::string error;
    ASSERT_TRUE(pty.open(error)) << error;
    const sys::PathInfo end = sys::judge_path(pty.path());
    EXPECT_TRUE(end.terminal);
    EXPECT_FALSE(end.own_terminal);  // the test has made it nobody's
    EXPECT_FALSE(sys::distinct_outputs({{"--capture", end, ""}}, {}, error));
    EXPECT_EQ(error,
              "--capture " + pty.path() +
                  " is a terminal other than this command's own; refused, as it may be a line");
    sys::OutFile out;
    EXPECT_FALSE(out.open(end, sys::OutFile::Use::Stream, error));
    EXPECT_FALSE(sys::judge_path("/dev/null").terminal);
    EXPECT_TRUE(sys::judge_path("/dev/tty").own_terminal);  // ours by its very name

    Folder f;
    struct stat st {};
    ASSERT_EQ(::stat(pty.path().c_str(), &st), 0);
    if (::mknod(f.path("copy").c_str(), S_IFCHR | 0600, st.st_rdev) != 0)
        GTEST_SKIP() << "mknod is refused here";
    const sys::PathInfo copy = sys::judge_path(f.path("copy"));
    EXPECT_TRUE(copy.terminal);
    EXPECT_TRUE(sys::same_file(copy, end));
    EXPECT_FALSE(sys::distinct_outputs({{"--output", copy, ""}}, {{"--port", end, ""}}, error));
    EXPECT_EQ(error,
              "--output " + f.path("copy") + " names the same file as --port (" + pty.path() + ")");
    ::unlink(f.path("copy").c_str());
}

// A process that has ended, by its pid.
pid_t ended_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

// What a killed writer left beside the target is removed by the next one:
// only its regular files, and only where the process has ended.
TEST(OutPath, TheNextWriterRemovesWhatAKilledOneLeftStaged) {
    Folder f;
    const std::string target = f.file("out", "old");
    const std::string dead = std::to_string(ended_pid()), alive = std::to_string(::getppid());
    const std::string left = f.file("out." + dead + ".5a3f~", "half");
    const std::vector<std::string> kept = {
        f.file("out." + alive + ".5a3f~", "another writer's, still running"),
        f.file("out." + dead + ".5a3f", "not staged: no ~"),
        f.file("out." + dead + ".xyz~", "not staged: no hex"),
        f.file("other." + dead + ".5a3f~", "another target's"),
        f.fifo("out." + dead + ".6b~"),
        f.link("out." + dead + ".7c~", "out"),
    };
    sys::OutFile out;
    std::string error;
    ASSERT_TRUE(out.open(sys::judge_path(target), sys::OutFile::Use::Whole, error)) << error;
    ASSERT_TRUE(out.write_whole("new", 1000, error)) << error;
    EXPECT_EQ(read_all(target), "new");
    struct stat st {};
    EXPECT_NE(::lstat(left.c_str(), &st), 0);
    for (const std::string& k : kept) EXPECT_EQ(::lstat(k.c_str(), &st), 0) << k;
    for (const std::string& k : kept) ::unlink(k.c_str());
}

// Every way out that runs code removes the staged file and leaves the
// target as it was: each ending signal, the second stop of a signal pipe,
// and exit() with the file still open.
TEST(OutPath, AStagedFileIsRemovedOnEveryWayOut) {
    Folder f;
    const std::string target = f.file("out", "old");
    struct Way {
        const char* what;
        int sig;  // ends it, or 0: exit(3)
        bool signal_pipe;
    } ways[] = {
        {"SIGINT", SIGINT, false},   {"SIGTERM", SIGTERM, false},
        {"SIGHUP", SIGHUP, false},   {"SIGPIPE", SIGPIPE, false},
        {"SIGQUIT", SIGQUIT, false}, {"a second SIGTERM", SIGTERM, true},
        {"exit()", 0, false},
    };
    for (const Way& w : ways) {
        SCOPED_TRACE(w.what);
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (w.sig != 0) ::signal(w.sig, SIG_DFL);  // as a process starts
            sys::guard_staged_files();
            sys::SignalPipe pipe;
            if (w.signal_pipe && !pipe.open()) ::_exit(9);
            auto* out = new sys::OutFile;  // never destroyed: only the guard cleans up
            std::string error;
            if (!out->open(sys::judge_path(target), sys::OutFile::Use::Staged, error)) ::_exit(8);
            std::FILE* s = out->take_stream(1000, error);
            if (s == nullptr || std::fputs("half", s) < 0 || std::fflush(s) != 0) ::_exit(7);
            if (w.sig == 0) std::exit(3);
            if (w.signal_pipe) ::raise(w.sig);  // the first asks to stop
            ::raise(w.sig);
            ::_exit(6);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        if (w.sig == 0)
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
        else
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == w.sig) << status;
        EXPECT_EQ(read_all(target), "old");
        int files = 0;
        for (const auto& e : std::filesystem::directory_iterator(f.path(""))) files += e.exists();
        EXPECT_EQ(files, 1);
    }
}

}  // namespace
