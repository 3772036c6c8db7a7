// SPDX-License-Identifier: Apache-2.0
#include "devhost/passive/shadow_line.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "protocol/hex.h"
#include "protocol/yd1363.h"
#include "sys/io.h"

namespace devhost {

namespace {

// Heard exchanges kept per address while the plug-in has not asked for them.
constexpr std::size_t kHeardKept = 1000;

double seconds_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A command as it is compared: address, group, operation and INFO; the
// clock a master sets is its own, so that INFO is left out.
std::string command_key(unsigned char adr, unsigned char cid1, unsigned char cid2,
                        const std::string& info) {
    return yd::hex2(adr) + " " + yd::command_name(cid1, cid2) + (cid2 == 0x4E ? "" : " " + info);
}

std::string command_text(unsigned char adr, unsigned char cid1, unsigned char cid2,
                         const std::string& info) {
    return "ADR " + yd::hex2(adr) + " " + yd::command_name(cid1, cid2) +
           (info.empty() ? "" : " INFO " + info);
}

}  // namespace

ShadowLine::ShadowLine(std::string listened, long baud, std::set<unsigned char> addresses,
                       double reply_timeout)
    : listened_(std::move(listened)),
      baud_(baud),
      addresses_(std::move(addresses)),
      listener_(reply_timeout, 10.0 / double(baud > 0 ? baud : 9600)) {}

bool ShadowLine::open(std::string& error) {
    bool tty = false;
    fd_ = sys::open_port(listened_, baud_, sys::PortAccess::ReadOnly, false, tty, error);
    if (fd_ < 0) return false;
    if (!pty_.open(error)) {
        error = "cannot make a pseudo-terminal for the shadow: " + error;
        return false;
    }
    return true;
}

std::string ShadowLine::describe() const {
    return pty_.path() + " (shadow of " + listened_ + ", read-only)";
}

void ShadowLine::watch(std::vector<pollfd>& fds) const {
    fds.push_back({pty_.master(), short(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0});
    if (fd_ >= 0) fds.push_back({fd_, POLLIN, 0});
}

void ShadowLine::ready(const pollfd& p) {
    if (p.fd == pty_.master()) {
        if (p.revents & POLLIN) read_plugin();
    } else if (p.fd == fd_ && fd_ >= 0) {
        read_listened();
    }
    passive::Heard h;
    listener_.tick(seconds_now(), h);
    heard(h);
    flush();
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
                if (command_.size() <= yd::kMaxFrameRead) command_.push_back(buf[k]);
                continue;
            }
            const yd::Event ev = command_.size() > 1
                                     ? yd::check_frame(command_.data() + 1, command_.size() - 1)
                                     : yd::Event{};
            command_.clear();
            if (!ev.ok || addresses_.count(ev.frame.adr) == 0) continue;
            const yd::Frame& f = ev.frame;
            const std::string info = yd::hex(f.info);
            Count& c = counts_[f.adr];
            const std::string key = command_key(f.adr, f.cid1, f.code, info);
            if (c.first.empty() || key == c.first) {
                if (c.first.empty()) c.first = key;
                ++c.round;
                c.position = 1;
            } else {
                ++c.position;
            }
            // The frame layer puts one command at a time on its line: one
            // still unmatched was given up (its time-out), and what the master
            // got for it would reach the wrong command.
            for (auto& [a, q] : ours_) q.clear();
            ours_[f.adr].push_back(Ours{f.adr, f.cid1, f.code, info, c.round, c.position});
            match(f.adr);
        }
    }
}

void ShadowLine::read_listened() {
    uint8_t buf[4096];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
        sys::close_port(fd_);
        fd_ = -1;
        end(State::Ended, "the listened line " + listened_ + " hung up");
        return;
    }
    passive::Heard h;
    listener_.feed(buf, std::size_t(n), seconds_now(), h);
    heard(h);
}

void ShadowLine::heard(passive::Heard& h) {
    for (passive::Exchange& x : h.exchanges) {
        const unsigned char adr = x.command.adr;
        if (addresses_.count(adr) == 0) continue;
        std::deque<passive::Exchange>& theirs = theirs_[adr];
        // A plug-in that stopped asking does not make the line's history grow.
        if (theirs.size() >= kHeardKept) theirs.pop_front();
        theirs.push_back(std::move(x));
        match(adr);
    }
}

void ShadowLine::match(unsigned char adr) {
    std::deque<Ours>& ours = ours_[adr];
    std::deque<passive::Exchange>& theirs = theirs_[adr];
    while (!ours.empty() && !theirs.empty()) {
        const Ours& o = ours.front();
        const passive::Exchange& x = theirs.front();
        const yd::Frame& c = x.command;
        const std::string info = yd::hex(c.info);
        const std::string key = command_key(c.adr, c.cid1, c.code, info);
        if (key == command_key(o.adr, o.cid1, o.cid2, o.info)) {
            if (in_step_.insert(adr).second && report_progress)
                report_progress("shadow: in step with the master at ADR " + yd::hex2(adr) +
                                " from round " + std::to_string(o.round) + ", command " +
                                std::to_string(o.position) + " (" +
                                command_text(o.adr, o.cid1, o.cid2, o.info) + ")");
            answer(x);
            ours.pop_front();
            theirs.pop_front();
            continue;
        }
        if (in_step_.count(adr) != 0 && !departed_) {
            departed_ = true;
            if (report_departure)
                report_departure(adr, "shadow: the master departs from the plug-in at round " +
                                          std::to_string(o.round) + ", command " +
                                          std::to_string(o.position) + ": the master sent " +
                                          command_text(c.adr, c.cid1, c.code, info) + ", ours " +
                                          command_text(o.adr, o.cid1, o.cid2, o.info));
        }
        // In step again: a master's command that begins our rounds waits
        // for our next round (ours goes unanswered); any other that we did
        // not send is dropped, and ours waits for the master's next.
        if (key == counts_[adr].first)
            ours.pop_front();
        else
            theirs.pop_front();
    }
}

void ShadowLine::answer(const passive::Exchange& x) {
    for (const std::string& s : x.strays) out_ += s + yd::kEOI;
    if (!x.ending_raw.empty())
        out_ += x.ending_raw + yd::kEOI;
    else
        out_ += x.cut;  // without its EOI, as it was cut
}

void ShadowLine::flush() {
    std::string error;
    while (!out_.empty()) {
        const long n = sys::write_some(pty_.master(), out_.data(), out_.size(), error);
        if (n <= 0) return;  // full: the loop waits until it is writable
        out_.erase(0, std::size_t(n));
    }
}

}  // namespace devhost
