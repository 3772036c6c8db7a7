// SPDX-License-Identifier: Apache-2.0
// Several simulated units on one line, as on an RS-485 bus: every frame on
// the line reaches every unit, and only the one it addresses answers.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "powersim/scenario.h"
#include "powersim/unit.h"
#include "protocol/yd1363.h"

namespace powersim {

class Line {
public:
    // One unit per scenario; their addresses must differ (parse_line_scenario
    // checks it).
    explicit Line(LineScenario scenario);

    // Bytes received at scenario time `now`; returns what the units send, in
    // the order of the commands. Frames that fail their checks and commands
    // for an address no unit has get no reply.
    Output handle(const uint8_t* data, std::size_t count, double now);
    Output handle(const std::string& bytes, double now);

    void tick(double now);
    bool ended(double now) const { return duration_ > 0 && now >= duration_; }
    double duration() const { return duration_; }

    // The unit at `address`, or null.
    Unit* unit(uint8_t address);
    std::size_t size() const { return units_.size(); }

private:
    std::vector<std::unique_ptr<Unit>> units_;
    Unit* by_address_[256] = {};
    yd::Reassembler reassembler_;
    double duration_ = 0;
};

}  // namespace powersim
