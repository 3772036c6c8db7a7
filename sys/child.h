// SPDX-License-Identifier: Apache-2.0
// A child process started directly (no shell) and stopped by its own
// process id, never by name.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace sys {

struct ChildOptions {
    // Its standard output comes back on a pipe (out_fd()).
    bool capture_stdout = true;
    // Its standard error comes back on a pipe too (err_fd()).
    bool capture_stderr = false;
    // NAME=VALUE entries added to (or replacing those of) our environment.
    std::vector<std::string> env;
    // Its own process group, so that a Ctrl-C at the terminal reaches only
    // the parent, which then stops the child itself.
    bool own_group = true;
    // Sent to the child when the thread that started it ends, so that it
    // never outlives its parent (0: none).
    int death_signal = SIGKILL;
};

class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { stop(); }

    // Forks and execs argv[0] with `argv`. Call it from the thread that will
    // outlive the child (the death signal fires when that thread ends).
    // False with `error` set when the program cannot be run.
    bool start(const std::vector<std::string>& argv, std::string& error,
               const ChildOptions& options = ChildOptions());

    pid_t pid() const { return pid_; }
    // The read end of its standard output (-1 without capture_stdout or
    // once closed). Blocking unless the caller changes it.
    int out_fd() const { return out_; }
    int err_fd() const { return err_; }
    // Closes the pipes of its output.
    void close_out();

    // Reaps the child if it has ended, without waiting; true once it has.
    bool reap();
    bool ended() const { return ended_; }
    // How it ended: "exited with status N" or "was killed by signal N (name)".
    std::string how_ended() const;
    // It exited by itself with status 0.
    bool succeeded() const;
    // Its exit status, or 128 + the signal that ended it (as a shell says).
    int exit_code() const;

    // SIGTERM, up to `grace_ms` for it to end, then SIGKILL; reaped.
    void stop(int grace_ms = 2000);

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    bool ended_ = false;
    int status_ = 0;
};

}  // namespace sys
