// SPDX-License-Identifier: Apache-2.0
// The shared POSIX helpers, on pseudo-terminals and child processes the
// tests make themselves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>

#include "support/full_line.h"
#include "sys/child.h"
#include "sys/io.h"
#include "sys/parse.h"
#include "sys/temp.h"
#include "sys/time_text.h"
#include "sys/tty.h"
#include "sys/wait_set.h"

namespace {

// A pseudo-terminal with its slave opened as a port, as a host opens it.
struct Port {
    sys::Pty pty;
    int fd = -1;
    Port() {
        std::string error;
        EXPECT_TRUE(pty.open(error)) << error;
        bool is_tty = false;
        fd = sys::open_line(pty.path(), 9600, false, is_tty, error);
        EXPECT_GE(fd, 0) << error;
    }
    ~Port() {
        if (fd >= 0) ::close(fd);
    }
};

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

TEST(Tty, OneBaudTableOfTheStandardRates) {
    for (long baud :
         {300L, 600L, 1200L, 2400L, 4800L, 9600L, 19200L, 38400L, 57600L, 115200L, 230400L})
        EXPECT_TRUE(sys::baud_supported(baud)) << baud;
    for (long baud : {0L, 110L, 9601L, 460800L, -9600L})
        EXPECT_FALSE(sys::baud_supported(baud)) << baud;
    EXPECT_EQ(sys::baud_list(),
              "300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400");
}

TEST(Tty, OpensAPtyRawAtItsRateAndRefusesAPlainFileUnlessAsked) {
    sys::Pty pty;
    std::string error;
    ASSERT_TRUE(pty.open(error)) << error;
    bool is_tty = false;
    const int fd = sys::open_line(pty.path(), 19200, false, is_tty, error);
    ASSERT_GE(fd, 0) << error;
    EXPECT_TRUE(is_tty);
    termios tio;
    ASSERT_EQ(::tcgetattr(fd, &tio), 0);
    EXPECT_EQ(::cfgetospeed(&tio), speed_t(B19200));
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(tio.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), tcflag_t(CS8));
    ::close(fd);
    EXPECT_EQ(sys::open_line(pty.path(), 110, false, is_tty, error), -1);
    EXPECT_NE(error.find("unsupported baud rate 110"), std::string::npos) << error;

    sys::TempDir dir;
    ASSERT_TRUE(dir.create("sys-test", error)) << error;
    const std::string plain = dir.file("port", "");
    EXPECT_EQ(sys::open_line(plain, 9600, false, is_tty, error), -1);
    EXPECT_NE(error.find("is not a serial port"), std::string::npos) << error;
    const int file_fd = sys::open_line(plain, 9600, true, is_tty, error);
    EXPECT_GE(file_fd, 0) << error;
    EXPECT_FALSE(is_tty);
    ::close(file_fd);
}

// A listener's line: set up like any other, it reads what comes and cannot
// write.
TEST(Tty, AReadOnlyLineReadsAndCannotWrite) {
    sys::Pty pty;
    std::string error;
    ASSERT_TRUE(pty.open(error)) << error;
    bool is_tty = false;
    const int fd =
        sys::open_port(pty.path(), 115200, sys::PortAccess::ReadOnly, false, is_tty, error);
    ASSERT_GE(fd, 0) << error;
    EXPECT_TRUE(is_tty);
    termios tio;
    ASSERT_EQ(::tcgetattr(fd, &tio), 0);
    EXPECT_EQ(::cfgetispeed(&tio), speed_t(B115200));
    EXPECT_EQ(::write(fd, "~", 1), -1);
    EXPECT_EQ(errno, EBADF);
    ASSERT_EQ(::write(pty.master(), "~2", 2), 2);
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1);
    char buf[4];
    EXPECT_EQ(::read(fd, buf, sizeof buf), 2);
    sys::close_port(fd);
}

// Nobody reads the master: a write into the slave gives up at its deadline
// with what it could write, and one that fits is done at once.
TEST(Io, WriteIntoAFullPtyEndsAtItsDeadline) {
    Port port;
    const int fd = port.fd;
    std::string error;
    const std::string block(1024, 'x');
    std::size_t written = 0;
    EXPECT_EQ(sys::write_all(fd, block.data(), 10, 1000, written, error), sys::WriteStatus::Done);
    EXPECT_EQ(written, 10u);
    support::fill_until_full(fd);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(sys::write_all(fd, block.data(), block.size(), 200, written, error),
              sys::WriteStatus::TimedOut);
    EXPECT_LT(written, block.size());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(sys::write_some(fd, block.data(), block.size(), error), 0);
}

TEST(Io, ReadSeesTheFarEndOfAPtyGo) {
    Port port;
    const int fd = port.fd;
    std::string error;
    unsigned char buf[16];
    std::size_t got = 0;
    EXPECT_EQ(sys::read_some(fd, true, buf, sizeof buf, got, error), sys::ReadStatus::Empty);
    ASSERT_EQ(::write(port.pty.master(), "ab", 2), 2);
    // The pty passes bytes on asynchronously: wait until they are readable
    // (generously: a loaded machine may be slow to).
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    EXPECT_EQ(sys::read_some(fd, true, buf, sizeof buf, got, error), sys::ReadStatus::Data);
    EXPECT_EQ(got, 2u);
    port.pty.close();
    EXPECT_EQ(sys::read_some(fd, true, buf, sizeof buf, got, error), sys::ReadStatus::Lost);
}

TEST(Child, ReportsHowItEnded) {
    struct Case {
        std::vector<std::string> argv;
        bool started;
        const char* how;
        int code;
    };
    const Case cases[] = {
        {{"/bin/sh", "-c", "exit 0"}, true, "exited with status 0", 0},
        {{"/bin/sh", "-c", "exit 3"}, true, "exited with status 3", 3},
        {{"/bin/sh", "-c", "kill -9 $$"}, true, "was killed by signal 9", 137},
        {{"/nonexistent/program"}, false, "", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argv.back());
        sys::Child child;
        std::string error;
        ASSERT_EQ(child.start(c.argv, error), c.started) << error;
        if (!c.started) {
            EXPECT_NE(error.find("cannot run /nonexistent/program"), std::string::npos) << error;
            continue;
        }
        // Its output closes when it ends.
        char b;
        while (::read(child.out_fd(), &b, 1) > 0) {
        }
        while (!child.reap()) ::usleep(1000);
        EXPECT_EQ(child.how_ended().rfind(c.how, 0), 0u) << child.how_ended();
        EXPECT_EQ(child.exit_code(), c.code);
        EXPECT_EQ(child.succeeded(), c.code == 0);
    }
}

TEST(Child, StopEndsItByItsPid) {
    sys::Child child;
    std::string error;
    ASSERT_TRUE(child.start({"/bin/sleep", "60"}, error)) << error;
    const pid_t pid = child.pid();
    EXPECT_FALSE(child.reap());
    child.stop();
    EXPECT_TRUE(child.ended());
    EXPECT_EQ(child.exit_code(), 128 + SIGTERM);
    errno = 0;
    EXPECT_EQ(::kill(pid, 0), -1);
}

// The parent ends without stopping its child: the death signal ends the
// child too.
TEST(Child, NeverOutlivesItsParent) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        auto* child = new sys::Child;  // left running on purpose
        std::string error;
        pid_t pid = child->start({"/bin/sleep", "60"}, error) ? child->pid() : -1;
        if (::write(p[1], &pid, sizeof pid) < 0) {
        }
        ::_exit(0);
    }
    ::close(p[1]);
    pid_t grandchild = -1;
    ASSERT_EQ(::read(p[0], &grandchild, sizeof grandchild), ssize_t(sizeof grandchild));
    ::close(p[0]);
    ::waitpid(parent, nullptr, 0);
    ASSERT_GT(grandchild, 0);
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        gone = close == std::string::npos || text.compare(close + 1, 3, " Z ") == 0;
        if (!gone) ::usleep(20000);
    }
    EXPECT_TRUE(gone) << "pid " << grandchild << " outlived its parent";
}

TEST(Temp, FilesAndFoldersGoWithTheirObjects) {
    std::string error, file, dir, inner;
    {
        sys::TempFile f;
        ASSERT_TRUE(f.create("sys-test", ".json", "{}", error)) << error;
        file = f.path();
        EXPECT_EQ(file.substr(file.size() - 5), ".json");
        std::ifstream in(file);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, "{}");
        sys::TempDir d;
        ASSERT_TRUE(d.create("sys-test", error)) << error;
        dir = d.path();
        inner = d.file("a.txt", "x");
        EXPECT_TRUE(exists(inner));
    }
    EXPECT_FALSE(exists(file));
    EXPECT_FALSE(exists(inner));
    EXPECT_FALSE(exists(dir));

    sys::TempFile early;
    ASSERT_TRUE(early.create("sys-test", "", "", error)) << error;
    file = early.path();
    early.remove();
    EXPECT_FALSE(exists(file));
    EXPECT_TRUE(early.path().empty());
}

// The wait keeps registrations between calls: a change of interest, a
// descriptor dropped from the list, and a number closed and opened again for
// another file must all come out as a fresh poll() would see them.
TEST(WaitSet, FollowsTheListAsPollWould) {
    std::string error;
    sys::WaitSet waits;
    ASSERT_TRUE(waits.open(error)) << error;
    sys::Pty a, b;
    ASSERT_TRUE(a.open(error)) << error;
    ASSERT_TRUE(b.open(error)) << error;
    std::vector<pollfd> fds{{a.master(), POLLIN, 0}, {b.master(), POLLIN, 0}};
    EXPECT_EQ(waits.wait(fds, 0), 0);

    ASSERT_EQ(::write(a.slave(), "x", 1), 1);
    EXPECT_EQ(waits.wait(fds, 5000), 1);
    EXPECT_EQ(fds[0].revents, POLLIN);
    EXPECT_EQ(fds[1].revents, 0);

    // POLLOUT asked for: the empty pty takes more.
    fds[1].events = POLLIN | POLLOUT;
    EXPECT_EQ(waits.wait(fds, 5000), 2);
    EXPECT_EQ(fds[1].revents, POLLOUT);
    fds[1].events = POLLIN;

    // No longer in the list: not reported, though still readable.
    fds.erase(fds.begin());
    EXPECT_EQ(waits.wait(fds, 0), 0);

    // A plain file, which epoll refuses, is ready at once, as for poll().
    sys::TempFile plain;
    ASSERT_TRUE(plain.create("sys-test", "", "data", error)) << error;
    const int file = ::open(plain.path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    std::vector<pollfd> with_file{{file, POLLIN, 0}};
    EXPECT_EQ(waits.wait(with_file, 5000), 1);
    EXPECT_EQ(with_file[0].revents, POLLIN);
    ::close(file);

    // Closed and opened again under the same number: the new file is watched.
    const int number = b.master();
    b.close();
    sys::Pty c;
    ASSERT_TRUE(c.open(error)) << error;
    if (c.master() != number) GTEST_SKIP() << "the number was not reused";
    ASSERT_EQ(::write(c.slave(), "y", 1), 1);
    EXPECT_EQ(waits.wait(fds, 5000), 1);
    EXPECT_EQ(fds[0].revents, POLLIN);
}

// A descriptor left out of a wait or two (a port while no reply can be
// whole) and back: what came meanwhile, or its hang-up, is reported once it
// is back, and never to a wait that left it out.
TEST(WaitSet, ADescriptorLeftOutAndBackIsReportedAsPollWould) {
    std::string error;
    sys::WaitSet waits;
    ASSERT_TRUE(waits.open(error)) << error;
    // The port is a pseudo-terminal's slave end (its master the far end).
    sys::Pty port, other;
    ASSERT_TRUE(port.open(error)) << error;
    ASSERT_TRUE(other.open(error)) << error;
    std::vector<pollfd> both{{port.slave(), POLLIN, 0}, {other.slave(), POLLIN, 0}};
    std::vector<pollfd> without{{other.slave(), POLLIN, 0}};
    EXPECT_EQ(waits.wait(both, 0), 0);

    // Characters come while it is left out: not reported; back, they are.
    EXPECT_EQ(waits.wait(without, 0), 0);
    ASSERT_EQ(::write(port.master(), "x", 1), 1);
    EXPECT_EQ(waits.wait(without, 0), 0);
    EXPECT_EQ(waits.wait(both, 5000), 1);
    EXPECT_EQ(both[0].revents, POLLIN);
    char c;
    ASSERT_EQ(::read(port.slave(), &c, 1), 1);

    // Its far end hangs up while it is left out: a wait without it still
    // reports only what it asked for; back, the hang-up is reported.
    EXPECT_EQ(waits.wait(without, 0), 0);
    port.close_master();
    EXPECT_EQ(waits.wait(without, 0), 0);
    ASSERT_EQ(::write(other.master(), "y", 1), 1);
    EXPECT_EQ(waits.wait(without, 5000), 1);
    EXPECT_EQ(without[0].revents, POLLIN);
    EXPECT_EQ(waits.wait(both, 5000), 2);
    EXPECT_TRUE(both[0].revents & POLLHUP);
}

}  // namespace

// Times with a zone read the same under any local zone; the ISO text of a
// time reads back as that time.
TEST(Parse, Iso8601TimesWithTheirOffset) {
    const char* const saved = std::getenv("TZ");
    const std::string old = saved ? saved : "";
    ::setenv("TZ", "CST-8", 1);  // UTC+08:00, no daylight saving
    ::tzset();
    constexpr double kT = 1797631800;  // 2026-12-18T22:10:00Z
    const std::pair<const char*, double> good[] = {
        {"2026-12-18T22:10:00Z", kT},
        {"2026-12-18T22:10:00z", kT},
        {"2026-12-18T22:10Z", kT},
        {"2026-12-18 22:10:00Z", kT},
        {"2026-12-18T23:10:00+01:00", kT},
        {"2026-12-18T23:10:00+0100", kT},
        {"2026-12-18T23:10:00+01", kT},
        {"2026-12-18T17:40:00-04:30", kT},
        {"2026-12-19T06:10:00+08:00", kT},
        {"2026-12-19T06:10:00", kT},  // local time
        {"2026-12-18T22:10:00.250Z", kT + 0.25},
        {"2026-12-18T22:10:00.5+00:00", kT + 0.5},
        {"2024-02-29T00:00:00Z", 1709164800},
        {"1969-12-31T23:59:59Z", -1},
        {"0001-01-02T00:00:00Z", sys::kEarliestTime},
        // The ends of the years 0001 to 9999, past what can be shown in
        // every zone: the first and last time shown.
        {"0001-01-01T00:00:00Z", sys::kEarliestTime},
        {"9999-12-31T23:59:59Z", sys::kLatestTime},
    };
    for (const auto& [text, want] : good) {
        SCOPED_TRACE(text);
        double t = 0;
        ASSERT_TRUE(sys::parse_time(text, t));
        EXPECT_DOUBLE_EQ(t, want);
    }
    for (const char* text :
         {"2026-12-18T22:10:00+24:00", "2026-12-18T22:10:00+01:60", "2026-12-18T22:10:00+1",
          "2026-12-18T22:10:00+01:00:00", "2026-12-18T22:10:00ZZ", "2026-12-18T22:10:00 Z",
          "2026-12-18T22:10:60Z", "2026-12-18T24:00:00Z", "2023-02-29T00:00:00Z",
          "2026-12-18T22:10:00.Z", "2026-12-18T22Z", "2026-12-18Z", "0000-12-31T23:59:59Z",
          "2026-12-18T22:10:00UTC"}) {
        SCOPED_TRACE(text);
        double t = 0;
        EXPECT_FALSE(sys::parse_time(text, t));
    }
    const std::pair<double, const char*> shown[] = {
        {kT, "2026-12-19T06:10:00+08:00"},
        {kT + 0.25, "2026-12-19T06:10:00.250+08:00"},
        {kT + 0.9996, "2026-12-19T06:10:01+08:00"},
        {1e36, sys::kOutOfRange},
    };
    for (const auto& [t, text] : shown) {
        EXPECT_EQ(sys::iso_time(t), text);
        double back = 0;
        if (sys::printable_time(t)) {
            ASSERT_TRUE(sys::parse_time(text, back));
            EXPECT_NEAR(back, t, 0.0005);
        }
    }
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    EXPECT_EQ(sys::iso_time(kT), "2026-12-18T22:10:00Z");
    if (saved)
        ::setenv("TZ", old.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}
