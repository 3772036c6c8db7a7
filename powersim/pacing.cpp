// SPDX-License-Identifier: Apache-2.0
#include "powersim/pacing.h"

#include <algorithm>

namespace powersim {

namespace {

// Slack for the rounding of sums of character times, far below any of them.
constexpr double kEpsilon = 1e-9;

}  // namespace

void Pacer::arrive(const uint8_t* data, std::size_t count, double t) {
    for (std::size_t i = 0; i < count; ++i) {
        // received_ starts at minus infinity, so the first character counts from `t`. At 1 ms a
        // character, three arriving at 0 are received at 1, 2 and 3 ms, and one arriving at 10 ms
        // at 11 ms.
        received_ = std::max(received_, t) + char_time_;
        incoming_.push_back(Incoming{received_, char(data[i])});
        if (data[i] == uint8_t(yd::kEOI)) frame_ends_.push_back(received_);
    }
}

std::vector<Pacer::Piece> Pacer::take_received(double now) {
    std::vector<Piece> out;
    bool open = false;  // the last piece has not ended at an EOI
    while (!incoming_.empty() && incoming_.front().at <= now + kEpsilon) {
        const Incoming c = incoming_.front();
        incoming_.pop_front();
        if (!open) out.emplace_back();
        out.back().bytes.push_back(c.byte);
        out.back().at = c.at;
        open = c.byte != yd::kEOI;
        // frame_ends_ holds one time for each EOI still in incoming_, in the same order; without
        // this pop next_received() would report a frame already taken.
        if (!open) frame_ends_.pop_front();
    }
    return out;
}

void Pacer::send(const Output& chunks, double t) {
    const bool idle = outgoing_.empty();
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        if (chunks[i].bytes.empty()) continue;
        Chunk c;
        c.first = i == 0;
        c.at = t + chunks[i].delay;
        c.pause = chunks[i].delay;
        c.bytes = chunks[i].bytes;
        outgoing_.push_back(std::move(c));
    }
    // A chunk queued behind others gets its start in sent(), once the time the line comes free is
    // known.
    if (idle && !outgoing_.empty()) begin_front();
}

void Pacer::begin_front() {
    Chunk& c = outgoing_.front();
    // A reply's first chunk due at 20 ms on a line busy until 28 begins at 28; a later chunk with
    // a pause of 5 then begins 5 ms after the line is free.
    c.begin = c.first ? std::max(c.at, line_free_) : line_free_ + c.pause;
}

double Pacer::next_due() const {
    return outgoing_.empty() ? kNever : release(outgoing_.front().done);
}

std::string_view Pacer::due(double now) const {
    if (outgoing_.empty()) return {};
    const Chunk& c = outgoing_.front();
    std::size_t n = 0;
    while (c.done + n < c.bytes.size() && release(c.done + n) <= now + kEpsilon) ++n;
    return std::string_view(c.bytes).substr(c.done, n);
}

std::size_t Pacer::queued() const {
    std::size_t n = 0;
    for (const Chunk& c : outgoing_) n += c.bytes.size() - c.done;
    return n;
}

void Pacer::sent(std::size_t count) {
    if (outgoing_.empty()) return;
    Chunk& c = outgoing_.front();
    c.done = std::min(c.bytes.size(), c.done + count);
    if (c.done < c.bytes.size()) return;
    // Counted from the planned start and not from when the caller sent, so a late wake does not
    // push back what follows: 10 characters of 1 ms begun at 5 ms free the line at 15 ms.
    line_free_ = c.begin + double(c.bytes.size()) * char_time_;
    outgoing_.pop_front();
    if (!outgoing_.empty()) begin_front();
}

}  // namespace powersim
