// SPDX-License-Identifier: Apache-2.0
// One frame layer per line: the port, the reassembler, the command on the
// wire and the commands waiting for the line, for every device on it. Each
// device keeps its own address, time-out and state; the line carries one
// command at a time.
//
// Line rules (the host's side of an RS-485 line shared by several units):
// - A device that writes while the line is busy (a command on the wire, or
//   the turnaround after a reply still running) has its command queued. It
//   counts as outstanding for the device (its gate stays shut) but its
//   time-out starts only when it goes on the wire.
// - A round holds the line: a command a device writes while handling a reply
//   (the next step of its round) goes before every queued command; any other
//   command (a round's first, a control request) waits behind those queued
//   before it. Rounds are served in the order their gates opened.
// - The line is free again when the command on the wire gets its reply, is
//   refused or times out; then, after `turnaround`, the next command goes.
// - Carrier sense: a command goes only once the line has been quiet for two
//   character times (or `turnaround`, if longer) and nothing is left unread
//   on the port. A steady reply read whole in one go, that much after its
//   time at the line's pace and the lateness its device's replies have been
//   seen to have, counts as having ended by then (quiet_folded).
//   Characters still arriving (a late reply, noise, another master) hold it
//   back; one held back longer than its device's time-out is not sent and
//   ends through the error path. Each command held back is counted and
//   reported once.
// - A reply is what came after its command: a frame that was already on
//   hand when the command was written, or (on a line seen to keep its pace)
//   whose SOI came before the command can have crossed the line, is a stray
//   frame: reported and ignored.
// - A frame cut short by a new SOI is line noise (counted, reported); the
//   frame that SOI begins is read on, and the command keeps waiting.
// - Replies are routed by address. A checked frame whose ADR is not the
//   polled device's, or whose CID1 is not its command's (a late answer to an
//   earlier command), is not the reply: it is reported (error event naming
//   ADR and CID1) and ignored, and the command keeps waiting for its reply
//   or its time-out. A frame from the right ADR with the right CID1 and
//   RTN != 0, or a frame that fails its checks, ends the command through the
//   device's error path.
//
// This is the host's own state, behind the frame layer's private part: the
// headers the plug-in is built against do not change.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "protocol/yd1363.h"

class HLXSPDevice;
class PMBusProtocol;

namespace hostline {

using Clock = std::chrono::steady_clock;

// The port is read in pieces of this size: a piece read this full is
// followed at once by the next, in the same read of the port.
constexpr std::size_t kReadPiece = 512;

// How many characters are still to come of the frame begun in `raw` (from
// SOI): to the end of its header while that is not in, then to its EOI by
// its LENID; 0 when that cannot be told (LENGTH not hex, or already past).
// A listener that reads both directions of a line paces its reads by it too.
std::size_t frame_chars_left(const std::string& raw);

// What happened on the line, for a capture.
class LineObserver {
public:
    enum class Verdict {
        Reply,    // handed to the polled device (RTN error included)
        Refused,  // failed its checks while a command waited: ended it
        Stray,    // checked, but not the reply: ignored
        Unasked,  // came while no command was on the wire
    };
    virtual ~LineObserver() = default;
    // A command went on the wire.
    virtual void sent(PMBusProtocol& dev, unsigned char cid1, unsigned char cid2) = 0;
    // A frame, from SOI to its end, exactly as received (EOI excluded).
    virtual void frame(PMBusProtocol* polled, const std::string& raw, Verdict v) = 0;
    // The command on the wire timed out; `partial` is what had come of a
    // frame (from SOI), empty when nothing had.
    virtual void timed_out(PMBusProtocol& dev, const std::string& partial) = 0;
};

class FrameLine {
public:
    // A line devhost shares among the devices that name `port`: it opens
    // the port once, at `baud`, for all of them.
    FrameLine(std::string port, int baud, std::chrono::milliseconds turnaround);
    ~FrameLine();
    FrameLine(const FrameLine&) = delete;
    FrameLine& operator=(const FrameLine&) = delete;

    // Puts `dev` on `line` (before its port is opened).
    static void join(const std::shared_ptr<FrameLine>& line, PMBusProtocol& dev);
    // The shared line `dev` is on; null for a device with its own port.
    static FrameLine* of(HLXSPDevice& dev);

    const std::string& port() const { return port_; }
    int baud() const { return baud_; }
    std::chrono::milliseconds turnaround() const { return turnaround_; }
    int fd() const { return fd_; }
    const std::vector<PMBusProtocol*>& members() const { return members_; }

    // The device whose command is on the wire (null: none).
    PMBusProtocol* polled() const { return polled_; }
    bool on_wire(const PMBusProtocol& dev) const { return polled_ == &dev; }
    // Sends the next waiting command if the line is free; the loop calls it
    // at next_send().
    void pump(Clock::time_point now);
    // When a waiting command can go (the turnaround's end); max() when none
    // waits, the line is busy or held.
    Clock::time_point next_send() const;
    // Set while a run stops: a command written from now on waits and never
    // goes on the wire (the run ends before it could be answered).
    bool hold = false;
    // A frame has begun on the port and is not whole yet.
    bool frame_under_way() const { return reassembler_.in_frame(); }

    // Until when the port need not be watched: no reply can be whole
    // before then (a command just sent must cross the line and its reply,
    // as long as the last one to the same command that came at the line's
    // pace, come back; a frame under way has what its header says left of
    // it, at the line's baud). min() when the port is to be watched: no
    // such command or frame, its length not known, or not a tty (no pace
    // to go by). A frame cut short, noise or a new SOI are seen when the
    // port is read again at this time (or at the command's deadline, a
    // signal or another line's event), and the reassembler judges them as
    // ever; a reply shorter than the last is read at this time, not earlier.
    Clock::time_point quiet_until() const { return quiet_until_; }
    // True, once, when that time has come: the port is to be read now, and
    // is watched again from here on (until the next read sets a new time).
    // When the command has just crossed the line, this only notes how much
    // had come by then (a frame begun before is not its reply) and leaves
    // the port unwatched until the reply can be whole: false.
    bool quiet_over(Clock::time_point now);

    // The frame layer's clock; unset, the steady clock. Tests set it.
    std::function<Clock::time_point()> clock;
    Clock::time_point now() const { return clock ? clock() : Clock::now(); }

    // How much later than the line's pace the replies of `dev` to a command
    // (CID1, CID2) have been seen to end (learnt from the replies whose last
    // characters came after the port was read at their time): the wait for
    // such a reply of known length is that much longer, so that one read
    // takes it whole. 0 at first.
    Clock::duration reply_margin(const PMBusProtocol& dev, unsigned char cid1,
                                 unsigned char cid2) const;
    // The quiet of two character times before the next command is waited
    // out with the reply: the port is read that much later, and a reply
    // then taken whole in one read is held to have ended by its time with
    // the margin, so that the next command goes at once (one wake-up an
    // exchange). Every kProbeEvery-th wait of a device is a probe instead:
    // the port is read at the reply's time with the margin and the quiet
    // counted from that read, so that the margin is still learnt. Only where
    // a command is to follow the reply (the device followed it with its
    // next step last time, or another waits for the line): a round's last
    // reply is handed on at its time. False while no such wait is on (or
    // the turnaround is longer than the quiet).
    bool quiet_folded() const { return folded_; }
    static constexpr unsigned kProbeEvery = 16;

    // What the line has seen so far: fragments cut short by a new SOI,
    // commands held back by a busy line, frames taken for no reply because
    // they came before their command.
    unsigned long noise() const { return noise_; }
    unsigned long held_back() const { return held_back_; }
    unsigned long early() const { return early_; }

    // Reports a frame that is not the reply (no command is ended by it).
    std::function<void(PMBusProtocol& dev, const std::string& reason)> report_stray;
    LineObserver* observer = nullptr;
    // A frame byte for byte the command just sent, before anything else came:
    // an adapter that hears its own writes. It is dropped (not the reply, not
    // captured) and `echoed` is told.
    std::function<void(PMBusProtocol& dev)> echoed;
    // Judges the port just opened, before anything is written (see
    // devhost::Line::admit); unset takes every port.
    std::function<bool(int fd, std::string& error)> admit;

    // --- the frame layer's side (PMBusProtocol.cpp, HLXSPDevice.cpp) ---
    // A private line: one device with its own port (library use, tests).
    explicit FrameLine(PMBusProtocol& only);
    bool shared() const { return shared_; }
    void leave(PMBusProtocol& dev);
    bool open_port(HLXSPDevice& dev);
    void close_port(HLXSPDevice& dev);
    // The port failed: every member loses it; with `report` each is told.
    void port_gone(const std::string& reason, bool report);
    // `dev` wrote a command (its outstanding state already set). False when
    // it has failed at once (reported).
    bool submit(PMBusProtocol& dev, std::string wire, Clock::time_point now);
    // Bytes read from the port at `now`.
    void feed(const unsigned char* data, std::size_t count, Clock::time_point now);
    // The command on the wire timed out (before it is reported).
    void timed_out(PMBusProtocol& dev);
    // The command of `dev` may have ended: if so the line is free.
    void settle(PMBusProtocol& dev, Clock::time_point now);
    // The command of `dev` has ended (error path): the line is free.
    void finished(PMBusProtocol& dev, Clock::time_point now);
    // Reports a checked frame that is not the reply to `dev`'s command.
    void not_the_reply(PMBusProtocol& dev, const yd::Frame& f);
    // Reports a checked frame that came with no command on the wire.
    void unasked(const yd::Frame& f);
    // Drops a partial frame.
    void reset_reassembler();

private:
    struct Waiting {
        PMBusProtocol* dev;
        std::string wire;
        bool held = false;  // characters came while it waited (reported)
        Clock::time_point since = Clock::time_point::max();  // first ready to go
    };
    void handle(const yd::Event& ev, const std::string& raw);
    bool judged_early(PMBusProtocol& p, const std::string& raw);
    bool line_busy(Clock::time_point now);
    bool mark_held(Waiting& w);
    // False while `w` may still wait; true once it has been given up.
    bool hold_back(Waiting& w, Clock::time_point now);
    std::chrono::nanoseconds quiet_gap() const;
    std::size_t unread() const;
    int port_fd() const;
    std::chrono::nanoseconds char_times(double chars) const;
    void note_pace(const std::string& raw);
    void learn_margin(PMBusProtocol& p, std::size_t chars, Clock::time_point now);
    void run_pieces(const unsigned char* data, std::size_t count);
    void release(Clock::time_point now);
    void stray(PMBusProtocol* dev, const std::string& reason);
    void expect_rest(Clock::time_point now);
    int pace() const;
    // The port unwatched for `chars` character times from `now` (on a tty).
    void quiet_for(Clock::time_point now, std::size_t chars);
    Clock::time_point quiet_end(Clock::time_point now, std::size_t chars) const;

    std::string port_;
    int baud_ = 9600;
    std::chrono::milliseconds turnaround_{0};
    bool shared_ = true;
    int fd_ = -1;
    bool is_tty_ = false;
    std::vector<PMBusProtocol*> members_;
    PMBusProtocol* polled_ = nullptr;
    PMBusProtocol* last_polled_ = nullptr;
    PMBusProtocol* delivering_ = nullptr;  // its reply is being handled now
    std::deque<Waiting> waiting_;
    Clock::time_point free_at_{};
    yd::Reassembler reassembler_;
    std::string raw_;   // the frame being received, as received (bounded)
    std::string sent_;  // the command last sent, SOI to EOI excluded, until a frame came
    Clock::time_point quiet_until_ = Clock::time_point::min();
    unsigned long sends_ = 0;      // commands put on the wire
    Clock::time_point sent_at_{};  // when the command on the wire went, and its length
    std::size_t sent_chars_ = 0;
    // After a command whose reply length is known: when the reply can be
    // whole (the second step of the port's quiet time; min() when none).
    Clock::time_point reply_due_ = Clock::time_point::min();
    // The reply to the command on the wire is whole by then at the line's
    // pace, its length learnt (min() when not known); the reads that brought
    // characters since the command went.
    Clock::time_point reply_whole_ = Clock::time_point::min();
    std::size_t reply_known_ = 0;  // its length, EOI included
    unsigned reads_since_sent_ = 0;
    bool piece_full_ = false;  // the last feed was a full piece (kReadPiece)
    bool folded_ = false;      // quiet_folded()

    // Characters read from the port so far, as offsets in one stream: the
    // current chunk's first, and the SOI of the frame being received. The
    // command on the wire came after every character before `before_`.
    std::uint64_t stream_end_ = 0;
    std::uint64_t chunk_start_ = 0;
    std::uint64_t frame_at_ = 0;
    std::uint64_t before_ = 0;
    // The read that brought the frame's SOI: when, and how many of the
    // frame's characters after SOI came with it.
    Clock::time_point soi_read_at_{};
    std::size_t soi_chars_ = 0;
    bool soi_this_chunk_ = false;
    std::size_t soi_index_ = 0;    // in the current chunk, while soi_this_chunk_
    std::size_t event_index_ = 0;  // the chunk's character that ended the event
    // The line has shown it keeps its pace (a frame that came over several
    // reads no faster than its baud): only then does a frame's timing tell.
    bool paced_ = false;
    // The current feed: its time, and the characters after the one handled.
    Clock::time_point feed_now_{};
    std::size_t feed_left_ = 0;
    bool feeding_ = false;
    Clock::time_point last_rx_ = Clock::time_point::min();  // last read that brought characters
    unsigned long noise_ = 0;
    unsigned long held_back_ = 0;
    unsigned long early_ = 0;
    // What is known of the replies to each device's command (CID1 << 8 |
    // CID2): the length of the last, with EOI (0: not known), the reply
    // margin, the waits for one so far, and whether the device followed the
    // last at once with its next step.
    struct Known {
        std::size_t chars = 0;
        Clock::duration margin{0};
        unsigned waits = 0;
        bool followed = false;
    };
    std::map<std::pair<const PMBusProtocol*, unsigned>, Known> known_;
};

}  // namespace hostline
