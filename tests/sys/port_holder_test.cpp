// SPDX-License-Identifier: Apache-2.0
// A port taken for one process: a second taker (read-write or read-only) is
// refused, names the holder and changes nothing of the holder's port; what
// the taker changed goes back as found when it lets go, ends or is stopped;
// the holder found in a /proc made by the test (its lock table, its
// processes' descriptors).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sys/serial_ports.h"
#include "sys/signals.h"
#include "sys/temp.h"
#include "sys/tty.h"

namespace {

using sys::PortAccess;

// A port's settings as a text to compare, speeds and control characters too.
std::string settings_of(int fd) {
    termios t{};
    if (::tcgetattr(fd, &t) != 0) return std::string("tcgetattr: ") + std::strerror(errno);
    char text[160];
    std::snprintf(text, sizeof text, "i%x o%x c%x l%x in%u out%u min%u time%u intr%u",
                  unsigned(t.c_iflag), unsigned(t.c_oflag), unsigned(t.c_cflag),
                  unsigned(t.c_lflag), unsigned(::cfgetispeed(&t)), unsigned(::cfgetospeed(&t)),
                  unsigned(t.c_cc[VMIN]), unsigned(t.c_cc[VTIME]), unsigned(t.c_cc[VINTR]));
    return text;
}

// A pty whose slave is as a terminal left it: cooked, echoing, at 2400.
void make_cooked(const sys::Pty& pty) {
    termios t{};
    ASSERT_EQ(::tcgetattr(pty.slave(), &t), 0);
    t.c_iflag |= ICRNL | IXON;
    t.c_oflag |= OPOST | ONLCR;
    t.c_lflag |= ICANON | ECHO | ISIG;
    t.c_cflag |= HUPCL;
    t.c_cc[VMIN] = 1;
    ::cfsetispeed(&t, B2400);
    ::cfsetospeed(&t, B2400);
    ASSERT_EQ(::tcsetattr(pty.slave(), TCSANOW, &t), 0);
}

TEST(PortHolder, ASecondTakerIsRefusedNamingTheHolderAndChangesNothing) {
    for (PortAccess first : {PortAccess::ReadWrite, PortAccess::ReadOnly}) {
        for (PortAccess second : {PortAccess::ReadWrite, PortAccess::ReadOnly}) {
            SCOPED_TRACE(std::to_string(int(first)) + " then " + std::to_string(int(second)));
            sys::Pty pty;
            std::string error;
            ASSERT_TRUE(pty.open(error)) << error;
            bool tty = false;
            const int holder = sys::open_port(pty.path(), 9600, first, false, tty, error);
            ASSERT_GE(holder, 0) << error;
            // What the holder has not read yet, and its settings, stay.
            ASSERT_EQ(::write(pty.master(), "~20", 3), 3);
            pollfd p{holder, POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 30000), 1);
            const std::string before = settings_of(holder);
            EXPECT_LT(sys::open_port(pty.path(), 19200, second, false, tty, error), 0);
            EXPECT_NE(error.find(sys::kPortInUse), std::string::npos) << error;
            EXPECT_NE(error.find("held by pid " + std::to_string(::getpid()) + " ("),
                      std::string::npos)
                << error;
            EXPECT_EQ(settings_of(holder), before);
            char buf[8];
            EXPECT_EQ(::read(holder, buf, sizeof buf), 3);
            // The lock goes with the holder's descriptor.
            sys::close_port(holder);
            const int again = sys::open_port(pty.path(), 9600, second, false, tty, error);
            EXPECT_GE(again, 0) << error;
            sys::close_port(again);
        }
    }
}

// Taken, a port is raw at the speed asked; let go, it is as it was found,
// whichever way the taker went.
TEST(PortHolder, ThePortGoesBackAsFound) {
    sys::Pty pty;
    std::string error;
    ASSERT_TRUE(pty.open(error)) << error;
    make_cooked(pty);
    const std::string found = settings_of(pty.slave());
    for (PortAccess access : {PortAccess::ReadWrite, PortAccess::ReadOnly}) {
        bool tty = false;
        const int fd = sys::open_port(pty.path(), 19200, access, false, tty, error);
        ASSERT_GE(fd, 0) << error;
        termios t{};
        ASSERT_EQ(::tcgetattr(fd, &t), 0);
        EXPECT_EQ(::cfgetospeed(&t), speed_t(B19200));
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
        sys::close_port(fd);
        EXPECT_EQ(settings_of(pty.slave()), found);
    }
    // A speed it was set to meanwhile (a scan's) goes back too.
    bool tty = false;
    const int fd = sys::open_port(pty.path(), 9600, PortAccess::ReadWrite, false, tty, error);
    ASSERT_GE(fd, 0) << error;
    ASSERT_TRUE(sys::set_raw_8n1(fd, 115200, pty.path(), error)) << error;
    sys::close_port(fd);
    EXPECT_EQ(settings_of(pty.slave()), found);
}

// A child takes the port and ends without letting it go: at exit, at an
// unhandled SIGTERM, at the second SIGINT under a SignalPipe (the first
// only asks it to stop). The port is as found after each.
TEST(PortHolder, EveryWayOutPutsThePortBack) {
    enum class Way { Exit, UnhandledTerm, SecondInterrupt };
    for (Way way : {Way::Exit, Way::UnhandledTerm, Way::SecondInterrupt}) {
        SCOPED_TRACE(int(way));
        sys::Pty pty;
        std::string error;
        ASSERT_TRUE(pty.open(error)) << error;
        make_cooked(pty);
        const std::string found = settings_of(pty.slave());
        std::fflush(nullptr);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            bool tty = false;
            std::string why;
            sys::SignalPipe signals;
            if (way == Way::SecondInterrupt && !signals.open()) ::_exit(3);
            if (sys::open_port(pty.path(), 19200, PortAccess::ReadWrite, false, tty, why) < 0)
                ::_exit(2);
            if (way == Way::Exit) std::exit(0);
            ::raise(way == Way::UnhandledTerm ? SIGTERM : SIGINT);
            if (way == Way::SecondInterrupt) ::raise(SIGINT);
            ::_exit(4);  // still here: the signal did not end it
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (way == Way::Exit) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        } else {
            ASSERT_TRUE(WIFSIGNALED(status)) << status;
            EXPECT_EQ(WTERMSIG(status), way == Way::UnhandledTerm ? SIGTERM : SIGINT);
        }
        EXPECT_EQ(settings_of(pty.slave()), found);
    }
}

// A /proc of the test's own: files and folders made here, removed after.
class FakeProc {
public:
    FakeProc() {
        std::string error;
        EXPECT_TRUE(dir_.create("proc", error)) << error;
    }
    ~FakeProc() {
        for (auto p = made_.rbegin(); p != made_.rend(); ++p)
            if (::unlink(p->c_str()) != 0) ::rmdir(p->c_str());
    }
    std::string root() const { return dir_.path(); }
    void file(const std::string& name, const std::string& content) {
        folders(name);
        if (std::FILE* f = std::fopen(dir_.path(name).c_str(), "wx")) {  // made anew
            std::fputs(content.c_str(), f);
            std::fclose(f);
            made_.push_back(dir_.path(name));
        }
    }
    void link(const std::string& name, const std::string& target) {
        folders(name);
        if (::symlink(target.c_str(), dir_.path(name).c_str()) == 0)
            made_.push_back(dir_.path(name));
    }

private:
    void folders(const std::string& name) {
        for (auto at = name.find('/'); at != std::string::npos; at = name.find('/', at + 1))
            if (::mkdir(dir_.path(name.substr(0, at)).c_str(), 0700) == 0)
                made_.push_back(dir_.path(name.substr(0, at)));
    }
    sys::TempDir dir_;
    std::vector<std::string> made_;
};

// "MM:mm:INODE" as the lock table writes a file's identity.
std::string lock_id(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    char id[64];
    std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  (unsigned long long)st.st_ino);
    return id;
}

TEST(PortHolder, TheHolderIsTheLockOwnerElseAProcessWithThePortOpen) {
    sys::Pty pty;
    std::string error;
    ASSERT_TRUE(pty.open(error)) << error;
    const std::string id = lock_id(pty.path());
    {
        FakeProc proc;
        // A waiter's line names the same file: it is not the holder.
        proc.file("locks",
                  "1: POSIX  ADVISORY  WRITE 77 00:01:2 0 EOF\n"
                  "2: FLOCK  ADVISORY  WRITE 4242 " +
                      id +
                      " 0 EOF\n"
                      "2: -> FLOCK  ADVISORY  WRITE 99 " +
                      id + " 0 EOF\n");
        proc.file("4242/comm", "minicom\n");
        EXPECT_EQ(sys::port_holder(pty.path(), proc.root()), "held by pid 4242 (minicom)");
    }
    {
        FakeProc proc;
        proc.file("locks", "");
        proc.link("1234/fd/3", pty.path());
        proc.file("1234/comm",
                  "pico\x1b"
                  "com\n");  // shown without its control character
        proc.link("1235/fd/0", "/dev/null");
        proc.link(std::to_string(::getpid()) + "/fd/5", pty.path());  // the asker itself
        EXPECT_EQ(sys::port_holder(pty.path(), proc.root()), "open in pid 1234 (pico?com)");
        EXPECT_EQ(sys::port_open_elsewhere(pty.path(), proc.root()), "open in pid 1234 (pico?com)");
    }
    {
        FakeProc proc;
        proc.file("locks", "");
        EXPECT_EQ(sys::port_holder(pty.path(), proc.root()),
                  "the holder cannot be told: no lock on it, and no process has it open");
        EXPECT_EQ(sys::port_open_elsewhere(pty.path(), proc.root()), "");
    }
}

}  // namespace
