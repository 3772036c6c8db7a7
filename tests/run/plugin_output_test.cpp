// SPDX-License-Identifier: Apache-2.0
// The plug-in's standard output held through a pass: nothing is written
// before the pass's end (line by line where it shares devhost's output),
// stream output and formatted printing keep their order, and nothing is
// lost however the process ends.
#include "devhost/run/plugin_output.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>

#include "sys/signals.h"

namespace {

// Runs `body` in a child whose standard output is a pipe; what came out of
// it, the child's wait status, and what a pass had written before its end
// (the bytes in the pipe then, told through the exit status when the body
// returns).
struct Ended {
    std::string out;
    int status = 0;
};

Ended in_child(const std::function<void(int pipe_read_end)>& body) {
    Ended e;
    int out[2];
    if (::pipe(out) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return e;
    }
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const rlimit no_core{0, 0};  // a crash leaves no file behind
        ::setrlimit(RLIMIT_CORE, &no_core);
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[1]);
        body(out[0]);
        ::_exit(0);
    }
    ::close(out[1]);
    // Read once the child has ended (what it writes fits in the pipe), so
    // that it sees in the pipe all it wrote.
    ::waitpid(pid, &e.status, 0);
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;)
        if (n > 0)
            e.out.append(buf, std::size_t(n));
        else if (errno != EINTR)
            break;
    ::close(out[0]);
    return e;
}

int pending_in(int pipe_read_end) {
    int n = -1;
    ::ioctl(pipe_read_end, FIONREAD, &n);
    return n;
}

// What the plug-in prints in a pass: stream output flushed at each line
// end, formatted printing between.
void plugin_lines() {
    std::cout << "rvSize is " << 3 << std::endl;
    std::printf("41_43 %d vs %d\n", 1, 2);
    std::cout << "here 1" << std::endl;
}
constexpr const char* kLines = "rvSize is 3\n41_43 1 vs 2\nhere 1\n";

TEST(PluginOutput, APassIsWrittenAtItsEndInOrder) {
    const int pass = int(std::strlen(kLines));
    for (const bool each_line : {false, true}) {
        SCOPED_TRACE(each_line);
        const Ended e = in_child([&](int pipe) {
            devhost::hold_plugin_output(each_line);
            devhost::PluginOutputSink sink;
            // Two passes; the second's lines are in the pipe only once it
            // ends (held), or each as it is printed (shared).
            plugin_lines();
            sink.flush();
            plugin_lines();
            const int before = pending_in(pipe);
            sink.flush();
            const int after = pending_in(pipe);
            const bool right = before == (each_line ? 2 * pass : pass) && after == 2 * pass;
            ::_exit(right ? 0 : 3);
        });
        EXPECT_TRUE(WIFEXITED(e.status) && WEXITSTATUS(e.status) == 0) << e.status;
        EXPECT_EQ(e.out, std::string(kLines) + kLines);
    }
}

TEST(PluginOutput, WhatIsHeldIsWrittenHoweverTheProcessEnds) {
    struct sigaction segv {};
    ::sigaction(SIGSEGV, nullptr, &segv);
    struct Case {
        const char* name;
        std::function<void()> end;
        int signal;  // the child's end by it; 0: exit status 0
    };
    const Case cases[] = {
        {"exit", [] { std::exit(0); }, 0},
        {"abort (an uncaught exception)", [] { std::abort(); }, SIGABRT},
        {"a fault", [] { ::raise(SIGSEGV); }, SIGSEGV},
        // The first asks for a stop; the second ends the process at once.
        {"a second stop signal",
         [] {
             ::raise(SIGTERM);
             ::raise(SIGTERM);
         },
         SIGTERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A sanitizer's own fault handler stays, and reports instead.
        if (c.signal == SIGSEGV && (segv.sa_handler != SIG_DFL || (segv.sa_flags & SA_SIGINFO)))
            continue;
        const Ended e = in_child([&c](int) {
            sys::SignalPipe stops;
            if (!stops.open()) ::_exit(4);
            devhost::hold_plugin_output(false);
            plugin_lines();
            c.end();
            ::_exit(5);
        });
        if (c.signal == 0)
            EXPECT_TRUE(WIFEXITED(e.status) && WEXITSTATUS(e.status) == 0) << e.status;
        else
            EXPECT_TRUE(WIFSIGNALED(e.status) && WTERMSIG(e.status) == c.signal) << e.status;
        EXPECT_EQ(e.out, kLines);
    }
}

}  // namespace
