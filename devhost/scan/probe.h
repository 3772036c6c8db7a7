// SPDX-License-Identifier: Apache-2.0
// The pieces of a scan that need no line: the addresses and speeds asked
// for, how long a command waits at a speed, the maker information's layout,
// and one command waiting for its reply, fed what the line brings. Pure:
// the caller gives every time (seconds on its own monotonic clock), so a
// test feeds a line without waiting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/yd1363.h"

namespace scan {

using yd::kGetAddress;
using yd::kGetMakerInfo;
using yd::kGetVersion;
using yd::kMakerInfoBytes;
// The group the scan's commands name.
constexpr uint8_t kScanGroup = 0x40;
// A frame without INFO, and the reply of maker information in the common
// layout (32 INFO bytes).
constexpr std::size_t kBareFrameChars = 18;
constexpr std::size_t kMakerReplyChars = kBareFrameChars + 2 * kMakerInfoBytes;

// Whether a frame's CID2 is a command's operation code, not a reply's
// return code (0x00 to 0x06, 0x80 to 0xEF): a master's frame.
bool is_command_code(uint8_t code);

// "1-32", "2,7,200", "1-8,200": addresses 1 to 254, ascending, each once.
// False with `error` naming the bad part.
bool parse_addresses(const std::string& text, std::vector<int>& out, std::string& error);
// "9600,19200": standard rates, in the order given, each once.
bool parse_bauds(const std::string& text, std::vector<long>& out, std::string& error);
// "1-8, 200": the addresses again in ranges, for messages.
std::string address_text(const std::vector<int>& addresses);

// Seconds a character takes at `baud`: 10 bit times (8N1).
double char_time(long baud);
// How long a command of `command_chars` waits for a reply of `reply_chars`
// to begin, from the moment it is written: both frames' line time and the
// unit's `turnaround` (seconds from the command's end to the reply's start).
double reply_wait(long baud, std::size_t command_chars, std::size_t reply_chars, double turnaround);
// The longest pause inside a reply.
double reply_gap(long baud, double turnaround);
// The most a command waits whatever the line brings: a reply begun as late
// as reply_wait allows is given its own line time and one pause more, and
// nothing after (chatter, an endless run of SOI, a frame that never ends).
double reply_limit(long baud, std::size_t command_chars, std::size_t reply_chars,
                   double turnaround);
// The longest a scan of `addresses` at `bauds` takes when no unit answers,
// whatever the line brings, and the most that each address that answers
// adds (its address and maker information, each asked twice at worst).
double scan_bound(const std::vector<long>& bauds, std::size_t addresses, double turnaround);
double unit_bound(const std::vector<long>& bauds, double turnaround);

// The maker information in the common layout: a 10-byte device name, a
// 2-byte software version, a 20-byte maker name.
struct MakerInfo {
    std::string device;
    uint8_t version[2] = {0, 0};
    std::string maker;
};
// Decodes `info` when its length is that of the layout; false otherwise
// (units differ: the caller shows what came).
bool decode_maker(const std::vector<uint8_t>& info, MakerInfo& out);

// One command on the line and what answers it. The reply is the first
// checked frame from the command's ADR (any ADR for `any_address`, as the
// address query's reply names the unit's own) with the command's CID1 that
// is not the command itself (an adapter that echoes). The command waits
// until `wait` after it was written for the reply to begin; a reply under
// way waits while its characters keep coming, up to `limit` after it was
// written.
class Exchange {
public:
    enum class State { Waiting, Replied, TimedOut };
    // `command` was written at `t`; `line_time`: its own characters' time
    // on the line; `gap`: the longest pause inside a reply; `limit` (at
    // least `wait`): when it gives up whatever comes.
    Exchange(const yd::Frame& command, double t, double line_time, double wait, double gap,
             double limit, bool any_address = false);

    // Bytes the line brought at `t`.
    State feed(const uint8_t* data, std::size_t count, double t);
    // Time passes.
    State tick(double now);
    State state() const { return state_; }
    // When tick next has something to do.
    double deadline() const;

    const yd::Frame& command() const { return command_; }
    // When a reply must have begun; when it gives up whatever comes.
    double due_time() const { return sent_ + wait_; }
    double limit_time() const { return sent_ + limit_; }
    const yd::Frame& reply() const { return reply_; }
    // From the command's end on the line to the reply's SOI, seconds.
    double latency() const { return latency_; }
    // Checked frames that were not the reply (another unit's, a late one).
    const std::vector<yd::Frame>& others() const { return others_; }
    // Characters outside frames, in refused frames and in a frame left
    // unfinished at the time-out; those of them that
    // came before the command had left the line, so before any unit could
    // answer it (a line that is not quiet); the refused frames.
    std::size_t noise() const { return noise_; }
    std::size_t early_noise() const { return early_noise_; }
    std::size_t bad_frames() const { return bad_frames_; }
    // The command came back before its reply: the adapter echoes.
    bool echoed() const { return echoed_; }

private:
    yd::Frame command_;
    void add_noise(std::size_t count, double t);

    double sent_, line_time_, wait_, gap_, limit_;
    bool any_address_;
    State state_ = State::Waiting;
    yd::Reassembler reassembler_;
    std::size_t in_frame_chars_ = 0;  // of the frame being reassembled
    double soi_ = 0, last_ = 0;       // when it began; when its last character came
    yd::Frame reply_;
    double latency_ = 0;
    std::vector<yd::Frame> others_;
    std::size_t noise_ = 0, early_noise_ = 0, bad_frames_ = 0;
    bool echoed_ = false;
};

}  // namespace scan
