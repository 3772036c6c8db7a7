// SPDX-License-Identifier: Apache-2.0
#include "powersim/bus.h"

#include <algorithm>
#include <string>

namespace powersim {

namespace {

// Slack for the rounding of sums of character times, far below any of them.
constexpr double kEpsilon = 1e-9;

// A character sampled at the wrong speed: the bits land elsewhere and the
// stop bit is missed. The top bit set, so never a character of this protocol.
uint8_t out_of_step(uint8_t byte) { return uint8_t(0x80 | (byte ^ 0x55)); }

}  // namespace

Bus::Bus(std::size_t ends, double char_time, bool echo) : char_time_(char_time), echo_(echo) {
    ends_.reserve(ends);
    for (std::size_t i = 0; i < ends; ++i) ends_.emplace_back(char_time);
}

void Bus::write(std::size_t from, const uint8_t* data, std::size_t count, double t) {
    End& writer = ends_[from];
    writer.counts.wrote += count;
    if (writer.in_step) {
        writer.pacer.arrive(data, count, t);
        return;
    }
    std::string garbled(reinterpret_cast<const char*>(data), count);
    for (char& c : garbled) c = char(out_of_step(uint8_t(c)));
    writer.pacer.arrive(reinterpret_cast<const uint8_t*>(garbled.data()), count, t);
    writer.counts.off_speed += count;
}

double Bus::next_due() const {
    double t = kNever;
    for (const End& e : ends_) t = std::min(t, e.pacer.next_char());
    return t;
}

void Bus::run(double now, std::vector<std::string>& heard) {
    for (;;) {
        // The character that finishes crossing first (the lower end on a tie).
        std::size_t from = 0;
        double end = kNever;
        for (std::size_t i = 0; i < ends_.size(); ++i) {
            if (ends_[i].pacer.next_char() < end - kEpsilon) {
                end = ends_[i].pacer.next_char();
                from = i;
            }
        }
        if (end > now + kEpsilon) return;
        End& writer = ends_[from];
        const uint8_t byte = writer.pacer.next_byte();
        const double start = end - char_time_;
        // Another end's character overlaps this one if it crossed during it
        // (its last one) or began before this one ended (its next one): one
        // character time can overlap no more than those two.
        uint8_t mix = byte;
        bool garbled = false;
        for (std::size_t i = 0; i < ends_.size(); ++i) {
            if (i == from) continue;
            const End& other = ends_[i];
            if (other.crossed && other.last_end > start + kEpsilon) {
                mix |= other.last_byte;
                garbled = true;
            }
            if (other.pacer.next_char() - char_time_ < end - kEpsilon) {
                mix |= other.pacer.next_byte();
                garbled = true;
            }
        }
        writer.pacer.take_received(end);
        writer.crossed = true;
        writer.last_end = end;
        writer.last_byte = byte;
        if (garbled) {
            ++writer.counts.garbled;
            if (start > garbled_until_ + kEpsilon) ++collisions_;  // touching: the same stretch
            garbled_until_ = std::max(garbled_until_, end);
            // One line: a character time the line has already carried (as a
            // garbled character) carries nothing more.
            if (start < line_until_ - kEpsilon) continue;
        }
        line_until_ = std::max(line_until_, end);
        const char out = char(garbled ? (mix | 0x80) : byte);
        for (std::size_t i = 0; i < ends_.size(); ++i) {
            if (i == from && !echo_) continue;
            End& listener = ends_[i];
            heard[i].push_back(listener.in_step ? out : char(out_of_step(uint8_t(out))));
            ++listener.counts.heard;
            if (!listener.in_step) ++listener.counts.misheard;
        }
    }
}

}  // namespace powersim
