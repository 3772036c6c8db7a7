// The line seam: what stands behind a unit's port. A line is the byte
// stream the frame layer reads and writes (the frame layer opens port() and
// does all reading and writing itself, through one read path); its far end
// is a real unit, powersim on a pseudo-terminal, or a capture replayed by
// devhost. A line knows nothing of units: several units at different
// addresses could share one.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "devhost/cli_sources.h"
#include "sys/child.h"
#include "sys/signals.h"
#include "sys/tty.h"

namespace cli {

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

// A real unit on a serial port: the far end is out of devhost's sight. A
// lost tty is opened again while its path is still a terminal. A
// pseudo-terminal that has been open is never opened again by the same
// name: once its far end hung up, the kernel may hand its number to another
// program's terminal. So a port named by its pty path fails when it hangs
// up. A port named by a link (which whoever restarts the far end repoints)
// waits while the link names nothing, and its new terminal is taken once
// the link has been replaced (a new pty may well get the lost one's
// number); the same link still naming the lost pty fails the line. The
// check is made on the opened descriptor, before anything is written.
class SerialLine : public Line {
public:
    explicit SerialLine(const std::string& port);
    const std::string& port() const override { return port_; }
    std::string describe() const override { return port_; }
    void port_lost() override;
    bool admit(int fd, std::string& error) override;

private:
    // Which link the port was when it was opened.
    struct LinkId {
        ino_t ino = 0;
        long long ctime_ns = 0;
        bool operator==(const LinkId& o) const { return ino == o.ino && ctime_ns == o.ctime_ns; }
    };
    static bool link_id(const std::string& path, LinkId& id);
    bool refuse(const std::string& why, std::string& error);

    std::string port_;
    bool linked_ = false;      // the port is a symbolic link (told at the first open)
    bool opened_ = false;      // the port has been open...
    bool opened_pty_ = false;  // ...on a pty...
    dev_t opened_dev_ = 0;     // ...this one...
    LinkId opened_link_;       // ...through this link
};

// powersim started as a child on its own pseudo-terminal. Its end is seen
// by SIGCHLD (and EOF on its output); its further output is passed on to
// standard error.
class SimulatorLine : public Line {
public:
    // Starts `binary --pty --scenario FILE [more...]`, sending at the pace of
    // a line of `pace_baud` (0: as fast as the pty takes it), and waits for
    // the line naming the pty, or for a stop signal (then false with
    // `stopped` set). False with `error` set when it cannot.
    bool start(const std::string& binary, const std::string& scenario, long pace_baud,
               const std::vector<std::string>& more, sys::SignalPipe& signals, bool& stopped,
               std::string& error);
    const std::string& port() const override { return pty_; }
    std::string describe() const override;
    pid_t pid() const { return child_.pid(); }

    void watch(std::vector<pollfd>& fds) const override;
    void ready(const pollfd& p) override;
    void children_changed() override;
    bool hangup_is_end() const override { return true; }
    // Stopped by its pid: SIGTERM, then SIGKILL after a grace time.
    void stop();

private:
    void forward_output();
    sys::Child child_;
    std::string pty_;
    std::string pid_text_;
};

// A capture answering each command frame, in order, with the next entry of
// the file for that command's unit (see parse_capture). Served on a
// pseudo-terminal whose master devhost holds; what the pty cannot take now
// waits until it is writable, so the loop never blocks.
class ReplayLine : public Line {
public:
    // `units`: the units on this line, by index, with their addresses.
    bool open(const std::vector<CaptureEntry>& entries, const std::map<int, unsigned char>& units,
              std::string& error);
    const std::string& port() const override { return pty_.path(); }
    std::string describe() const override { return pty_.path() + " (replay)"; }

    void watch(std::vector<pollfd>& fds) const override;
    void ready(const pollfd& p) override;
    bool exhausted(unsigned char adr) const override;
    bool unanswerable(unsigned char adr) const override { return asked_beyond_.count(adr) != 0; }
    std::string exhausted_text() const override;

private:
    void answer(int adr);
    void flush();
    std::vector<CaptureEntry> entries_;
    std::map<int, std::deque<std::size_t>> queues_;  // by address; -1: any command
    std::set<int> asked_beyond_;
    std::size_t frames_sent_ = 0;
    sys::Pty pty_;
    std::string command_;
    std::string out_;  // written to the pty as it takes it
};

}  // namespace cli
