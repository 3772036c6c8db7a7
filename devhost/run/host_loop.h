// SPDX-License-Identifier: Apache-2.0
// The host's loop: owns the units and their lines, starts rounds when a
// unit's gate opens, reads replies, ends overdue commands, sends control
// requests one at a time, and stops by its rules. Between those it sleeps
// until the next thing that can happen: a readable line, a reply deadline,
// the next whole second (when a round gate can open), a signal or a
// child's end. There is no fixed tick.
#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "devhost/framework/frame_line.h"
#include "devhost/lines/replay_line.h"
#include "devhost/lines/serial_line.h"
#include "devhost/lines/simulator_line.h"
#include "devhost/output/events.h"
#include "devhost/run/controller.h"
#include "devhost/run/options.h"
#include "host/HLXSPDevice.h"
#include "host/PMBusProtocol.h"
#include "sys/exit_status.h"
#include "sys/signals.h"

namespace sys {
class WaitSet;
}

namespace devhost {

// One unit: its device, its controller, the line it is on, and where it is.
struct HostUnit {
    int index = 0;
    unsigned data_id = 0;
    std::shared_ptr<UnitController> ctl;
    std::unique_ptr<HLXSPDevice> device;
    PMBusProtocol* proto = nullptr;
    Line* line = nullptr;
    std::shared_ptr<hostline::FrameLine> frames;  // the frame layer of its line

    bool ended = false;
    bool failed = false;
    bool line_down = false;  // the far end hung up the port; its end is awaited
    std::string end_reason;
    // Its port did not open at start (port_missed): it is tried before each
    // round, and said once it opens (port_awaited until then).
    bool port_missed = false;
    bool port_awaited = false;

    // The round gate is asked again at the next whole second, or at once
    // when something happened on the unit that may have opened it.
    std::chrono::steady_clock::time_point gate_check{};
    bool poked = true;

    // The loop's bookkeeping: when the unit is next to be served (its entry
    // in the loop's queue of times; max() when none), whether it is to be
    // served in this pass, and the units of its line (itself included).
    std::chrono::steady_clock::time_point queued_at = std::chrono::steady_clock::time_point::max();
    bool due = false;
    std::size_t peers = 0;

    // A command the loop found overdue only well after its deadline (the
    // loop was not running then) gets a short grace to take in what was
    // sent meanwhile: for the command with this deadline, until then.
    std::chrono::steady_clock::time_point grace_for{};
    std::chrono::steady_clock::time_point grace_until{};

    // Control requests, one at a time.
    std::size_t next_control = 0;
    bool control_waiting = false;
    long replies_mark = 0;
    long outcomes_mark = 0;
    ControlEvent pending;
};

struct StopRules {
    long rounds = 0;     // every unit has published this many polled rounds (0: no limit)
    double seconds = 0;  // the run has lasted this long (0: no limit)
};

class HostLoop {
public:
    HostLoop(sys::SignalPipe& signals, Sinks& sinks, std::vector<ControlRequest> controls,
             StopRules rules)
        : signals_(signals), sinks_(sinks), controls_(std::move(controls)), rules_(rules) {}

    ~HostLoop();
    HostLoop(const HostLoop&) = delete;
    HostLoop& operator=(const HostLoop&) = delete;

    Line* add_line(std::unique_ptr<Line> line);
    std::vector<HostUnit>& units() { return units_; }
    const std::vector<std::unique_ptr<Line>>& lines() const { return lines_; }

    struct Outcome {
        std::string why;
        sys::ExitStatus status =
            sys::ExitStatus::Done;  // Failed when a source failed or the output closed
    };
    // Runs until a stop rule holds. A stop by a signal or by --seconds
    // ends with drain().
    Outcome run();
    // After the run: a control still waiting gets its result as it stands,
    // then each unit answers the queries.
    void finish(const std::vector<std::string>& queries);
    // A descriptor of key presses (the table view's terminal): when it is
    // readable, `quit` reads it and says whether to stop (a clean stop, as
    // by the source's end); -1 from `fd` while none is watched. Asked each
    // pass, so the view can start and end its watch.
    void watch_keys(std::function<int()> fd, std::function<bool()> quit) {
        key_fd_ = std::move(fd);
        key_quit_ = std::move(quit);
    }
    // Wake-ups of run() so far (the loop's waits).
    long wakeups() const { return wakeups_; }

private:
    using Clock = std::chrono::steady_clock;
    void service(HostUnit& u, Clock::time_point now);
    void advance_controls(HostUnit& u);
    void send_control(HostUnit& u, const ControlRequest& c);
    void finish_control(HostUnit& u, bool answered);
    int read_back(HostUnit& u);
    bool line_up(HostUnit& u);
    void end_unit(HostUnit& u, const std::string& reason, bool failed);
    bool wants_round(const HostUnit& u) const;
    bool in_grace(HostUnit& u, Clock::time_point now);
    // When `u` next needs serving (min(): at once; max(): only on an event).
    Clock::time_point next_for(const HostUnit& u, Clock::time_point now) const;
    // `u` is served in this pass; and its entry in the queue of times, made
    // afresh.
    void make_due(HostUnit& u);
    void make_all_due();
    void requeue(HostUnit& u, Clock::time_point now);
    // When the loop is next to wake by time (max(): only on an event).
    Clock::time_point next_wake(Clock::time_point deadline);
    // The wait's time-out in milliseconds, the exact time handed to the
    // timer descriptor when there is one.
    int arm_timer(Clock::time_point now, Clock::time_point wake);
    void group_units();
    std::size_t slot(const HostUnit& u) const { return std::size_t(&u - units_.data()); }
    void read_port(HostUnit& u);
    void skip_to_gate(Clock::time_point now);
    void watch_clock();
    // The steps of one pass of run(); those that return bool say whether
    // the run ends here (with `o` set).
    bool stop_by_signal_or_time(Clock::time_point deadline, Clock::time_point& now, Outcome& o);
    void take_due(Clock::time_point now);
    // False when no unit was due.
    bool service_due(Clock::time_point now);
    bool stop_by_units(Outcome& o) const;
    bool stop_by_output(Outcome& o) const;
    std::size_t gather_watches(std::vector<pollfd>& fds, std::vector<HostUnit*>& port_of,
                               Clock::time_point now);
    bool wait_and_dispatch(sys::WaitSet& waits, std::vector<pollfd>& fds,
                           const std::vector<HostUnit*>& port_of, std::size_t ports,
                           Clock::time_point now, Clock::time_point deadline, Outcome& o);
    // A stop: the lines are served until they are quiet or kDrain has
    // passed, so that a reply already on its way is handled (its round
    // published); no round, control request or time-out meanwhile, and no
    // command goes on a unit's line.
    void drain(sys::WaitSet& waits);
    // While draining: when `u` next needs the loop (max(): nothing of its
    // is on its way); `until` for a wait on its port or line.
    Clock::time_point drain_wake(HostUnit& u, Clock::time_point now, Clock::time_point until);
    void dispatch(const std::vector<pollfd>& fds, const std::vector<HostUnit*>& port_of,
                  std::size_t ports);
    // The units whose frame layer is `u`'s (itself included).
    template <typename F>
    void each_on_line(const HostUnit& u, F f) {
        for (const std::size_t i : groups_[u.peers]) f(units_[i]);
    }

    sys::SignalPipe& signals_;
    std::function<int()> key_fd_;
    std::function<bool()> key_quit_;
    int keys_watched_ = -1;  // the key descriptor gathered this pass, or -1
    bool quit_asked_ = false;
    Sinks& sinks_;
    std::vector<ControlRequest> controls_;
    StopRules rules_;
    std::vector<std::unique_ptr<Line>> lines_;
    std::vector<HostUnit> units_;
    long wakeups_ = 0;
    long rounds_started_ = 0;
    // A replay's skipped seconds since a round last started (skip_to_gate).
    long skip_mark_ = 0;
    int skips_ = 0;
    std::size_t first_ = 0;  // the unit served first in a pass
    bool signals_ready_ = true;  // the signal pipe is to be read this pass
    bool stopping_ = false;      // draining: nothing new starts
    // The units of each line, by HostUnit::peers.
    std::vector<std::vector<std::size_t>> groups_;
    // The units to serve in this pass, and a min-heap of (time, unit) for
    // those to serve later; an entry whose time is no longer its unit's
    // queued_at is stale and dropped when it comes up.
    std::vector<std::size_t> due_;
    std::vector<std::pair<Clock::time_point, std::size_t>> queue_;
    // A timer descriptor in the wait, for wake-ups finer than the wait's own
    // whole milliseconds; -1 without one. What it is armed for (max(): not).
    int timer_fd_ = -1;
    Clock::time_point timer_at_ = Clock::time_point::max();
    bool timer_fired_ = false;
    // The pass in which each descriptor was last gathered as a port.
    std::vector<unsigned long> gathered_;
    unsigned long gather_pass_ = 0;
    // The local clock as last judged: at which second, and whether usable.
    std::time_t clock_second_ = -1;
    bool clock_usable_ = true;
};

}  // namespace devhost
