// SPDX-License-Identifier: Apache-2.0
// The simulated power system: takes the bytes that arrive on its line and
// returns what it sends back. Time is the caller's: every call takes the
// scenario time in seconds, so a test moves it at will and never sleeps.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "powersim/replies.h"
#include "powersim/scenario.h"
#include "protocol/yd1363.h"

namespace powersim {

// Bytes to send after a pause: `delay` seconds after the previous chunk has
// gone out (for the first chunk of a reply: after the command came in).
struct Chunk {
    double delay = 0;
    std::string bytes;
};
using Output = std::vector<Chunk>;

// A reply before it goes on the line.
struct Reply {
    uint8_t cid1 = 0;
    uint8_t rtn = kRtnOk;
    Info info;
    // DATAFLAG bits that sending this reply clears (a status reply read).
    uint8_t clears = 0;
};

class Unit {
public:
    Unit();  // the default scenario
    explicit Unit(Scenario scenario);

    // Bytes received from the line at scenario time `now`; returns what to
    // send, in order. Commands for other addresses and frames that fail
    // their checks get no reply.
    Output handle(const uint8_t* data, std::size_t count, double now);
    Output handle(const std::string& bytes, double now);
    // A good frame addressed to this unit (a line that reassembles for
    // several units hands each its own).
    Output command(const yd::Frame& frame, double now);

    // Samples the scripted state, so that a switch or alarm change between
    // two commands still sets its DATAFLAG bit.
    void tick(double now);

    // What the unit holds at `now`: the scenario's values with the events
    // and control commands up to then.
    Values values(double now) const;
    // DATAFLAG of a group (CID1) as it stands.
    uint8_t data_flag(uint8_t cid1) const;
    std::optional<float> parameter(uint8_t selector) const;
    // The unit's clock at `now`, as date and time fields.
    std::tm clock(double now) const;
    // The scenario's duration has run out.
    bool ended(double now) const;
    // Replies sent so far (faulty and silent ones included).
    uint64_t replies() const { return replies_; }
    const Config& config() const { return scenario_.config; }
    uint8_t address() const { return scenario_.config.address; }

private:
    Reply answer(const yd::Frame& command, double now);
    Reply analog_or_status(uint8_t cid1, uint8_t cid2, const Values& v);
    Reply control(const yd::Frame& command, double now);
    // Protocol version, address and maker information.
    Reply common(const yd::Frame& command) const;
    Output send(const yd::Frame& command, Reply reply, double now);
    void sample(const Values& v);
    void record(double now, std::vector<Assignment> set);
    bool wants_info(uint8_t cid1, std::size_t size) const;

    Scenario scenario_;
    // Control commands are kept as events at the time they came, in the
    // same timeline as the scenario's own.
    std::vector<Event> timeline_;
    yd::Reassembler reassembler_;
    uint8_t flags_[3] = {0, 0, 0};
    bool sampled_ = false;
    std::vector<uint8_t> last_switches_[3];
    std::vector<uint8_t> last_alarms_[3];
    std::vector<uint64_t> fault_uses_;
    double clock_base_ = 0;  // unit clock at scenario time 0, seconds
    uint64_t replies_ = 0;
};

}  // namespace powersim
