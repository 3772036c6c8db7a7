// SPDX-License-Identifier: Apache-2.0
// Signals as events of a poll loop: the handlers only write the signal's
// number to a pipe that the loop watches.
#pragma once

namespace sys {

// SIGINT, SIGTERM and SIGHUP ask the process to stop; a second one of them
// ends it at once (with the default action of that signal), the ports it
// holds put back as found first. SIGCHLD tells
// that a child may have ended. SIGPIPE is ignored: a closed output is seen
// as a write error.
class SignalPipe {
public:
    SignalPipe() = default;
    SignalPipe(const SignalPipe&) = delete;
    SignalPipe& operator=(const SignalPipe&) = delete;
    ~SignalPipe();

    // Installs the handlers. One per process.
    bool open();
    // Readable when a signal has come.
    int fd() const { return read_fd_; }
    // Reads what has come: sets `stop` to the first stop signal seen (once
    // seen it stays), `children` when SIGCHLD came.
    void drain();
    int stop_signal() const { return stop_; }
    // True once after SIGCHLD came (cleared by the call).
    bool take_children();

private:
    int read_fd_ = -1;
    int stop_ = 0;
    bool children_ = false;
};

// Bytes written to `fd` when a second stop signal ends the process at once
// (what puts a terminal back as it was: a full-screen view's way out), and
// when ^Z (SIGTSTP) stops it, with `resume` written once it goes on (the way
// back in); at most 63 bytes each; nullptr forgets them. Safe to call at any
// time; a SIGTSTP the process was started ignoring stays ignored.
void set_last_words(int fd, const char* bytes, const char* resume = nullptr);

// "interrupted (SIGINT)", "terminated (SIGTERM)", "hung up (SIGHUP)".
const char* stop_text(int sig);

}  // namespace sys
