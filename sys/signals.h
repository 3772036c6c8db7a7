// SPDX-License-Identifier: Apache-2.0
// Signals as events of a poll loop: the handlers only write the signal's
// number to a pipe that the loop watches.
#pragma once

#include <signal.h>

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

// A function that writes out what the process holds back for its output
// (safe in a signal handler), called when a second stop signal, or a signal
// guard_staged_files handles, ends the process at once; nullptr for none.
void set_last_output(void (*write_out)());

// Files made beside their targets and not yet put in place ("staged"): the
// process removes them on every way out that runs code, so that none is left
// to fill a controller's flash. guard_staged_files installs that once, before
// anything is staged: at exit, and for SIGINT, SIGTERM, SIGHUP, SIGPIPE,
// SIGQUIT, SIGALRM, SIGUSR1 and SIGUSR2 where they have their default action
// (the files removed, the process then ends by the signal as before; a
// SignalPipe's second stop removes them too). SIGXFSZ is ignored: a write past
// the file size limit fails (EFBIG) and is reported as a failed write.
void guard_staged_files();
// Remembers `path` (absolute) as staged; its slot, or -1 when all are taken.
int hold_staged(const char* path);
// Forgets a slot: the file is in place or removed.
void release_staged(int slot);
// Removes the staged files now; safe in a signal handler, and only in the
// process that staged them (never in a child forked meanwhile).
void remove_staged_files();

// The signals that would end the process held back while alive (a rename
// that briefly gives a staged name to the old file runs whole); what came
// meanwhile is delivered when it goes.
class StopsHeld {
public:
    StopsHeld();
    ~StopsHeld();
    StopsHeld(const StopsHeld&) = delete;
    StopsHeld& operator=(const StopsHeld&) = delete;

private:
    sigset_t saved_;
};

// "interrupted (SIGINT)", "terminated (SIGTERM)", "hung up (SIGHUP)".
const char* stop_text(int sig);

}  // namespace sys
