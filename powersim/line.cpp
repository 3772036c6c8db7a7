// SPDX-License-Identifier: Apache-2.0
#include "powersim/line.h"

namespace powersim {

Line::Line(LineScenario scenario) : duration_(scenario.duration) {
    for (Scenario& s : scenario.units) {
        units_.push_back(std::make_unique<Unit>(std::move(s)));
        Unit* u = units_.back().get();
        // The first unit to claim an address keeps it: a later one with the same address is still
        // owned and ticked through units_, but no frame and no unit() call reaches it. The raw
        // pointers stay good as units_ grows, because only the unique_ptrs move.
        if (by_address_[u->address()] == nullptr) by_address_[u->address()] = u;
    }
}

Output Line::handle(const uint8_t* data, std::size_t count, double now) {
    Output out;
    // One reassembler serves the whole line, so the bytes are split into frames once for all
    // units.
    for (const yd::Event& ev : reassembler_.feed(data, count)) {
        // A frame that fails its checks names no address a unit can trust.
        if (!ev.ok) continue;
        Unit* u = by_address_[ev.frame.adr];
        if (u == nullptr) continue;
        Output one = u->command(ev.frame, now);
        out.insert(out.end(), one.begin(), one.end());
    }
    return out;
}

Output Line::handle(const std::string& bytes, double now) {
    return handle(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), now);
}

void Line::tick(double now) {
    for (auto& u : units_) u->tick(now);
}

Unit* Line::unit(uint8_t address) { return by_address_[address]; }

}  // namespace powersim
