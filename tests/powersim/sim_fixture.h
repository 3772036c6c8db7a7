// SPDX-License-Identifier: Apache-2.0
// Talking to a simulated unit in a test: commands go in as wire frames, and
// what comes back is reassembled as the host would.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "powersim/scenario.h"
#include "powersim/unit.h"
#include "protocol/yd1363.h"

namespace simtest {

using Bytes = std::vector<uint8_t>;

inline powersim::Scenario scenario(const std::string& json) {
    powersim::Scenario s;
    std::string error;
    EXPECT_TRUE(powersim::parse_scenario(json, s, error)) << error;
    return s;
}

// The whole output of a call, joined.
inline std::string joined(const powersim::Output& out) {
    std::string all;
    for (const powersim::Chunk& c : out) all += c.bytes;
    return all;
}

inline std::vector<yd::Event> reassemble(const std::string& wire) {
    yd::Reassembler r;
    return r.feed(reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
}

struct Answer {
    bool got = false;  // exactly one good frame came back
    yd::Frame frame;
    std::string wire;
};

inline powersim::Output send(powersim::Unit& unit, uint8_t cid1, uint8_t cid2, const Bytes& info,
                             double now, uint8_t ver = 0x20, uint8_t adr = 1) {
    return unit.handle(yd::encode(ver, adr, cid1, cid2, info.data(), info.size()), now);
}

inline Answer ask(powersim::Unit& unit, uint8_t cid1, uint8_t cid2, const Bytes& info = {},
                  double now = 0, uint8_t ver = 0x20, uint8_t adr = 1) {
    Answer a;
    a.wire = joined(send(unit, cid1, cid2, info, now, ver, adr));
    const std::vector<yd::Event> events = reassemble(a.wire);
    if (events.size() == 1 && events[0].ok) {
        a.got = true;
        a.frame = events[0].frame;
    }
    return a;
}

// INFO of a good reply with RTN 0, or empty with a test failure.
inline Bytes info_of(powersim::Unit& unit, uint8_t cid1, uint8_t cid2, const Bytes& info = {},
                     double now = 0) {
    const Answer a = ask(unit, cid1, cid2, info, now);
    EXPECT_TRUE(a.got) << a.wire;
    EXPECT_EQ(a.frame.code, 0x00) << a.wire;
    return a.frame.info;
}

}  // namespace simtest
