// SPDX-License-Identifier: Apache-2.0
// How a command of our tools ends, and how each of its steps hands on.
#pragma once

#include <signal.h>

#include <cstdio>
#include <optional>

#include "sys/signals.h"

namespace sys {

// The exit status of every command of devhost and powersim. A command that
// stops cleanly on a signal ends by that signal once it has tidied up, so
// that the shell sees 128 + its number (and stops a script's loop), and
// systemd counts a SIGTERM stop as a clean one.
enum class ExitStatus : int {
    Done = 0,      // success
    Failed = 1,    // the run failed (a source, the plug-in, an output, the store, a silent unit)
    BadInput = 2,  // bad usage or input, found before any unit started
    HungUp = 128 + SIGHUP,       // 129: stopped by SIGHUP
    Interrupted = 128 + SIGINT,  // 130: stopped by SIGINT (^C)
    Terminated = 128 + SIGTERM,  // 143: stopped by SIGTERM
};

// The status of a clean stop by `sig` (SIGINT, SIGTERM, SIGHUP); Done for
// any other.
inline ExitStatus stopped_by(int sig) {
    switch (sig) {
        case SIGHUP:
            return ExitStatus::HungUp;
        case SIGINT:
            return ExitStatus::Interrupted;
        case SIGTERM:
            return ExitStatus::Terminated;
        default:
            return ExitStatus::Done;
    }
}

// What main returns for `status`; a stop by a signal ends the process here,
// by that signal with its default action, after standard streams are
// flushed and staged files removed.
inline int end_as(ExitStatus status) {
    const int code = int(status);
    if (code <= 128 || stopped_by(code - 128) != status) return code;
    const int sig = code - 128;
    std::fflush(nullptr);
    remove_staged_files();
    ::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    return code;  // not reached: the default action ends the process
}

// What a step of a command gives back: nothing to go on with the next step,
// or the status the command stops with.
using Step = std::optional<ExitStatus>;

}  // namespace sys
