// SPDX-License-Identifier: Apache-2.0
#include "devhost/passive/shadow_line.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include "protocol/yd1363.h"
#include "sys/io.h"

namespace devhost {

namespace {

// Answers a plug-in on a pseudo-terminal with the replies heard on another master's serial line.
// Each wake-up of the loop enters through ready(): the plug-in's bytes are cut into checked frames
// for the match, the line's bytes pass through the listener and reach the same match as exchanges.
// What the match says is queued in out_ and written by flush() as the terminal takes it. Both the
// listener and the match are handed the time with each call, from this one steady clock, and a
// single timer descriptor serves the deadlines of both.
double seconds_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// A first round's command waits for the master's own for half the reply
// time-out: the other half is the answer's, to reach the plug-in in time.
ShadowLine::ShadowLine(std::string listened, long baud, std::set<unsigned char> addresses,
                       double reply_timeout)
    : listened_(std::move(listened)),
      baud_(baud),
      addresses_(std::move(addresses)),
      listener_(reply_timeout, 10.0 / double(baud > 0 ? baud : 9600)),
      match_(reply_timeout / 2) {}

ShadowLine::~ShadowLine() {
    if (timer_ >= 0) ::close(timer_);
    // Also reached with -1, after a hang-up or a failed open().
    sys::close_port(fd_);
}

bool ShadowLine::open(std::string& error) {
    bool tty = false;
    fd_ = sys::open_port(listened_, baud_, sys::PortAccess::ReadOnly, false, tty, error);
    if (fd_ < 0) return false;
    if (!pty_.open(error)) {
        error = "cannot make a pseudo-terminal for the shadow: " + error;
        // The port opened above stays in fd_ on this return, for the destructor to close.
        return false;
    }
    timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timer_ < 0) {
        error = std::string("cannot make a timer for the shadow: ") + std::strerror(errno);
        return false;
    }
    return true;
}

std::string ShadowLine::describe() const {
    return pty_.path() + " (shadow of " + listened_ + ", read-only)";
}

void ShadowLine::watch(std::vector<pollfd>& fds) const {
    // POLLOUT is asked for only while bytes wait: a writable terminal would otherwise wake the
    // loop without pause.
    fds.push_back({pty_.master(), short(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0});
    if (fd_ >= 0) fds.push_back({fd_, POLLIN, 0});
    if (timer_ >= 0) fds.push_back({timer_, POLLIN, 0});
}

void ShadowLine::ready(const pollfd& p) {
    if (p.fd == pty_.master()) {
        if (p.revents & POLLIN) read_plugin();
    } else if (p.fd == fd_ && fd_ >= 0) {
        // The events are not looked at: a hang-up or error may come without POLLIN, and the read
        // finds it.
        read_listened();
    } else if (p.fd == timer_ && timer_ >= 0) {
        uint64_t expirations = 0;
        // The count is not used; reading it clears the timer's readiness.
        if (::read(timer_, &expirations, sizeof expirations) < 0) expirations = 0;
    }
    const double now = seconds_now();
    passive::Heard h;
    // The listener goes first: an exchange that its time-out completes must reach the match before
    // the match decides that a command has waited long enough.
    listener_.tick(now, h);
    heard(h);
    passive::ShadowSaid s;
    match_.tick(now, s);
    said(s);
    flush();
    arm_timer();
}

void ShadowLine::read_plugin() {
    char buf[4096];
    // Bounded, as a replay's: the rest is read when the loop comes back.
    for (int i = 0; i < 16; ++i) {
        const ssize_t n = ::read(pty_.master(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t k = 0; k < n; ++k) {
            if (buf[k] == yd::kSOI) command_.clear();
            if (buf[k] != yd::kEOI) {
                // Stops growing at the SOI plus kMaxFrameRead bytes; the rest is dropped until the
                // next SOI or EOI empties the buffer.
                if (command_.size() <= yd::kMaxFrameRead) command_.push_back(buf[k]);
                continue;
            }
            // An EOI with nothing before it leaves command_ empty, where size() - 1 would wrap
            // round.
            const yd::Event ev = command_.size() > 1
                                     ? yd::check_frame(command_.data() + 1, command_.size() - 1)
                                     : yd::Event{};
            command_.clear();
            if (!ev.ok || addresses_.count(ev.frame.adr) == 0) continue;
            // Cleared before the match is asked, since it may answer at once and said() then sets
            // it again.
            answered_ = false;
            passive::ShadowSaid s;
            match_.ours(ev.frame, seconds_now(), s);
            said(s);
        }
    }
}

void ShadowLine::read_listened() {
    uint8_t buf[4096];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
        sys::close_port(fd_);
        // With -1, watch() leaves the line out and ready() no longer reads it, while the plug-in's
        // side is still served.
        fd_ = -1;
        end(State::Ended, "the listened line " + listened_ + " hung up");
        return;
    }
    passive::Heard h;
    listener_.feed(buf, std::size_t(n), seconds_now(), h);
    heard(h);
}

void ShadowLine::heard(passive::Heard& h) {
    passive::ShadowSaid s;
    for (const passive::Exchange& x : h.exchanges)
        if (addresses_.count(x.command.adr) != 0) match_.theirs(x, seconds_now(), s);
    said(s);
}

void ShadowLine::said(passive::ShadowSaid& s) {
    // Set when an answer is queued, not when it is written.
    if (!s.to_plugin.empty()) answered_ = true;
    out_ += s.to_plugin;
    using Kind = passive::ShadowSaid::Note::Kind;
    for (const passive::ShadowSaid::Note& n : s.notes) {
        if (n.kind == Kind::Departure && report_departure) report_departure(n.adr, n.text);
        if (n.kind == Kind::Lack && report_lack) report_lack(n.text);
        if (n.kind == Kind::Progress && report_progress) report_progress(n.text);
    }
}

bool ShadowLine::stop_pending() const {
    return answered_ || !out_.empty() || !listener_.partial().empty();
}

// The loop sleeps until a descriptor is ready: the timer makes the
// listener's time-outs and the match's waits one.
void ShadowLine::arm_timer() {
    if (timer_ < 0) return;
    const double due = std::min(listener_.next_deadline(), match_.next_deadline());
    itimerspec setting{};
    if (std::isfinite(due)) {
        // Zero would disarm it: a deadline already past fires at once.
        const double in = std::max(due - seconds_now(), 1e-6);
        // Whole seconds and the remainder: 1.25 s gives 1 s and 250000000 ns.
        setting.it_value.tv_sec = time_t(in);
        setting.it_value.tv_nsec = long((in - std::floor(in)) * 1e9);
        if (setting.it_value.tv_sec == 0 && setting.it_value.tv_nsec == 0)
            setting.it_value.tv_nsec = 1000;
    }
    ::timerfd_settime(timer_, 0, &setting, nullptr);
}

void ShadowLine::flush() {
    std::string error;
    while (!out_.empty()) {
        const long n = sys::write_some(pty_.master(), out_.data(), out_.size(), error);
        if (n <= 0) return;  // full: the loop waits until it is writable
        // A partial write keeps its unsent tail at the front of out_, so the order of the bytes
        // holds.
        out_.erase(0, std::size_t(n));
    }
}

}  // namespace devhost
