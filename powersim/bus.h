// SPDX-License-Identifier: Apache-2.0
// A two-wire RS-485 bus between several ends, as ptybus plays it: every
// character an end writes crosses the bus in its own character time and
// reaches every other end (and the writer too when the bus echoes); two ends
// talking at once garble each other, and the line carries one character at
// a time however many talk. An end set to another speed than the
// bus's is out of step, as a UART at the wrong speed is: what it writes
// reaches everyone garbled, and it hears every character garbled. Pure: the caller gives every time
// (seconds on its own monotonic clock), so a test checks it without waiting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "powersim/pacing.h"

namespace powersim {

class Bus {
public:
    // `char_time` must be above 0 (10 bit times at the bus's baud).
    Bus(std::size_t ends, double char_time, bool echo);

    // Characters end `from` wrote at `t`: each takes the bus one character
    // time after the one before it, or from `t` when the end was quiet.
    void write(std::size_t from, const uint8_t* data, std::size_t count, double t);
    // Whether `end` is set to the bus's speed (every end is at first). The
    // characters it writes while out of step stay garbled; what it hears is
    // garbled while it is out of step when they cross.
    void set_in_step(std::size_t end, bool in_step) { ends_[end].in_step = in_step; }
    bool in_step(std::size_t end) const { return ends_[end].in_step; }
    // Characters of `end` written and not yet across; the caller stops
    // reading an end while it is this far behind, as its writes would wait.
    std::size_t backlog(std::size_t end) const { return ends_[end].pacer.backlog(); }

    // When the next character will have crossed the bus; kNever if none.
    double next_due() const;
    // The characters that have crossed by `now`, appended to what each end
    // hears (`heard` has one entry per end). A character that overlapped in
    // time a character of another end reads, for everyone, as the OR of all
    // of them with the top bit set: never a character of this protocol. The
    // bus is one line: overlapping characters reach the ends as one garbled
    // character a character time, so it carries at most its baud in all.
    void run(double now, std::vector<std::string>& heard);

    struct Counts {
        uint64_t wrote = 0;      // characters the end wrote
        uint64_t heard = 0;      // characters delivered to it
        uint64_t garbled = 0;    // of those it wrote, spoilt by another end's
        uint64_t dropped = 0;    // not delivered: nobody read the end and it was full
        uint64_t off_speed = 0;  // of those it wrote, sent out of step (garbled)
        uint64_t misheard = 0;   // of those delivered, heard out of step (garbled)
    };
    const Counts& counts(std::size_t end) const { return ends_[end].counts; }
    // A character meant for `end` could not be delivered.
    void dropped(std::size_t end, std::size_t count) { ends_[end].counts.dropped += count; }
    // Times two or more ends began talking over each other (one for each
    // stretch of overlapping characters).
    uint64_t collisions() const { return collisions_; }
    std::size_t size() const { return ends_.size(); }

private:
    struct End {
        explicit End(double char_time) : pacer(char_time) {}
        Pacer pacer;           // when each written character has crossed
        bool crossed = false;  // the last character that crossed:
        double last_end = 0;
        uint8_t last_byte = 0;
        bool in_step = true;
        Counts counts;
    };
    std::vector<End> ends_;
    double char_time_;
    bool echo_;
    uint64_t collisions_ = 0;
    double garbled_until_ = -kNever;  // the end of the last garbled character
    double line_until_ = -kNever;     // the end of the last character delivered
};

}  // namespace powersim
