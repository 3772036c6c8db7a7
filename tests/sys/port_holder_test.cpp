// SPDX-License-Identifier: Apache-2.0
// A port taken for one process: a second open of the same pseudo-terminal is
// refused and names the holder; the holder found in a /proc made by the test
// (its lock table, its processes' descriptors).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sys/serial_ports.h"
#include "sys/temp.h"
#include "sys/tty.h"

namespace {

TEST(PortHolder, ASecondExclusiveOpenIsRefusedNamingTheHolder) {
    sys::Pty pty;
    std::string error;
    ASSERT_TRUE(pty.open(error)) << error;
    bool tty = false;
    const int first = sys::open_line_exclusive(pty.path(), 9600, false, tty, error);
    ASSERT_GE(first, 0) << error;
    const int second = sys::open_line_exclusive(pty.path(), 9600, false, tty, error);
    EXPECT_LT(second, 0);
    EXPECT_NE(error.find(sys::kPortInUse), std::string::npos) << error;
    EXPECT_NE(error.find("held by pid " + std::to_string(::getpid()) + " ("), std::string::npos)
        << error;
    // A plain open (a listener, a test) is not shut out of a pty.
    const int plain = sys::open_line(pty.path(), 9600, false, tty, error);
    EXPECT_GE(plain, 0) << error;
    ::close(plain);
    // The lock goes with the holder's descriptor.
    ::close(first);
    const int again = sys::open_line_exclusive(pty.path(), 9600, false, tty, error);
    EXPECT_GE(again, 0) << error;
    ::close(again);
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
        proc.file("locks", "1: POSIX  ADVISORY  WRITE 77 00:01:2 0 EOF\n"
                           "2: FLOCK  ADVISORY  WRITE 4242 " + id + " 0 EOF\n"
                           "2: -> FLOCK  ADVISORY  WRITE 99 " + id + " 0 EOF\n");
        proc.file("4242/comm", "minicom\n");
        EXPECT_EQ(sys::port_holder(pty.path(), proc.root()), "held by pid 4242 (minicom)");
    }
    {
        FakeProc proc;
        proc.file("locks", "");
        proc.link("1234/fd/3", pty.path());
        proc.file("1234/comm", "pico\x1b" "com\n");  // shown without its control character
        proc.link("1235/fd/0", "/dev/null");
        proc.link(std::to_string(::getpid()) + "/fd/5", pty.path());  // the asker itself
        EXPECT_EQ(sys::port_holder(pty.path(), proc.root()), "open in pid 1234 (pico?com)");
    }
    {
        FakeProc proc;
        proc.file("locks", "");
        EXPECT_EQ(sys::port_holder(pty.path(), proc.root()),
                  "the holder cannot be told: no lock on it, and no process has it open");
    }
}

}  // namespace
