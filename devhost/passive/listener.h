// SPDX-License-Identifier: Apache-2.0
// What a passive listener makes of a line that another master polls: the
// frames of both directions from one frame reassembler, each command paired
// with the addressed unit's reply or with silence, and the anomalies a field
// engineer looks for. Pure: the caller gives every time (seconds on its own
// monotonic clock), so a test feeds a line without waiting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "protocol/yd1363.h"

namespace passive {

// The names of a command, for people (a return code's: yd::rtn_meaning).
const char* group_name(uint8_t cid1);      // "AC distribution", or "" when unknown
const char* operation_name(uint8_t cid2);  // "analog, fixed point", or ""
// A frame's CID2 is a return code (0x00 to 0x06, 0x80 to 0xEF), so the frame
// is a reply: no command uses those codes.
bool is_return_code(uint8_t code);

// Why an exchange ended without a usable reply.
inline constexpr const char* kStopped = "stopped";  // the listening ended first

// One command and what answered it.
struct Exchange {
    double t = 0;  // when the command's EOI was heard
    yd::Frame command;
    bool replied = false;  // a checked reply from the addressed unit
    yd::Frame reply;
    double latency = 0;   // from the command's end to the reply's SOI, seconds
    std::string failure;  // why there was no usable reply ("" when replied):
                          // "time-out", "bad frame: ...", kStopped
    // The frames as heard (from SOI, EOI excluded), for a capture: the
    // command, the frames that came while it waited and were not its reply,
    // the frame that ended it (its reply, or one that failed its checks),
    // and what had come of a frame cut short by the time-out.
    std::string command_raw;
    std::vector<std::string> strays;
    std::string ending_raw;
    std::string cut;
};

// Something the engineer should look at. The same kind at the same address
// is said once a second at most: what came after it within that second is
// one more anomaly that counts them.
struct Anomaly {
    double t = 0;
    std::string kind;    // see the Listener
    int address = -1;    // the unit concerned, when one is
    std::string detail;  // for people
    uint64_t count = 1;  // how many it stands for (more than 1: collapsed repeats)
};

struct Heard {
    std::vector<Exchange> exchanges;
    std::vector<Anomaly> anomalies;
};

// Latencies in a fixed number of bins whatever their count: bins 1 % wide
// from 0.1 ms to 1000 s, so that a quantile is within 1 % of the true one
// (the smallest and the largest are exact).
class LatencyHistogram {
public:
    void add(double seconds);
    // The nearest rank: the value with at least q of them at or below it;
    // 0 when none.
    double quantile(double q) const;
    uint64_t count() const { return count_; }

private:
    std::vector<uint64_t> bins_;  // made at the first value
    uint64_t count_ = 0;
    double min_ = 0, max_ = 0;
};

// Per-address counts.
struct UnitStats {
    uint64_t commands = 0;
    uint64_t replies = 0;                    // with RTN 0
    std::map<std::string, uint64_t> errors;  // by anomaly kind
    LatencyHistogram latencies;              // seconds
    double latency_quantile(double q) const { return latencies.quantile(q); }
};

class Listener {
public:
    // `timeout`: seconds after a command's end without a reply's SOI after
    // which it counts as unanswered. `char_time`: seconds a character takes
    // on the line, for the utilisation.
    Listener(double timeout, double char_time) : timeout_(timeout), char_time_(char_time) {}

    // Bytes heard at `t`; what they complete goes into `out`.
    void feed(const uint8_t* data, std::size_t count, double t, Heard& out);
    // Time passes: a command whose time-out has run out is reported.
    void tick(double now, Heard& out);
    // The listening ends (a stop, the port lost): a command still waiting
    // ends as kStopped, with what had come of its reply; no anomaly, the
    // line did nothing wrong.
    void finish(double now, Heard& out);
    // When tick next has something to do; a huge value when nothing waits.
    double next_deadline() const;

    // What has come of the frame under way, from its SOI ("" when none).
    const std::string& partial() const { return raw_; }

    const std::map<int, UnitStats>& stats() const { return stats_; }
    // The share of the time since the first byte that the line carried
    // characters (0..1).
    double utilisation(double now) const;
    uint64_t bytes() const { return bytes_; }
    // Characters heard outside frames.
    uint64_t noise() const { return noise_; }

private:
    void frame(const yd::Event& ev, const std::string& raw, double soi, double t, Heard& out);
    void close_command(const std::string& failure, Heard& out);
    void anomaly(Heard& out, double t, const std::string& kind, int address,
                 const std::string& detail);
    void flush_garbage(Heard& out);
    void flush_repeats(double now, bool all, Heard& out);

    double timeout_;
    double char_time_;
    yd::Reassembler reassembler_;
    double soi_ = 0;        // when the frame being reassembled began
    std::string raw_;       // its characters as heard, from SOI (bounded)
    bool pending_ = false;  // a command waits for its reply
    Exchange current_;
    // The last command that went unanswered, to tell a late reply.
    bool missed_ = false;
    uint8_t missed_adr_ = 0, missed_cid1_ = 0;
    // Characters outside frames, not yet reported: their count, whether one
    // had its top bit set, and the first few of them.
    uint64_t garbage_ = 0;
    bool garbage_high_ = false;
    std::string garbage_shown_;
    double garbage_t_ = 0;
    // Per kind and address: when it was last said, and how many came since
    // within the second.
    struct Repeats {
        double since = 0;
        uint64_t held = 0;
        std::string detail;  // the last one held
    };
    std::map<std::pair<std::string, int>, Repeats> repeats_;
    std::map<int, UnitStats> stats_;
    uint64_t bytes_ = 0;
    uint64_t noise_ = 0;
    double first_ = -1;
};

}  // namespace passive
