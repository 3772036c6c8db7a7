// SPDX-License-Identifier: Apache-2.0
// The line seam: what stands behind a unit's port. A line is the byte
// stream the frame layer reads and writes (the frame layer opens port() and
// does all reading and writing itself, through one read path); its far end
// is a real unit, powersim on a pseudo-terminal, or a capture replayed by
// devhost. A line knows nothing of units: several units at different
// addresses could share one.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace devhost {

class Line {
public:
    enum class State { Running, Ended, Failed };

    virtual ~Line() = default;
    // The path the frame layer opens.
    virtual const std::string& port() const = 0;
    // For the summary and progress: "/dev/pts/4 (powersim, pid 812)".
    virtual std::string describe() const = 0;

    // Descriptors of the far end that the loop watches besides the port,
    // and what the line does when one of them is ready.
    virtual void watch(std::vector<pollfd>&) const {}
    virtual void ready(const pollfd&) {}
    // A child process may have ended (SIGCHLD came).
    virtual void children_changed() {}
    // A hang-up of the port is the far end ending, not a lost port.
    virtual bool hangup_is_end() const { return false; }
    // The far end will send nothing more to the unit at `adr`, whatever it
    // is asked.
    virtual bool exhausted(unsigned char /*adr*/) const { return false; }
    // The unit at `adr` was asked something that will never be answered.
    virtual bool unanswerable(unsigned char /*adr*/) const { return false; }
    // Why an exhausted line's unit ends.
    virtual std::string exhausted_text() const { return std::string(); }
    // While a stopping run serves its lines a last time: whether the far
    // end still has something on its way to a command on the wire that the
    // port does not show yet (the loop waits for it, within its bound), and
    // whether a command may still be sent then (the far end is devhost's
    // own, and nothing reaches a unit's line).
    virtual bool stop_pending() const { return false; }
    virtual bool sends_while_stopping() const { return false; }
    // The port was lost; the frame layer opens it again before the next
    // round unless the line ends here.
    virtual void port_lost() {}
    // The frame layer has just opened the port on `fd`, before anything is
    // written: false refuses it (the fd is closed, `error` says why, and the
    // line may have ended here).
    virtual bool admit(int /*fd*/, std::string& /*error*/) { return true; }

    // Running until the far end has ended (by itself, or failed).
    State state() const { return state_; }
    const std::string& reason() const { return reason_; }

protected:
    void end(State s, const std::string& why) {
        if (state_ != State::Running) return;
        state_ = s;
        reason_ = why;
    }

private:
    State state_ = State::Running;
    std::string reason_;
};

}  // namespace devhost
