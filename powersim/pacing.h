// SPDX-License-Identifier: Apache-2.0
// The line's timing as powersim plays it on a pseudo-terminal, where a
// host's write arrives all at once: when the characters the host wrote have
// been received, and when each character of a reply may go out. Pure: the
// caller gives every time (seconds on its own monotonic clock), so a test
// checks the schedule without waiting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "powersim/unit.h"

namespace powersim {

constexpr double kNever = std::numeric_limits<double>::infinity();

// Seconds a character takes on the line: 10 bit times at 8N1.
inline double char_time(unsigned baud) { return baud > 0 ? 10.0 / double(baud) : 0.0; }

class Pacer {
public:
    // `char_time` 0: no pacing; what arrives is received at once and a
    // reply goes out whole at its time.
    explicit Pacer(double char_time) : char_time_(char_time) {}

    // Characters that arrived at `t`. Each is received one character time
    // after the one before it, or after it arrived when the line was idle.
    void arrive(const uint8_t* data, std::size_t count, double t);
    // Characters arrived and not yet received; the caller stops reading
    // while the line is this far behind, as a host's write would wait.
    std::size_t backlog() const { return incoming_.size(); }
    // When the next frame end (EOI) will have been received; kNever if none
    // has arrived.
    double next_received() const { return frame_ends_.empty() ? kNever : frame_ends_.front(); }
    // When the next arrived character will have been received, and that
    // character; kNever (and 0) when none waits.
    double next_char() const { return incoming_.empty() ? kNever : incoming_.front().at; }
    uint8_t next_byte() const { return incoming_.empty() ? 0 : uint8_t(incoming_.front().byte); }

    // Received characters in pieces that each end at an EOI, or at the last
    // character received by then; `at` is when its last one was received.
    struct Piece {
        double at = 0;
        std::string bytes;
    };
    std::vector<Piece> take_received(double now);

    // Queues a reply's chunks for a command received at `t`: the first goes
    // its delay after `t`, each later one its delay after the one before it
    // has left the line; a reply still going out is finished first.
    void send(const Output& chunks, double t);
    // When the next character is due to go out; kNever when none waits.
    double next_due() const;
    // The characters due by `now`: each goes at the end of its own
    // character time, and those whose time has passed go together
    // (catching up after a late wake). Valid until the next send or sent.
    std::string_view due(double now) const;
    // The first `count` of them went out.
    void sent(std::size_t count);
    bool sending() const { return !outgoing_.empty(); }
    // Reply characters queued and not yet sent.
    std::size_t queued() const;

private:
    struct Chunk {
        bool first = false;  // of its reply: `at` is its earliest start
        double at = 0;
        double pause = 0;  // a later chunk: after the previous one has gone
        std::string bytes;
        std::size_t done = 0;
        double begin = 0;  // when its first character began on the line
    };
    // The front chunk begins when the line is free and its pause is over.
    void begin_front();
    // When character `i` of the front chunk has left the line.
    double release(std::size_t i) const {
        return outgoing_.front().begin + double(i + 1) * char_time_;
    }

    double char_time_;
    struct Incoming {
        double at;  // received
        char byte;
    };
    std::deque<Incoming> incoming_;
    std::deque<double> frame_ends_;
    double received_ = -kNever;  // when the last arrived character is received
    std::deque<Chunk> outgoing_;
    double line_free_ = -kNever;  // when the last scheduled character has gone
};

}  // namespace powersim
