// SPDX-License-Identifier: Apache-2.0
#include "devhost/framework/frame_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>

#include "devhost/framework/host_side.h"
#include "devhost/framework/host_state.h"
#include "host/HLXController.h"
#include "host/PMBusProtocol.h"
#include "protocol/hex.h"
#include "sys/tty.h"

namespace hostline {

namespace {

// The host's own state of the devices on a line (host_state.h).
struct Sp {
    // These return references into the device's own host state, so an assignment such as
    // `Sp::fd(dev) = fd_` changes what the device itself reads.
    static int& fd(HLXSPDevice& d) { return HLXSPDeviceHost::of(d).fd; }
    static bool& tty(HLXSPDevice& d) { return HLXSPDeviceHost::of(d).port_is_tty; }
    static bool& outstanding(HLXSPDevice& d) { return HLXSPDeviceHost::of(d).command_outstanding; }
    static Clock::time_point& deadline(HLXSPDevice& d) {
        return HLXSPDeviceHost::of(d).command_deadline;
    }
    static std::string& port_error(HLXSPDevice& d) { return HLXSPDeviceHost::of(d).port_error; }
    static std::shared_ptr<HLXController> controller(HLXSPDevice& d) {
        return HLXSPDeviceHost::controller(d);
    }
};
struct Pm {
    static unsigned char cid1(PMBusProtocol& d) { return PMBusLineState::of(d).outstanding_cid1; }
    static unsigned char cid2(PMBusProtocol& d) { return PMBusLineState::of(d).outstanding_cid2; }
    static PMBusLineState& state(PMBusProtocol& d) { return PMBusLineState::of(d); }
};

// What an event's frame can hold: what the reassembler read of it (a frame
// given up as too long keeps the character that made it so, and a replay
// gives it up the same way).
constexpr std::size_t kRawMax = yd::kMaxFrameRead;

// A frame's characters: SOI, VER, ADR, CID1, CID2/RTN and LENGTH (13), then
// LENID characters of INFO, then CHKSUM and EOI (5).
constexpr std::size_t kHeadChars = 13;
constexpr std::size_t kTailChars = 5;
// So few characters still to come are waited for on the port: a quiet time
// that ends a little early would cost a wake-up and a second quiet time.
constexpr std::size_t kWatchedChars = 2;
// How long the line must have been quiet before a command goes, in
// character times.
constexpr double kQuietChars = 2;
// A line's characters are taken to come no faster than this share of their
// time at its baud (a unit's clock may run a little fast).
constexpr double kPaceShare = 0.9;
// So many characters of a frame, come after its first read, tell whether
// the line keeps its pace.
constexpr std::size_t kPaceEvidence = 8;
// The reply margin: a reply read whole in one go at a probe lets it shrink
// by this share; one whose end came later raises it to a quarter more than
// that lateness, but at most to twice what it was and this step more (a
// single reply held up by a loaded machine must not slow every later
// exchange), and never past a quarter of the device's time-out.
constexpr int kMarginShrink = 32;
constexpr auto kMarginStep = std::chrono::microseconds(100);

}  // namespace

std::size_t frame_chars_left(const std::string& raw) {
    if (raw.size() < kHeadChars) return kHeadChars + kTailChars - raw.size();
    unsigned length = 0;
    for (std::size_t i = kHeadChars - 4; i < kHeadChars; ++i) {
        const int v = yd::hex_value(raw[i]);
        if (v < 0) return 0;
        length = length << 4 | unsigned(v);
    }
    const std::size_t total = kHeadChars + (length & 0x0FFFu) + kTailChars;
    return total > raw.size() ? total - raw.size() : 0;
}

namespace {

// A command by its CID1 and CID2.
unsigned command_key(PMBusProtocol& dev) { return unsigned(Pm::cid1(dev)) << 8 | Pm::cid2(dev); }

}  // namespace

FrameLine::FrameLine(std::string port, int baud, std::chrono::milliseconds turnaround)
    : port_(std::move(port)), baud_(baud), turnaround_(turnaround) {}

FrameLine::FrameLine(PMBusProtocol& only) : shared_(false) { members_.push_back(&only); }

FrameLine::~FrameLine() { sys::close_port(fd_); }

// A device is on one line at a time. It leaves the old line while its state still holds it,
// because replacing `s.line` may drop the last owner. Members are raw pointers, so a device has to
// `leave` before it is destroyed.
void FrameLine::join(const std::shared_ptr<FrameLine>& line, PMBusProtocol& dev) {
    PMBusLineState& s = Pm::state(dev);
    if (s.line) s.line->leave(dev);
    s.line = line;
    line->members_.push_back(&dev);
}

// Null covers three cases: `dev` is not a PMBusProtocol, it has no line yet, or its line is
// private.
FrameLine* FrameLine::of(HLXSPDevice& dev) {
    auto* p = dynamic_cast<PMBusProtocol*>(&dev);
    if (p == nullptr) return nullptr;
    FrameLine* line = Pm::state(*p).line.get();
    return line != nullptr && line->shared_ ? line : nullptr;
}

void FrameLine::leave(PMBusProtocol& dev) {
    for (auto it = known_.begin(); it != known_.end();)
        it = it->first.first == &dev ? known_.erase(it) : std::next(it);
    members_.erase(std::remove(members_.begin(), members_.end(), &dev), members_.end());
    waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(),
                                  [&](const Waiting& w) { return w.dev == &dev; }),
                   waiting_.end());
    if (polled_ == &dev) polled_ = nullptr;
    if (last_polled_ == &dev) last_polled_ = nullptr;
    if (delivering_ == &dev) delivering_ = nullptr;
}

bool FrameLine::open_port(HLXSPDevice& dev) {
    if (fd_ < 0) {
        std::string error;
        fd_ = sys::open_port(port_, baud_, sys::PortAccess::ReadWrite, true, is_tty_, error);
        if (fd_ >= 0 && admit && !admit(fd_, error)) {
            sys::close_port(fd_);
            fd_ = -1;
        }
        if (fd_ < 0) {
            Sp::port_error(dev) = error;
            return false;
        }
    }
    Sp::fd(dev) = fd_;
    Sp::tty(dev) = is_tty_;
    return true;
}

void FrameLine::close_port(HLXSPDevice& dev) {
    Sp::fd(dev) = -1;
    Sp::tty(dev) = false;
    auto* p = dynamic_cast<PMBusProtocol*>(&dev);
    waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(),
                                  [&](const Waiting& w) { return w.dev == p; }),
                   waiting_.end());
    if (p != nullptr && polled_ == p) release(now());
    for (PMBusProtocol* m : members_)
        if (Sp::fd(*m) >= 0) return;
    sys::close_port(fd_);
    fd_ = -1;
}

void FrameLine::port_gone(const std::string& reason, bool report) {
    sys::close_port(fd_);
    fd_ = -1;
    waiting_.clear();
    polled_ = nullptr;
    reset_reassembler();
    for (PMBusProtocol* m : std::vector<PMBusProtocol*>(members_)) {
        Sp::fd(*m) = -1;
        Sp::tty(*m) = false;
        Sp::outstanding(*m) = false;
        if (!report) continue;
        Sp::port_error(*m) = reason;
        if (auto c = Sp::controller(*m)) c->OnFrameError(*m, reason);
    }
}

// A device has at most one command here: a second write replaces its queued one or abandons the
// one on the wire. Abandoning restarts the turnaround, so the new command then goes at once only
// if the turnaround is zero.
bool FrameLine::submit(PMBusProtocol& dev, std::string wire, Clock::time_point now) {
    // Writing again ends what the device had outstanding.
    if (polled_ == &dev) release(now);
    waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(),
                                  [&](const Waiting& w) { return w.dev == &dev; }),
                   waiting_.end());
    // The next step of a round goes first; everything else waits its turn.
    if (delivering_ == &dev)
        waiting_.push_front({&dev, std::move(wire)});
    else
        waiting_.push_back({&dev, std::move(wire)});
    // Its time-out starts when it goes on the wire.
    Sp::deadline(dev) = Clock::time_point::max();
    pump(now);
    // True covers both sent and queued, so it does not mean that the bytes have left.
    return Sp::outstanding(dev);
}

void FrameLine::pump(Clock::time_point now) {
    while (!hold && polled_ == nullptr && !waiting_.empty() && now >= free_at_) {
        // Carrier sense: never talk over what is still arriving.
        if (shared_ && line_busy(now)) {
            if (!hold_back(waiting_.front(), now)) return;
            continue;
        }
        Waiting w = std::move(waiting_.front());
        waiting_.pop_front();
        PMBusProtocol& dev = *w.dev;
        polled_ = &dev;
        // A partial frame from before this command cannot be its reply.
        reset_reassembler();
        sent_ = w.wire.substr(0, w.wire.find('\r'));
        Sp::deadline(dev) = now + hostside::response_timeout(dev);
        if (observer != nullptr) observer->sent(dev, Pm::cid1(dev), Pm::cid2(dev));
        // What is on hand before the write came before the command. Counted
        // after it, a far end that answers at once (or an adapter's echo)
        // would be counted as early when this process is slow. On a shared
        // line carrier sense has just found nothing unread.
        const std::size_t on_hand = shared_ ? 0 : unread();
        if (dev.SendData(reinterpret_cast<const unsigned char*>(w.wire.data()),
                         unsigned(w.wire.size())) == int(w.wire.size())) {
            // No reply can be whole before the command has crossed the line
            // and the reply has come back, as long as the last reply to the
            // same command when that came at the line's pace: the port is
            // read then (a longer reply is read on by its header, one not
            // yet begun is waited for on the port). Without such a reply
            // (the first time, or a far end faster than the line, as a
            // replay) the port is watched from the start.
            ++sends_;
            sent_at_ = now;
            sent_chars_ = w.wire.size();
            before_ = stream_end_ + on_hand;
            reads_since_sent_ = 0;
            piece_full_ = false;
            reply_whole_ = Clock::time_point::min();
            folded_ = false;
            const auto known = known_.find({&dev, command_key(dev)});
            if (known != known_.end() && known->second.chars > 0 && pace() > 0) {
                // On a line that keeps its pace the port is looked at once
                // more as the command has crossed it (quiet_over). The quiet
                // is folded in only where a command is to follow the reply:
                // the device's own next step, as last time, or one waiting.
                Known& k = known->second;
                folded_ = shared_ && turnaround_ <= char_times(kQuietChars) &&
                          (k.followed || !waiting_.empty()) && k.waits++ % kProbeEvery != 0;
                reply_known_ = k.chars;
                reply_whole_ = quiet_end(now, sent_chars_ + k.chars);
                quiet_until_ = reply_whole_ + k.margin;
                if (folded_) quiet_until_ += char_times(kQuietChars);
                if (paced_) {
                    reply_due_ = quiet_until_;
                    quiet_until_ = quiet_end(now, sent_chars_);
                }
            }
            return;
        }
        // A lost port has already ended the command and said why.
        if (Sp::outstanding(dev) && polled_ == &dev)
            hostside::report_error(dev, "command " +
                                            yd::command_name(Pm::cid1(dev), Pm::cid2(dev)) +
                                            " not sent: " + Sp::port_error(dev));
        if (polled_ == &dev) release(now);
    }
}

Clock::time_point FrameLine::next_send() const {
    if (hold || polled_ != nullptr || waiting_.empty()) return Clock::time_point::max();
    if (!shared_) return free_at_;
    // Once the line has been quiet long enough; not before a frame under
    // way can have ended.
    Clock::time_point t = std::max(free_at_, last_rx_ + quiet_gap());
    if (quiet_until_ != Clock::time_point::min()) t = std::max(t, quiet_until_);
    return t;
}

std::chrono::nanoseconds FrameLine::quiet_gap() const {
    return std::max<std::chrono::nanoseconds>(turnaround_, char_times(kQuietChars));
}

// Characters on the port not yet read (0 when that cannot be told).
std::size_t FrameLine::unread() const {
    const int fd = port_fd();
    int n = 0;
    if (fd < 0 || ::ioctl(fd, FIONREAD, &n) != 0 || n < 0) return 0;
    return std::size_t(n);
}

int FrameLine::port_fd() const {
    if (shared_) return fd_;
    return members_.empty() ? -1 : Sp::fd(*members_.front());
}

std::chrono::nanoseconds FrameLine::char_times(double chars) const {
    const int baud = pace();
    if (baud <= 0) return std::chrono::nanoseconds(0);
    return std::chrono::nanoseconds(std::int64_t(chars * 10 * 1e9 / baud));
}

bool FrameLine::line_busy(Clock::time_point now) {
    // More came with the read being handled, or is waiting to be read.
    if (feeding_ && feed_left_ > 0) return mark_held(waiting_.front());
    if (unread() > 0) {
        last_rx_ = now;
        return mark_held(waiting_.front());
    }
    return now < last_rx_ + quiet_gap();
}

bool FrameLine::mark_held(Waiting& w) {
    if (w.held) return true;
    w.held = true;
    ++held_back_;
    stray(w.dev, "command " + yd::command_name(Pm::cid1(*w.dev), Pm::cid2(*w.dev)) +
                     " held back: characters still arriving on the line");
    return true;
}

// A command waits for a quiet line as long as its device would have waited
// for its reply; then it is given up unsent, through the error path.
bool FrameLine::hold_back(Waiting& w, Clock::time_point now) {
    if (w.since == Clock::time_point::max()) w.since = now;
    const auto bound = hostside::response_timeout(*w.dev);
    if (now - w.since < bound) return false;
    PMBusProtocol& dev = *w.dev;
    waiting_.pop_front();
    hostside::report_error(dev, "command " + yd::command_name(Pm::cid1(dev), Pm::cid2(dev)) +
                                    " not sent: the line stayed busy for " +
                                    std::to_string(bound.count()) + " ms");
    return true;
}

void FrameLine::release(Clock::time_point now) {
    // Outlives the command, so that a frame arriving with nothing outstanding can still be
    // reported against the device asked last.
    if (polled_ != nullptr) last_polled_ = polled_;
    polled_ = nullptr;
    free_at_ = now + turnaround_;
}

void FrameLine::settle(PMBusProtocol& dev, Clock::time_point now) {
    // Handling a reply may have put the same device's next command on the wire. The outstanding
    // flag tells the cases apart: while it is set the line stays busy.
    if (polled_ == &dev && !Sp::outstanding(dev)) release(now);
    pump(now);
}

void FrameLine::finished(PMBusProtocol& dev, Clock::time_point now) {
    if (polled_ == &dev) release(now);
    pump(now);
}

void FrameLine::timed_out(PMBusProtocol& dev) {
    if (observer != nullptr)
        observer->timed_out(dev, reassembler_.in_frame() ? raw_ : std::string());
    // Whatever part of a reply has come will not be completed now.
    reset_reassembler();
}

void FrameLine::reset_reassembler() {
    reassembler_.reset();
    raw_.clear();
    quiet_until_ = Clock::time_point::min();
    reply_due_ = Clock::time_point::min();
    reply_whole_ = Clock::time_point::min();
    folded_ = false;
}

void FrameLine::stray(PMBusProtocol* dev, const std::string& reason) {
    // With no device to name, the first member gets the report; a line without members drops it.
    if (dev == nullptr && !members_.empty()) dev = members_.front();
    if (dev == nullptr) return;
    if (report_stray) {
        report_stray(*dev, reason);
        return;
    }
    if (auto c = Sp::controller(*dev)) c->OnFrameError(*dev, reason);
}

void FrameLine::not_the_reply(PMBusProtocol& dev, const yd::Frame& f) {
    if (f.adr != hostside::address(dev))
        stray(&dev, "frame from ADR " + yd::hex2(f.adr) + " (CID1 " + yd::hex2(f.cid1) +
                        ") while ADR " + yd::hex2(hostside::address(dev)) + " is polled; ignored");
    else
        stray(&dev, "reply CID1 " + yd::hex2(f.cid1) + " from ADR " + yd::hex2(f.adr) +
                        " to command " + yd::command_name(Pm::cid1(dev), Pm::cid2(dev)) +
                        "; ignored");
}

void FrameLine::unasked(const yd::Frame& f) {
    stray(last_polled_, "frame from ADR " + yd::hex2(f.adr) + " (CID1 " + yd::hex2(f.cid1) +
                            ") with no command outstanding; ignored");
}

void FrameLine::handle(const yd::Event& ev, const std::string& raw) {
    PMBusProtocol* p = polled_;
    const auto now = feed_now_;
    using V = LineObserver::Verdict;
    // Only the first frame after a command can be its echo.
    const bool echo = p != nullptr && !sent_.empty() && raw == sent_;
    sent_.clear();
    if (echo) {
        if (echoed) echoed(*p);
        return;
    }
    if (!ev.ok && ev.error == yd::FrameError::Truncated) {
        // Noise that held an SOI: the frame the new SOI begins is read on.
        ++noise_;
        if (observer != nullptr) observer->frame(p, raw, V::Unasked);
        stray(p != nullptr ? p : last_polled_, "line noise: " + std::to_string(raw.size()) +
                                                   " characters cut short by a new SOI; ignored");
        return;
    }
    if (ev.ok || ev.error != yd::FrameError::TooLong) note_pace(raw);
    if (p != nullptr && judged_early(*p, raw)) return;
    if (!ev.ok) {
        if (observer != nullptr) observer->frame(p, raw, p != nullptr ? V::Refused : V::Unasked);
        const std::string why = std::string("bad frame: ") + yd::to_string(ev.error);
        if (p == nullptr) {
            stray(last_polled_, why + " with no command outstanding");
            return;
        }
        hostside::report_error(*p, why);
        finished(*p, now);
        return;
    }
    const yd::Frame& f = ev.frame;
    if (p == nullptr) {
        if (observer != nullptr) observer->frame(nullptr, raw, V::Unasked);
        unasked(f);
        return;
    }
    if (f.adr != hostside::address(*p) || f.cid1 != Pm::cid1(*p)) {
        if (observer != nullptr) observer->frame(p, raw, V::Stray);
        not_the_reply(*p, f);
        return;
    }
    if (observer != nullptr) observer->frame(p, raw, V::Reply);
    // Its length, with EOI, for the next time the same command goes, when
    // it came no sooner than the line could have brought it.
    const std::size_t chars = raw.size() + 1;
    learn_margin(*p, chars, now);
    const int baud = pace();
    const double took = std::chrono::duration<double>(now - sent_at_).count();
    const std::pair<const PMBusProtocol*, unsigned> key{p, command_key(*p)};
    known_[key].chars =
        baud > 0 && took >= 0.9 * double(sent_chars_ + chars) * 10 / baud ? chars : 0;
    delivering_ = p;
    hostside::deliver_reply(*p, f.ver, f.adr, f.cid1, f.code, f.info);
    if (delivering_ == p) {
        delivering_ = nullptr;
        // Whether the device's next step followed this reply at once (on
        // the wire already, or waiting for the line).
        known_[key].followed = Sp::outstanding(*p);
    }
    settle(*p, now);
}

Clock::duration FrameLine::reply_margin(const PMBusProtocol& dev, unsigned char cid1,
                                        unsigned char cid2) const {
    const auto k = known_.find({&dev, unsigned(cid1) << 8 | cid2});
    return k == known_.end() ? Clock::duration(0) : k->second.margin;
}

// A reply of `chars` waited for by its learnt length: taken whole by the
// first read (the margin was enough, and may shrink; read with the quiet
// folded in, it is held to have ended by its time with the margin, and tells
// nothing of the margin), or its end came later (by then, `now`), and the
// margin grows towards that lateness. A reply of another length than the
// last says nothing of how late replies end.
void FrameLine::learn_margin(PMBusProtocol& p, std::size_t chars, Clock::time_point now) {
    if (reply_whole_ == Clock::time_point::min()) return;
    Clock::duration& m = known_[{&p, command_key(p)}].margin;
    if (reads_since_sent_ <= 1 && folded_) {
        // Unless more came behind it.
        if (feed_left_ == 0) last_rx_ = std::min(now, reply_whole_ + m);
        return;
    }
    if (chars != reply_known_) return;
    if (reads_since_sent_ <= 1) {
        m -= m / kMarginShrink;
        return;
    }
    const Clock::duration late = now - reply_whole_;
    const Clock::duration cap = hostside::response_timeout(p) / 4;
    m = std::max(m, std::min<Clock::duration>({late + late / 4, 2 * m + kMarginStep, cap}));
}

// A frame that came over several reads tells whether the line keeps its
// pace: its characters after the first read took their time at the baud.
void FrameLine::note_pace(const std::string& raw) {
    if (soi_this_chunk_ || pace() <= 0 || raw.size() < soi_chars_ + kPaceEvidence) return;
    const std::size_t later = raw.size() - soi_chars_;  // EOI included
    paced_ = feed_now_ - soi_read_at_ >= char_times(kPaceShare * double(later - 1));
}

// A frame that began before the command on the wire could have crossed the
// line is not its reply: it was on hand when the command was written, or
// (on a line that keeps its pace) its SOI came earlier than its characters
// since allow.
bool FrameLine::judged_early(PMBusProtocol& p, const std::string& raw) {
    std::string why;
    if (frame_at_ < before_) {
        why = "was on hand when command ";
    } else if (paced_) {
        const std::size_t after_soi = soi_this_chunk_ ? event_index_ - soi_index_ : soi_chars_;
        const auto soi_by = soi_read_at_ - char_times(kPaceShare * double(after_soi));
        if (soi_by < sent_at_ + char_times(kPaceShare * double(sent_chars_)))
            why = "began before command ";
    }
    if (why.empty()) return false;
    ++early_;
    if (observer != nullptr) observer->frame(&p, raw, LineObserver::Verdict::Unasked);
    std::string what = "a frame";
    if (raw.size() >= 7 && yd::hex_value(raw[3]) >= 0 && yd::hex_value(raw[4]) >= 0)
        what = "frame from ADR " +
               yd::hex2(uint8_t(yd::hex_value(raw[3]) << 4 | yd::hex_value(raw[4])));
    stray(&p, what + " " + why + yd::command_name(Pm::cid1(p), Pm::cid2(p)) +
                  (why[0] == 'w' ? " was sent" : " could have crossed the line") +
                  "; not its reply, ignored");
    return true;
}

// After a read: a frame under way leaves the port unwatched until its
// remaining characters can have come (10 bit times each, 8N1), and one bit
// time more for the driver to pass them on. A pace that has fallen behind
// leaves a character or two for then: those are waited for on the port
// itself, so the reply is handled as its last character comes, not a
// character time or more later.
void FrameLine::expect_rest(Clock::time_point now) {
    quiet_until_ = Clock::time_point::min();
    reply_due_ = Clock::time_point::min();
    // Only while a command waits for it or for the line.
    if ((polled_ == nullptr && waiting_.empty()) || !reassembler_.in_frame() || raw_.empty() ||
        raw_[0] != '~')
        return;
    const std::size_t left = frame_chars_left(raw_);
    if (left > kWatchedChars) quiet_for(now, left);
}

// The line's pace: its baud on a tty, 0 where there is none to go by.
int FrameLine::pace() const {
    const bool tty = shared_ ? is_tty_ : !members_.empty() && Sp::tty(*members_.front());
    const int baud = shared_            ? baud_
                     : members_.empty() ? 0
                                        : HLXSPDeviceHost::baud_rate(*members_.front());
    return tty && baud > 0 ? baud : 0;
}

void FrameLine::quiet_for(Clock::time_point now, std::size_t chars) {
    if (pace() > 0) quiet_until_ = quiet_end(now, chars);
}

// `chars` character times from `now` on a tty, and one bit time more for
// the driver to pass the last one on.
Clock::time_point FrameLine::quiet_end(Clock::time_point now, std::size_t chars) const {
    const int baud = pace();
    if (baud <= 0) return now;
    const auto ns = (std::int64_t(chars) * 10 + 1) * 1000000000 / baud;
    return now + std::chrono::nanoseconds(ns);
}

bool FrameLine::quiet_over(Clock::time_point now) {
    if (quiet_until_ == Clock::time_point::min() || now < quiet_until_) return false;
    if (reply_due_ != Clock::time_point::min()) {
        // The command has crossed the line: of what is on hand now, all but
        // what can have come since came before it. The time is taken after
        // the count, so that a process woken late counts what came meanwhile
        // as having come in time.
        const std::size_t on_hand = unread();
        const auto counted_at = std::max(now, this->now());
        const auto since = counted_at - (sent_at_ + char_times(kPaceShare * double(sent_chars_)));
        const std::size_t could = std::size_t(since / char_times(kPaceShare)) + 1;
        if (on_hand > could) before_ = std::max(before_, stream_end_ + (on_hand - could));
        quiet_until_ = reply_due_;
        reply_due_ = Clock::time_point::min();
        if (now < quiet_until_) return false;
    }
    quiet_until_ = Clock::time_point::min();
    return true;
}

void FrameLine::feed(const unsigned char* data, std::size_t count, Clock::time_point now) {
    if (count == 0) return;
    const unsigned long sends_before = sends_;
    // Characters that came while a command waited for a quiet line hold it.
    if (shared_ && polled_ == nullptr && !waiting_.empty()) mark_held(waiting_.front());
    last_rx_ = now;
    feed_now_ = now;
    // A read of the port that follows a full piece at once is the same read.
    if (!piece_full_) ++reads_since_sent_;
    piece_full_ = count >= kReadPiece;
    chunk_start_ = stream_end_;
    stream_end_ += count;
    soi_this_chunk_ = false;
    feeding_ = true;
    run_pieces(data, count);
    feeding_ = false;
    feed_left_ = 0;
    if (reassembler_.in_frame() && soi_this_chunk_) {
        soi_chars_ = count - 1 - soi_index_;
        soi_this_chunk_ = false;
    }
    // A command the reply's handling sent keeps its own quiet time, unless
    // a frame is under way after all.
    if (sends_ == sends_before && !reassembler_.in_frame()) {
        quiet_until_ = Clock::time_point::min();
        reply_due_ = Clock::time_point::min();
    }
    if (reassembler_.in_frame()) expect_rest(now);
}

// The reassembler is fed up to each SOI and EOI, so that `raw_` holds
// exactly the characters of the frame an event is about.
void FrameLine::run_pieces(const unsigned char* data, std::size_t count) {
    auto run = [&](std::size_t at, std::size_t n) {
        event_index_ = at + n - 1;
        feed_left_ = count - at - n;
        for (const yd::Event& ev : reassembler_.feed(data + at, n)) {
            handle(ev, raw_);
            raw_.clear();
        }
    };
    std::size_t start = 0;
    for (std::size_t i = 0; i <= count; ++i) {
        if (i < count && data[i] != '~' && data[i] != '\r') continue;
        if (i > start) {
            if (!raw_.empty() && raw_.size() < kRawMax)
                raw_.append(reinterpret_cast<const char*>(data + start),
                            std::min(i - start, kRawMax - raw_.size()));
            run(start, i - start);
        }
        if (i == count) break;
        run(i, 1);
        if (data[i] == '~') {
            raw_ = "~";
            frame_at_ = chunk_start_ + i;
            soi_read_at_ = feed_now_;
            soi_index_ = i;
            soi_this_chunk_ = true;
        } else {
            raw_.clear();
        }
        start = i + 1;
    }
}

}  // namespace hostline
