// SPDX-License-Identifier: Apache-2.0
#include "devhost/run/host_loop.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <unordered_map>

#include "devhost/framework/host_side.h"
#include "devhost/output/wall_clock.h"
#include "devhost/say.h"
#include "sys/wait_set.h"

namespace devhost {

namespace {

// Milliseconds to just past the next whole second of the plug-in's clock
// (its gate counts whole seconds of it).
int ms_to_next_second() { return wall_clock::ms_to_next_second(); }

// Seconds a replay at full speed skips in a row with no round starting:
// past them the gate waits for something else, and the loop sleeps again.
constexpr int kIdleSkips = 8;

// How late past a reply deadline the loop may notice it and still call
// itself punctual; and the grace a late loop gives the reply.
constexpr std::chrono::milliseconds kPunctual{20};
constexpr std::chrono::milliseconds kGrace{100};

// At a stop, the lines are served at most this long: a reply already on
// its way (on the port, under way, or heard by a shadow) is handled. They
// are quiet once nothing came for kQuietGap with nothing awaited: a
// pseudo-terminal passes on what was written to it a moment later.
constexpr std::chrono::milliseconds kDrain{500};
constexpr std::chrono::milliseconds kQuietGap{20};

// Times that fall due this close after the first are served in the same
// wake-up (the last of them is waited for): lines polled in step share it,
// and a time with none so close is kept exactly.
constexpr std::chrono::microseconds kTimerSlack{50};

int ms_until(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point t) {
    if (t <= now) return 0;
    // Rounded up, so that the deadline has passed on waking; a day at most
    // (the loop wakes and asks again).
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t - now).count();
    return int(std::min<decltype(us)>(us / 1000 + 1, 86400000));
}

}  // namespace

// The plug-in starts no round while the local clock is unusable: a time the
// C library cannot convert, or a year outside what a date holds (1400 to
// 9999; the device's own rule). Silent, that looks like a hang: it is said
// once, and once more when the clock is right again. Judged once a second
// of the clock; the loop wakes at least that often while a gate waits.
void HostLoop::watch_clock() {
    const std::time_t now = std::time(nullptr);
    if (now == clock_second_) return;
    clock_second_ = now;
    std::tm tm{};
    const bool converted = ::localtime_r(&now, &tm) != nullptr;
    const long year = long(tm.tm_year) + 1900;
    const bool usable = converted && year >= 1400 && year <= 9999;
    if (usable == clock_usable_) return;
    clock_usable_ = usable;
    if (usable) {
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
        say(std::string("the local clock is usable again (") + stamp + "): rounds start");
    } else
        say((converted ? "the local clock reads the year " + std::to_string(year)
                       : std::string("the local clock cannot be read as a local time")) +
            ": the plug-in starts no round until it reads a year from 1400 to 9999");
}

Line* HostLoop::add_line(std::unique_ptr<Line> line) {
    lines_.push_back(std::move(line));
    return lines_.back().get();
}

int HostLoop::read_back(HostUnit& u) {
    unsigned char out[4] = {};
    int written = 0;
    try {
        u.device->DeviceIoControl(0, nullptr, 0, out, int(sizeof out), written);
    } catch (const std::exception&) {
        return -1;
    }
    int value = -1;
    if (written == 4) std::memcpy(&value, out, sizeof value);
    return value;
}

void HostLoop::finish_control(HostUnit& u, bool answered) {
    u.pending.answered = answered;
    u.pending.readback = read_back(u);
    u.ctl->report_control(u.pending);
    u.control_waiting = false;
    u.poked = true;
}

void HostLoop::send_control(HostUnit& u, const ControlRequest& c) {
    ControlEvent r;
    r.code = c.code;
    r.request = c.arg;
    // Marks before the call: a command that fails at once (not sent, too
    // long) has its outcome counted within it.
    const long commands = u.ctl->commands();
    u.replies_mark = u.ctl->replies();
    u.outcomes_mark = u.ctl->outcomes();
    unsigned char out[4] = {};
    int written = 0;
    try {
        r.result = u.device->DeviceIoControl(c.code, c.in.empty() ? nullptr : c.in.data(),
                                             int(c.in.size()), out, int(sizeof out), written);
    } catch (const std::exception& e) {
        r.result = -1;
        say("unit " + std::to_string(u.index + 1) + ": control " + std::to_string(c.code) +
            " threw: " + e.what());
    }
    if (written == 4) {
        std::memcpy(&r.out, out, sizeof r.out);
        r.has_out = true;
    }
    r.sent = u.ctl->commands() > commands;
    u.pending = r;
    u.control_waiting = true;
    // Nothing went out, or it has already failed: nothing to wait for.
    if (!r.sent ||
        (!hostside::command_outstanding(*u.proto) && u.ctl->outcomes() > u.outcomes_mark))
        finish_control(u, u.ctl->replies() > u.replies_mark);
}

// Once the unit's first round has ended, its control requests go out one at
// a time, each after the previous one's reply (or error) has been handled.
void HostLoop::advance_controls(HostUnit& u) {
    if (u.control_waiting && u.ctl->outcomes() > u.outcomes_mark)
        finish_control(u, u.ctl->replies() > u.replies_mark);
    while (!stopping_ && !u.control_waiting && u.next_control < controls_.size() &&
           u.ctl->polled_rounds() >= 1 && !hostside::command_outstanding(*u.proto))
        send_control(u, controls_[u.next_control++]);
}

bool HostLoop::wants_round(const HostUnit& u) const {
    return !u.ended && !u.line_down && !u.control_waiting &&
           !(rules_.rounds > 0 && u.ctl->polled_rounds() >= rules_.rounds);
}

// An overdue command: a reply that is already on the port counts, however
// late the loop comes to it. A loop that was not running at the deadline
// (a loaded machine) also lets what was sent meanwhile land before it calls
// the reply lost: the pseudo-terminal passes bytes on asynchronously, and a
// replayed reply is only written once the loop has run.
bool HostLoop::in_grace(HostUnit& u, Clock::time_point now) {
    const auto deadline = hostside::command_deadline(*u.device);
    if (!hostside::command_outstanding(*u.proto) || now < deadline) return false;
    read_port(u);
    if (u.line_down || !hostside::command_outstanding(*u.proto) ||
        hostside::command_deadline(*u.device) != deadline)
        return false;
    if (u.grace_for != deadline) {
        u.grace_for = deadline;
        u.grace_until = now - deadline > kPunctual ? now + kGrace : now;
    }
    return now < u.grace_until;
}

// The line hears of a lost port before the gate or a control request may
// open it again; false once the unit has ended with its line.
bool HostLoop::line_up(HostUnit& u) {
    if (!u.line_down && !hostside::port_open(*u.device)) u.line->port_lost();
    if (u.line->state() == Line::State::Running) return true;
    end_unit(u, u.line->reason(), u.line->state() == Line::State::Failed);
    return false;
}

// The unit polls no more. Its port goes, and with it its place on a shared
// line: a command of its still on the wire or queued would hold up the
// line's other units for good.
void HostLoop::end_unit(HostUnit& u, const std::string& reason, bool failed) {
    u.ended = true;
    u.failed = failed;
    u.end_reason = reason;
    u.device->ClosePort();
}

void HostLoop::service(HostUnit& u, Clock::time_point now) {
    if (u.ended || !line_up(u) || u.line_down) return;
    if (in_grace(u, now)) return;
    if (u.line_down) return;
    if (hostside::check_timeout(*u.proto, now)) u.poked = true;
    // A command waiting for the line goes once the turnaround is over.
    if (u.frames) u.frames->pump(now);
    advance_controls(u);
    // Not while a command is outstanding: the gate reads the clock afresh,
    // and a late loop would have it end the command without the grace.
    if (wants_round(u) && !hostside::command_outstanding(*u.proto) &&
        (u.poked || now >= u.gate_check)) {
        u.poked = false;
        if (u.device->RefreshStatus()) {
            u.ctl->round_started();
            ++rounds_started_;
        } else {
            // A port that does not open is a try without a round as well.
            if (!hostside::port_open(*u.device))
                u.ctl->port_unopened(hostside::last_port_error(*u.device));
            u.gate_check = now + std::chrono::milliseconds(ms_to_next_second());
        }
        if (rules_.rounds > 0 && u.ctl->no_round_spell())
            end_unit(u,
                     "given up after " + std::to_string(u.ctl->kNoRoundTries) +
                         " tries without a round: " + u.ctl->no_round_cause(),
                     true);
    }
    if (u.port_awaited && hostside::port_open(*u.device)) {
        u.port_awaited = false;
        note("unit " + std::to_string(u.index + 1) + " (data id " + std::to_string(u.data_id) +
             "): " + u.line->describe() + " is open now");
    }

    // A used-up capture: the unit ends once nothing more can come of it.
    Line& line = *u.line;
    const unsigned char adr = hostside::address(*u.proto);
    if (line.exhausted(adr) &&
        (!hostside::command_outstanding(*u.proto) || line.unanswerable(adr))) {
        advance_controls(u);
        if (!u.control_waiting || line.unanswerable(adr)) end_unit(u, line.exhausted_text(), false);
    }
}

// A replay at full speed: when every unit that wants a round waits only for
// its gate (no command on the way), the plug-in's clock moves on to its next
// second at once instead of the loop sleeping until then.
void HostLoop::skip_to_gate(Clock::time_point now) {
    if (rounds_started_ != skip_mark_) {
        skip_mark_ = rounds_started_;
        skips_ = 0;
    }
    if (!wall_clock::skipping() || skips_ >= kIdleSkips || !due_.empty()) return;
    bool waiting = false;
    for (const HostUnit& u : units_) {
        if (u.ended || u.line_down) continue;
        if (hostside::command_outstanding(*u.proto) || u.control_waiting) return;
        if (!wants_round(u)) continue;
        if (u.poked || u.gate_check <= now) return;
        waiting = true;
    }
    if (!waiting) return;
    wall_clock::skip_second();
    ++skips_;
    for (HostUnit& u : units_) u.poked = true;
    make_all_due();
}

void HostLoop::read_port(HostUnit& u) {
    const bool hangup_is_end = u.line->hangup_is_end();
    // The command on the wire before and after the read: a read moves on
    // only those two units of a shared line (a reply ends one command, and
    // the next goes out), or all of them when the port went.
    const PMBusProtocol* before = u.frames ? u.frames->polled() : u.proto;
    // One read for the line; the frame layer routes what came.
    const int read = hostside::read_available(*u.device, hangup_is_end);
    const PMBusProtocol* after = u.frames ? u.frames->polled() : u.proto;
    const bool gone = !hostside::port_open(*u.device);
    each_on_line(u, [&](HostUnit& v) {
        // What came while a command was on the wire was heard by its unit.
        if (read > 0 && v.proto == before) v.ctl->heard(read);
        if (!gone && v.proto != before && v.proto != after) return;
        v.poked = true;
        make_due(v);
        // The far end hung up: its own end (a child's exit) decides the unit's.
        if (hangup_is_end && !hostside::port_open(*v.device)) v.line_down = true;
        advance_controls(v);
    });
}

HostLoop::~HostLoop() {
    if (timer_fd_ >= 0) ::close(timer_fd_);
}

HostLoop::Clock::time_point HostLoop::next_for(const HostUnit& u, Clock::time_point now) const {
    if (u.ended || u.line_down) return Clock::time_point::max();
    Clock::time_point t = Clock::time_point::max();
    if (hostside::command_outstanding(*u.proto) && u.frames && !u.frames->on_wire(*u.proto)) {
        // Waiting for the line: it goes when the line is free.
        t = u.frames->next_send();
    } else if (hostside::command_outstanding(*u.proto)) {
        t = u.grace_for == hostside::command_deadline(*u.device)
                ? u.grace_until
                : hostside::command_deadline(*u.device);
    } else if (wants_round(u)) {
        t = u.poked ? now : u.gate_check;
    }
    // A frame under way: its port is read when the rest can have come.
    if (u.frames && u.frames->quiet_until() != Clock::time_point::min())
        t = std::min(t, u.frames->quiet_until());
    return t;
}

namespace {
using Entry = std::pair<std::chrono::steady_clock::time_point, std::size_t>;
constexpr auto kLater = std::greater<Entry>();
}  // namespace

void HostLoop::make_due(HostUnit& u) {
    if (u.due) return;
    u.due = true;
    due_.push_back(slot(u));
}

void HostLoop::make_all_due() {
    for (HostUnit& u : units_) make_due(u);
}

void HostLoop::requeue(HostUnit& u, Clock::time_point now) {
    const Clock::time_point t = next_for(u, now);
    if (t == u.queued_at) return;
    u.queued_at = t;
    if (t == Clock::time_point::max()) return;  // its old entry, if any, is stale now
    queue_.emplace_back(t, slot(u));
    std::push_heap(queue_.begin(), queue_.end(), kLater);
}

// The units whose time has come join this pass's; stale entries go.
void HostLoop::take_due(Clock::time_point now) {
    while (!queue_.empty()) {
        const Entry top = queue_.front();
        HostUnit& u = units_[top.second];
        const bool stale = top.first != u.queued_at;
        if (!stale && top.first > now) break;
        std::pop_heap(queue_.begin(), queue_.end(), kLater);
        queue_.pop_back();
        if (stale) continue;
        u.queued_at = Clock::time_point::max();
        make_due(u);
    }
}

HostLoop::Clock::time_point HostLoop::next_wake(Clock::time_point deadline) {
    while (!queue_.empty() && queue_.front().first != units_[queue_.front().second].queued_at) {
        std::pop_heap(queue_.begin(), queue_.end(), kLater);
        queue_.pop_back();
    }
    Clock::time_point t = rules_.seconds > 0 ? deadline : Clock::time_point::max();
    if (!due_.empty()) t = Clock::time_point::min();
    if (queue_.empty() || queue_.front().first >= t) return t;
    const Clock::time_point first = queue_.front().first;
    t = first;
    for (const Entry& e : queue_)
        if (e.first > t && e.first <= first + kTimerSlack && e.first == units_[e.second].queued_at)
            t = e.first;
    return t;
}

// A timer descriptor armed for the exact time (the wait then has no
// time-out of its own); without one, whole milliseconds rounded up.
int HostLoop::arm_timer(Clock::time_point now, Clock::time_point wake) {
    if (wake <= now) return 0;
    if (timer_fd_ < 0) return wake == Clock::time_point::max() ? -1 : ms_until(now, wake);
    // A timer that fired stays readable until it is set again.
    if (wake == timer_at_ && !timer_fired_) return -1;
    itimerspec setting{};
    if (wake != Clock::time_point::max()) {
        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(wake.time_since_epoch()).count();
        setting.it_value.tv_sec = time_t(ns / 1000000000);
        setting.it_value.tv_nsec = long(ns % 1000000000);
    }
    if (::timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &setting, nullptr) != 0) {
        // Not to be relied on now: the wait's own time-out from here on.
        ::close(timer_fd_);
        timer_fd_ = -1;
        return wake == Clock::time_point::max() ? -1 : ms_until(now, wake);
    }
    timer_at_ = wake;
    timer_fired_ = false;
    return -1;
}

// The units that share a frame layer (a line) form a group; each unit on
// its own line is a group of one.
void HostLoop::group_units() {
    groups_.clear();
    std::unordered_map<const hostline::FrameLine*, std::size_t> of_line;
    for (std::size_t i = 0; i < units_.size(); ++i) {
        HostUnit& u = units_[i];
        std::size_t g = groups_.size();
        if (u.frames) g = of_line.emplace(u.frames.get(), g).first->second;
        if (g == groups_.size()) groups_.emplace_back();
        groups_[g].push_back(i);
        u.peers = g;
    }
}

bool HostLoop::stop_by_signal_or_time(Clock::time_point deadline, Clock::time_point& now,
                                      Outcome& o) {
    // The pipe is read only when the last wait found it readable: a signal
    // that comes later (while a bounded write waits, say) leaves it readable,
    // so the next wait returns at once. What another wait read of it (a
    // simulator line's) is kept in the pipe's flags, asked every pass.
    if (signals_ready_) {
        signals_ready_ = false;
        signals_.drain();
    }
    if (signals_.take_children()) {
        for (auto& l : lines_) l->children_changed();
        make_all_due();
    }
    if (signals_.stop_signal() != 0) {
        o.why = sys::stop_text(signals_.stop_signal());
        return true;
    }
    if (quit_asked_) {
        o.why = "q pressed";
        return true;
    }
    watch_clock();
    now = Clock::now();
    if (rules_.seconds > 0 && now >= deadline) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "--seconds %g reached", rules_.seconds);
        o.why = buf;
        return true;
    }
    return false;
}

// The units due in this pass: those whose time came (a line left out of
// the wait while a frame came is read first) and those an event touched.
// Gates that open in the same pass (the same second turning for several
// units of a line) queue their rounds in the order asked. The first unit
// asked moves on with every round started, so that over time no unit of a
// busy line is always last in the queue. Afterwards every unit served, and
// the others of its line (a reply frees the line for them), is queued
// again for its next time.
bool HostLoop::service_due(Clock::time_point now) {
    take_due(now);
    for (std::size_t k = 0; k < due_.size(); ++k) {
        HostUnit& u = units_[due_[k]];
        if (!u.ended && !u.line_down && u.frames && u.frames->quiet_over(now)) read_port(u);
    }
    if (due_.empty()) return false;
    const std::size_t n = units_.size();
    std::sort(due_.begin(), due_.end(), [&](std::size_t a, std::size_t b) {
        return (a + n - first_) % n < (b + n - first_) % n;
    });
    const long started_before = rounds_started_;
    // Serving may make more units due (a read on a shared line): they are
    // served in this pass too.
    for (std::size_t k = 0; k < due_.size(); ++k) service(units_[due_[k]], now);
    if (rounds_started_ != started_before) first_ = (first_ + 1) % n;
    for (const std::size_t i : due_) units_[i].due = false;
    for (const std::size_t i : due_)
        for (const std::size_t j : groups_[units_[i].peers]) requeue(units_[j], now);
    due_.clear();
    return true;
}

bool HostLoop::stop_by_units(Outcome& o) const {
    bool all_ended = true, all_done = rules_.rounds > 0;
    for (const HostUnit& u : units_) {
        if (!u.ended) all_ended = false;
        if (!u.ended && !(u.ctl->polled_rounds() >= rules_.rounds && !u.control_waiting &&
                          u.next_control >= controls_.size()))
            all_done = false;
    }
    if (all_ended) {
        o.why = units_.size() == 1 ? units_[0].end_reason : "every source ended";
        return true;
    }
    if (all_done) {
        o.why = std::to_string(rules_.rounds) + (rules_.rounds == 1 ? " round" : " rounds") +
                " published";
        return true;
    }
    return stop_by_output(o);
}

bool HostLoop::stop_by_output(Outcome& o) const {
    if (!sinks_.broken()) return false;
    o.why = "the output is closed";
    o.status = sys::ExitStatus::Failed;
    return true;
}

// The ports (a shared line's once, none while a frame under way on it cannot
// yet be whole), then the lines' own descriptors, then the signals; the
// number of ports, which come first.
std::size_t HostLoop::gather_watches(std::vector<pollfd>& fds, std::vector<HostUnit*>& port_of,
                                     Clock::time_point now) {
    fds.clear();
    port_of.clear();
    // A shared line's port once: marked by descriptor with this pass's number.
    ++gather_pass_;
    for (HostUnit& u : units_) {
        const int fd = hostside::port_fd(*u.device);
        if (u.ended || u.line_down || fd < 0) continue;
        if (u.frames && now < u.frames->quiet_until()) continue;
        if (std::size_t(fd) >= gathered_.size()) gathered_.resize(std::size_t(fd) + 1, 0);
        if (gathered_[std::size_t(fd)] == gather_pass_) continue;
        gathered_[std::size_t(fd)] = gather_pass_;
        fds.push_back({fd, POLLIN, 0});
        port_of.push_back(&u);
    }
    const std::size_t ports = fds.size();
    for (const auto& l : lines_)
        if (l->state() == Line::State::Running) l->watch(fds);
    if (timer_fd_ >= 0) fds.push_back({timer_fd_, POLLIN, 0});
    keys_watched_ = key_fd_ ? key_fd_() : -1;
    if (keys_watched_ >= 0) fds.push_back({keys_watched_, POLLIN, 0});
    fds.push_back({signals_.fd(), POLLIN, 0});
    return ports;
}

bool HostLoop::wait_and_dispatch(sys::WaitSet& waits, std::vector<pollfd>& fds,
                                 const std::vector<HostUnit*>& port_of, std::size_t ports,
                                 Clock::time_point now, Clock::time_point deadline, Outcome& o) {
    // What the pass wrote goes out before the loop sleeps.
    sinks_.flush();
    std::fflush(stdout);
    ++wakeups_;
    const int ready = waits.wait(fds, arm_timer(now, next_wake(deadline)));
    if (ready < 0 && errno != EINTR) {
        o.why = std::string("epoll_wait: ") + std::strerror(errno);
        o.status = sys::ExitStatus::Failed;
        return true;
    }
    // Interrupted: a signal came.
    if (ready < 0) {
        signals_ready_ = true;
        make_all_due();
    }
    if (ready <= 0) return false;
    if (fds.back().revents != 0) {
        signals_ready_ = true;
        make_all_due();
        // A stop is seen before the ports' events of the same wait: the
        // stop's drain reads what they hold, and no command follows a reply.
        signals_.drain();
        if (signals_.stop_signal() != 0) return false;
    }
    dispatch(fds, port_of, ports);
    return false;
}

// What the wait found: the ports first, then the lines' own descriptors and
// the timer (the signal pipe is the caller's).
void HostLoop::dispatch(const std::vector<pollfd>& fds, const std::vector<HostUnit*>& port_of,
                        std::size_t ports) {
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0 || fds[i].fd == signals_.fd()) continue;
        if (i < ports) {
            read_port(*port_of[i]);
            continue;
        }
        if (fds[i].fd == timer_fd_) {
            timer_fired_ = true;
            continue;
        }
        if (fds[i].fd == keys_watched_) {
            quit_asked_ = quit_asked_ || key_quit_();
            continue;
        }
        // A line's own descriptor (a replay's, a simulator's): what it does
        // may touch any of its units.
        for (auto& l : lines_) l->ready(fds[i]);
        make_all_due();
    }
}

HostLoop::Clock::time_point HostLoop::drain_wake(HostUnit& u, Clock::time_point now,
                                                 Clock::time_point until) {
    constexpr auto kNone = Clock::time_point::max();
    if (u.ended || u.line_down || !u.frames) return kNone;
    hostline::FrameLine& f = *u.frames;
    // The port's quiet time over: what came meanwhile is read now.
    if (f.quiet_over(now)) read_port(u);
    if (u.ended || u.line_down) return kNone;
    f.pump(now);  // a held line sends nothing
    Clock::time_point t = kNone;
    // A frame under way, or a reply that cannot be whole yet.
    if (f.quiet_until() != Clock::time_point::min())
        t = f.quiet_until();
    else if (f.frame_under_way())
        t = until;
    if (!hostside::command_outstanding(*u.proto)) return t;
    if (f.on_wire(*u.proto) && u.line->stop_pending()) t = std::min(t, until);
    if (!f.on_wire(*u.proto)) t = std::min(t, f.next_send());
    return t;
}

void HostLoop::drain(sys::WaitSet& waits) {
    stopping_ = true;
    for (HostUnit& u : units_)
        if (u.frames && !u.line->sends_while_stopping()) u.frames->hold = true;
    const Clock::time_point until = Clock::now() + kDrain;
    std::vector<pollfd> fds;
    std::vector<HostUnit*> port_of;
    for (;;) {
        const Clock::time_point now = Clock::now();
        Clock::time_point wake = Clock::time_point::max();
        for (HostUnit& u : units_) wake = std::min(wake, drain_wake(u, now, until));
        if (now >= until) return;
        const std::size_t ports = gather_watches(fds, port_of, now);
        // The stop is under way: neither the signals nor the loop's timer.
        fds.erase(std::remove_if(
                      fds.begin() + std::ptrdiff_t(ports), fds.end(),
                      [&](const pollfd& p) { return p.fd == signals_.fd() || p.fd == timer_fd_; }),
                  fds.end());
        const bool awaited = wake != Clock::time_point::max();
        sinks_.flush();
        const int ready = waits.wait(
            fds, awaited ? ms_until(now, std::min(wake, until)) : int(kQuietGap.count()));
        if (ready < 0 && errno != EINTR) return;
        if (ready == 0 && !awaited) return;
        if (ready > 0) dispatch(fds, port_of, ports);
    }
}

HostLoop::Outcome HostLoop::run() {
    Outcome o;
    const auto started = Clock::now();
    // A run longer than the clock can count (--seconds up to the largest
    // double) has no deadline.
    const double room = std::chrono::duration<double>(Clock::time_point::max() - started).count();
    const auto deadline = rules_.seconds * 2 < room
                              ? started + std::chrono::microseconds(int64_t(rules_.seconds * 1e6))
                              : Clock::time_point::max();
    std::vector<pollfd> fds;
    std::vector<HostUnit*> port_of;  // the unit of each port descriptor, first in fds
    // The kernel keeps the descriptors between waits; each wait passes on
    // only what changed (a line's POLLOUT for a replay, a port reopened).
    sys::WaitSet waits;
    std::string wait_error;
    if (!waits.open(wait_error)) {
        o.why = wait_error;
        o.status = sys::ExitStatus::Failed;
        return o;
    }
    timer_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timer_fd_ >= 0) sys::count_descriptor_opened();
    timer_at_ = Clock::time_point::max();
    group_units();
    make_all_due();
    for (;;) {
        Clock::time_point now;
        if (stop_by_signal_or_time(deadline, now, o)) {
            drain(waits);
            break;
        }
        // The units' own stop rules can only have changed for a unit served.
        if (service_due(now) ? stop_by_units(o) : stop_by_output(o)) break;
        skip_to_gate(now);
        const std::size_t ports = gather_watches(fds, port_of, now);
        if (wait_and_dispatch(waits, fds, port_of, ports, now, deadline, o)) break;
    }
    for (HostUnit& u : units_)
        if (u.failed) o.status = sys::ExitStatus::Failed;
    return o;
}

void HostLoop::finish(const std::vector<std::string>& queries) {
    for (HostUnit& u : units_)
        if (u.control_waiting) finish_control(u, u.ctl->replies() > u.replies_mark);
    for (HostUnit& u : units_) {
        for (const std::string& name : queries) {
            try {
                const float v = u.device->Get_Value(0, name);
                u.ctl->report_query(name, true, v, "");
            } catch (const std::exception& e) {
                u.ctl->report_query(name, false, 0.0f, e.what());
            }
        }
        u.ctl->flush();
    }
    sinks_.flush();
    std::fflush(stdout);
}

}  // namespace devhost
