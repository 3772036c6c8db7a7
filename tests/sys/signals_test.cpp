// SPDX-License-Identifier: Apache-2.0
// Signals as events: the first stop signal is an event, a second ends the
// process at once, after writing the last words a full-screen view left
// (what puts its terminal back); ^Z writes them before the stop, and the
// way back in once the process goes on.
#include "sys/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

TEST(Signals, ASecondStopEndsAtOnceAfterTheLastWords) {
    for (const bool words : {true, false}) {
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(p[0]);
            sys::SignalPipe signals;
            if (!signals.open()) ::_exit(3);
            sys::set_last_words(p[1], "\x1b[?25h\x1b[?1049l");
            if (!words) sys::set_last_words(-1, nullptr);
            ::raise(SIGTERM);  // an event: the process goes on
            signals.drain();
            if (signals.stop_signal() != SIGTERM) ::_exit(4);
            ::raise(SIGTERM);  // ends it
            ::_exit(5);
        }
        ::close(p[1]);
        std::string got;
        char buf[64];
        for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, std::size_t(n));
        ::close(p[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), SIGTERM);
        EXPECT_EQ(got, words ? "\x1b[?25h\x1b[?1049l" : "");
    }
}

TEST(Signals, AStopFromTheTerminalLeavesAndComesBack) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(p[0]);
        // A group of its own under this process: the kernel discards a stop
        // signal sent to an orphaned group, as the test runner's may be.
        ::setpgid(0, 0);
        ::signal(SIGTSTP, SIG_DFL);  // as at a shell with job control
        sys::set_last_words(p[1], "out", "in");
        ::raise(SIGTSTP);  // stopped until the parent continues it
        sys::set_last_words(-1, nullptr);
        ::_exit(::write(p[1], ".", 1) == 1 ? 0 : 6);
    }
    ::close(p[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(status));
    char buf[16];
    ASSERT_EQ(::read(p[0], buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), "out");
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    std::string rest;
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) rest.append(buf, std::size_t(n));
    ::close(p[0]);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(rest, "in.");
}

}  // namespace
