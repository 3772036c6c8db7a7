// SPDX-License-Identifier: Apache-2.0
#include "devhost/scan/scanner.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "devhost/say.h"
#include "devhost/scan/report.h"
#include "protocol/hex.h"
#include "sys/io.h"
#include "sys/tty.h"

namespace devhost {
namespace scan_cmd {

namespace {

// Once something is heard, this long more names what the master polls.
constexpr double kHearMore = 2.0;

// Waits up to `wait_s` for the line or a signal; reads what came into
// `buf`. False when the port failed (said why).
bool wait_and_read(int fd, sys::SignalPipe& signals, double wait_s, uint8_t* buf, std::size_t size,
                   std::size_t& got) {
    got = 0;
    pollfd p[2] = {{fd, POLLIN, 0}, {signals.fd(), POLLIN, 0}};
    const int ready = ::poll(p, 2, int(std::ceil(std::max(0.0, wait_s) * 1000)));
    if (ready < 0 && errno != EINTR) {
        say_as("scan", std::string("poll: ") + std::strerror(errno));
        return false;
    }
    if (ready <= 0) return true;
    if (p[1].revents & POLLIN) signals.drain();
    if (!(p[0].revents & (POLLIN | POLLERR | POLLHUP))) return true;
    std::string error;
    if (sys::read_some(fd, true, buf, size, got, error) == sys::ReadStatus::Lost) {
        say_as("scan", error);
        return false;
    }
    return true;
}

}  // namespace

struct Scanner::Heard {
    std::size_t chars = 0, commands = 0, replies = 0;
    std::set<int> addressed;  // by the commands heard
    double seconds = 0;       // listened
};

Scanner::Scanner(const Options& o, int fd, sys::SignalPipe& signals)
    : o_(o),
      fd_(fd),
      signals_(signals),
      terminal_(::isatty(STDERR_FILENO) == 1),
      speed_(o.bauds.front()) {}

void Scanner::emit(JsonLine& l) {
    const std::string s = l.str() + "\n";
    if (std::fwrite(s.data(), 1, s.size(), stdout) != s.size() || std::fflush(stdout) != 0)
        output_failed_ = true;
}

// Listens until --listen-ms is over, or a little after the first character.
bool Scanner::hear(Heard& h) {
    const double start = clock_.now();
    double end = start + double(o_.listen_ms) / 1000;
    yd::Reassembler reassembler;
    for (double now = start; now < end && signals_.stop_signal() == 0; now = clock_.now()) {
        uint8_t buf[1024];
        std::size_t got = 0;
        if (!wait_and_read(fd_, signals_, end - now, buf, sizeof buf, got)) return false;
        if (h.chars == 0 && got > 0) end = std::min(end, clock_.now() + kHearMore);
        h.chars += got;
        for (const yd::Event& ev : reassembler.feed(buf, got)) {
            if (!ev.ok) continue;
            if (!scan::is_command_code(ev.frame.code)) {
                ++h.replies;
            } else {
                ++h.commands;
                h.addressed.insert(ev.frame.adr);
            }
        }
    }
    h.seconds = clock_.now() - start;
    master_.heard = h.chars > 0;
    master_.frames = h.commands + h.replies > 0;
    master_.baud = speed_;
    master_.addresses.assign(h.addressed.begin(), h.addressed.end());
    return true;
}

bool Scanner::listen() {
    if (o_.listen_ms == 0) {
        say_as("scan", "not listening first (--listen-ms 0): sending at once");
        return true;
    }
    say_as("scan", "listening on " + o_.port + " at " + std::to_string(speed_) + " baud for " +
                       seconds_text(double(o_.listen_ms) / 1000) +
                       " s before sending anything: a master polling at least that often is heard");
    Heard h;
    if (!hear(h)) return false;
    std::string what = "heard ";
    if (h.chars == 0) {
        what += "nothing in " + seconds_text(h.seconds) + " s";
    } else {
        what += std::to_string(h.chars) + (h.chars == 1 ? " character in " : " characters in ") +
                seconds_text(h.seconds) + " s";
        if (h.commands + h.replies == 0)
            what += ", no frame among them at " + std::to_string(speed_) + " baud";
        else
            what += " (" + std::to_string(h.commands) + " commands" +
                    (h.addressed.empty()
                         ? ""
                         : " to addresses " + scan::address_text(std::vector<int>(
                                                  h.addressed.begin(), h.addressed.end()))) +
                    "; " + std::to_string(h.replies) + " replies)";
    }
    if (signals_.stop_signal() != 0) {
        say_as("scan", std::string(sys::stop_text(signals_.stop_signal())) +
                           " while listening: " + what + "; nothing sent");
        return false;
    }
    if (h.chars == 0) {
        say_as("scan", what + ": no other master polls " + o_.port + " that often; scanning");
        return true;
    }
    if (o_.force) {
        say_as("scan",
               what + ": another master may be polling " + o_.port + "; scanning anyway (--force)");
        return true;
    }
    say_as("scan", what + ": another master is polling " + o_.port +
                       "; nothing sent (--force scans anyway)");
    return false;
}

// Every change of the port's speed comes here, so that what puts the port
// back when the scan ends sees them all.
bool Scanner::set_speed(long baud) {
    if (baud == speed_) return true;
    // What was written goes out at the old speed before the change.
    ::tcdrain(fd_);
    std::string error;
    if (!sys::set_raw_8n1(fd_, baud, o_.port, error)) {
        say_as("scan", error);
        return false;
    }
    speed_ = baud;
    return true;
}

// Sends one command and waits for its reply; `done` is the exchange, kept
// until the next.
Scanner::Outcome Scanner::exchange(long baud, uint8_t ver, int address, uint8_t cid2,
                                   std::size_t reply_chars, bool any_address,
                                   scan::Exchange*& done) {
    yd::Frame command;
    command.ver = ver;
    command.adr = uint8_t(address);
    command.cid1 = scan::kScanGroup;
    command.code = cid2;
    const std::string wire = yd::encode(command);
    std::size_t written = 0;
    std::string error;
    if (sys::write_all(fd_, wire.data(), wire.size(), sys::write_budget_ms(baud, wire.size()),
                       written, error) != sys::WriteStatus::Done) {
        say_as("scan", error.empty() ? "cannot write to " + o_.port : error);
        return Outcome::Failed;
    }
    const double line_time = double(wire.size()) * scan::char_time(baud);
    const double turnaround = double(o_.timeout_ms) / 1000;
    exchange_ = std::make_unique<scan::Exchange>(
        command, clock_.now(), line_time,
        scan::reply_wait(baud, wire.size(), reply_chars, turnaround),
        scan::reply_gap(baud, turnaround),
        scan::reply_limit(baud, wire.size(), reply_chars, turnaround), any_address);
    done = exchange_.get();
    const Outcome got = await(*exchange_);
    if (got != Outcome::Replied && got != Outcome::TimedOut) return got;
    tell_late(*exchange_, baud, address);
    return another_master(*exchange_) ? Outcome::Failed : got;
}

// A command the scan did not send: a master began polling the line while
// it scanned. It stops rather than garble that master's exchanges (unless
// --force).
bool Scanner::another_master(const scan::Exchange& ex) {
    for (const yd::Frame& f : ex.others()) {
        if (!scan::is_command_code(f.code)) continue;
        note_master(f.adr);
        if (o_.force) {
            if (!master_told_)
                say_as("scan", "a command to address " + std::to_string(f.adr) +
                                   " that this scan did not send: another master polls " + o_.port +
                                   "; scanning on (--force)");
            master_told_ = true;
            return false;
        }
        end_progress();
        say_as("scan", "a command to address " + std::to_string(f.adr) +
                           " that this scan did not send: another master began polling " + o_.port +
                           "; scan stopped (--force scans on)");
        return true;
    }
    return false;
}

void Scanner::note_master(int address) {
    master_.heard = master_.frames = true;
    master_.baud = speed_;
    auto& a = master_.addresses;
    if (!std::binary_search(a.begin(), a.end(), address))
        a.insert(std::upper_bound(a.begin(), a.end(), address), address);
}

// Feeds the exchange what the line brings until it ends.
Scanner::Outcome Scanner::await(scan::Exchange& ex) {
    for (;;) {
        const double now = clock_.now();
        if (ex.tick(now) != scan::Exchange::State::Waiting) break;
        if (signals_.stop_signal() != 0) return Outcome::Stopped;
        uint8_t buf[1024];
        std::size_t got = 0;
        if (!wait_and_read(fd_, signals_, ex.deadline() - now, buf, sizeof buf, got))
            return Outcome::Failed;
        if (got > 0) ex.feed(buf, got, clock_.now());
    }
    return ex.state() == scan::Exchange::State::Replied ? Outcome::Replied : Outcome::TimedOut;
}

// What an earlier command's unit still sends is no reply to this one
// (another address), so a late reply is told, not lost.
void Scanner::tell_late(const scan::Exchange& ex, long baud, int address) {
    for (const yd::Frame& f : ex.others()) {
        if (!sent_to_.count(f.adr) || f.adr == address) continue;
        say_as("scan", "a reply from address " + std::to_string(f.adr) + " at " +
                           std::to_string(baud) +
                           " baud came after its time-out: a longer --timeout-ms may find it");
        if (o_.jsonl) {
            JsonLine l;
            l.field("event", "late").field("baud", baud).field("address", f.adr);
            emit(l);
        }
    }
}

// An address that brought characters and no reply; told when its speed is
// done, as the other addresses there tell whether the line is quiet.
void Scanner::garbled(const scan::Exchange& ex, long baud, int address) {
    Garbled g;
    g.baud = baud;
    g.address = address;
    g.characters = ex.noise();
    g.bad_frames = ex.bad_frames();
    // Characters before any unit could answer, or more than three units'
    // replies at once: not a clash of replies.
    g.line_busy = ex.early_noise() > 0 || g.characters > 3 * scan::kBareFrameChars;
    garbled_.push_back(g);
}

// The garbled addresses of a speed done. Most addresses garbled is the
// line, not several pairs of units sharing addresses.
void Scanner::tell_garbled(long baud) {
    std::size_t count = 0;
    for (const Garbled& g : garbled_) count += g.baud == baud;
    const bool line = count >= 3 && 2 * count > asked_.back().addresses.size();
    for (Garbled& g : garbled_) {
        if (g.baud != baud) continue;
        g.line_busy = g.line_busy || line;
        if (!g.line_busy) say_as("scan", clash_text(g));
        if (o_.jsonl) {
            JsonLine l = garbled_json(g);
            emit(l);
        }
    }
    const std::string busy = busy_text(garbled_, baud);
    if (!busy.empty()) say_as("scan", busy);
}

// Two units at one address whose replies did not overlap: after the first,
// the line is heard while a second reply may still begin, and that one
// while it comes, within the command's limit. Replied when a second reply,
// or characters that make none, came (kept as garbled).
Scanner::Outcome Scanner::doubled(const scan::Exchange& first, long baud, int address) {
    const double now = clock_.now();
    // At least what is already on its way is read.
    const double wait = std::max(2 * scan::char_time(baud), first.due_time() - now);
    const double limit = std::max(0.0, first.limit_time() - now);
    const double gap = scan::reply_gap(baud, double(o_.timeout_ms) / 1000);
    scan::Exchange more(first.command(), now, 0, wait, gap, limit);
    const Outcome got = await(more);
    if (got != Outcome::TimedOut && got != Outcome::Replied) return got;
    if (got == Outcome::TimedOut && more.noise() == 0) return Outcome::TimedOut;
    Garbled g;
    g.baud = baud;
    g.address = address;
    g.characters = more.noise();
    g.bad_frames = more.bad_frames();
    g.line_busy = g.characters > 3 * scan::kBareFrameChars;
    g.after_reply = true;
    garbled_.push_back(g);
    return Outcome::Replied;
}

// Asks `address` at `baud`; a unit that answers is asked the rest. False
// when the scan is to stop.
bool Scanner::probe(long baud, int address) {
    sent_to_.insert(address);
    scan::Exchange* ex = nullptr;
    const Outcome got =
        exchange(baud, 0x20, address, scan::kGetVersion, scan::kBareFrameChars, false, ex);
    if (got == Outcome::Stopped || got == Outcome::Failed) return false;
    ++probes_;
    asked_.back().addresses.push_back(address);
    if (got == Outcome::TimedOut) {
        if (ex->noise() > 0) garbled(*ex, baud, address);
        return true;
    }
    const Outcome again = doubled(*ex, baud, address);
    if (again == Outcome::Stopped || again == Outcome::Failed) return false;
    // Two units at one address: what they tell each other over is no one's.
    if (again == Outcome::Replied) return true;
    Found f;
    f.baud = baud;
    f.address = address;
    f.version = ex->reply();
    f.latency = ex->latency();
    f.echo = ex->echoed();
    // A unit that answered is kept even when the scan stops while it is
    // asked the rest.
    const bool whole = ask_unit(f);
    found_.push_back(f);
    end_progress();
    say_as("scan", found_text(f));
    if (o_.jsonl) {
        JsonLine l = unit_json(f);
        emit(l);
    }
    return whole;
}

// The unit is there: each question may be asked once more. The unit's own
// VER, since it refuses another.
bool Scanner::ask_unit(Found& f) {
    scan::Exchange* ex = nullptr;
    for (int tries = 0; tries < 2 && !f.address_replied; ++tries) {
        const Outcome got = exchange(f.baud, f.version.ver, f.address, scan::kGetAddress,
                                     scan::kBareFrameChars, true, ex);
        if (got == Outcome::Stopped || got == Outcome::Failed) return false;
        f.address_replied = got == Outcome::Replied;
        if (f.address_replied) f.address_reply = ex->reply();
        f.echo = f.echo || ex->echoed();
    }
    for (int tries = 0; tries < 2 && !f.maker_replied; ++tries) {
        const Outcome got = exchange(f.baud, f.version.ver, f.address, scan::kGetMakerInfo,
                                     scan::kMakerReplyChars, false, ex);
        if (got == Outcome::Stopped || got == Outcome::Failed) return false;
        f.maker_replied = got == Outcome::Replied;
        if (f.maker_replied) f.maker_reply = ex->reply();
        f.echo = f.echo || ex->echoed();
    }
    return true;
}

void Scanner::progress(long baud, std::size_t baud_index, std::size_t address_index, int address) {
    const std::string speeds = std::to_string(baud) + " baud (" + std::to_string(baud_index + 1) +
                               " of " + std::to_string(o_.bauds.size()) + ")";
    const std::string left = "at most " + seconds_text(left_) + " s left";
    if (terminal_) {
        std::fprintf(stderr, "\r\033[Kdevhost scan: %s, address %d (%zu of %zu), %zu found, %s",
                     speeds.c_str(), address, address_index + 1, o_.addresses.size(), found_.size(),
                     left.c_str());
        std::fflush(stderr);
        progress_shown_ = true;
    } else if (address_index == 0) {
        // Not a terminal: a line a speed.
        say_as("scan", speeds + ", " + std::to_string(found_.size()) + " found, " + left);
    }
}

void Scanner::end_progress() {
    if (!progress_shown_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    progress_shown_ = false;
}

bool Scanner::run() {
    const double turnaround = double(o_.timeout_ms) / 1000;
    left_ = scan::scan_bound(o_.bauds, o_.addresses.size(), turnaround);
    for (std::size_t b = 0; b < o_.bauds.size(); ++b) {
        const long baud = o_.bauds[b];
        if (!set_speed(baud)) return false;
        asked_.push_back({baud, {}});
        sent_to_.clear();
        const double each =
            scan::reply_limit(baud, scan::kBareFrameChars, scan::kBareFrameChars, turnaround);
        for (std::size_t a = 0; a < o_.addresses.size(); ++a) {
            progress(baud, b, a, o_.addresses[a]);
            if (!probe(baud, o_.addresses[a])) {
                end_progress();
                tell_garbled(baud);
                if (signals_.stop_signal() != 0)
                    say_as("scan", std::string(sys::stop_text(signals_.stop_signal())) + " at " +
                                       std::to_string(baud) + " baud, address " +
                                       std::to_string(o_.addresses[a]) +
                                       ": what answered so far follows, and what was not asked");
                return false;
            }
            left_ = std::max(0.0, left_ - each);
            if (output_failed_) return false;
        }
        end_progress();
        tell_garbled(baud);
    }
    return true;
}

std::vector<Asked> Scanner::not_asked() const {
    std::vector<Asked> out;
    for (long baud : o_.bauds) {
        const auto at = std::find_if(asked_.begin(), asked_.end(),
                                     [&](const Asked& a) { return a.baud == baud; });
        Asked left{baud, {}};
        for (int address : o_.addresses)
            if (at == asked_.end() || std::find(at->addresses.begin(), at->addresses.end(),
                                                address) == at->addresses.end())
                left.addresses.push_back(address);
        if (!left.addresses.empty()) out.push_back(left);
    }
    return out;
}

}  // namespace scan_cmd
}  // namespace devhost
