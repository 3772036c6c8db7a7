// SPDX-License-Identifier: Apache-2.0
// powersim's scenario parser from arbitrary text, and the unit a scenario
// builds answering a plug-in's rounds over its scripted time.
//
// Checked: the parser never throws and refuses with a one-line message;
// every chunk the unit sends comes after a finite, non-negative pause; a
// unit without faults answers each command with one good frame from its
// address and version for the command's group; its clock and values can be
// read at every time of the scenario.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/harness.h"
#include "powersim/scenario.h"
#include "powersim/unit.h"
#include "protocol/yd1363.h"

namespace {

struct Command {
    uint8_t cid1, cid2;
    std::vector<uint8_t> info;
};

// What a mirvak_419 sends in a round, in both analog forms, and its controls.
const std::vector<Command>& commands() {
    static const std::vector<Command> all = {
        {0x40, 0x42, {0x01}},
        {0x40, 0x41, {0x01}},
        {0x40, 0x43, {0x01}},
        {0x40, 0x44, {0x01}},
        {0x41, 0x42, {}},
        {0x41, 0x41, {}},
        {0x41, 0x43, {}},
        {0x41, 0x44, {}},
        {0x42, 0x42, {}},
        {0x42, 0x41, {}},
        {0x42, 0x44, {}},
        {0x42, 0x4D, {}},
        {0x41, 0x45, {0xE5, 0x01}},
        {0x41, 0x45, {0x10, 0x02}},
        {0x42, 0x48, {0xDC, 0x00, 0x00, 0x56, 0x42}},
        {0x41, 0x4E, {0x07, 0xE8, 0x05, 0x01, 0x08, 0x00, 0x00}},
    };
    return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    powersim::Scenario scenario;
    std::string error;
    if (!powersim::parse_scenario(text, scenario, error)) {
        FUZZ_CHECK(!error.empty() && error.find('\n') == std::string::npos);
        return 0;
    }
    const powersim::Config config = scenario.config;
    const bool faults = !scenario.faults.empty();
    powersim::Unit unit(scenario);
    const double end = config.duration > 0 && config.duration < 90 ? config.duration : 90;
    for (double t = 0; t <= end; t += 3) {
        unit.tick(t);
        for (const Command& c : commands()) {
            const std::string wire = yd::encode(config.version, config.address, c.cid1, c.cid2,
                                                c.info.data(), c.info.size());
            const powersim::Output out = unit.handle(wire, t);
            std::string all;
            for (const powersim::Chunk& chunk : out) {
                FUZZ_CHECK(std::isfinite(chunk.delay) && chunk.delay >= 0);
                all += chunk.bytes;
            }
            if (faults) continue;
            yd::Reassembler back;
            const auto events = back.feed(reinterpret_cast<const uint8_t*>(all.data()), all.size());
            FUZZ_CHECK(events.size() == 1 && events[0].ok);
            const yd::Frame& f = events[0].frame;
            FUZZ_CHECK(f.adr == config.address && f.ver == config.version && f.cid1 == c.cid1);
        }
        const std::tm tm = unit.clock(t);
        FUZZ_CHECK(tm.tm_mon >= 0 && tm.tm_mon < 12 && tm.tm_mday >= 1 && tm.tm_mday <= 31);
        unit.values(t);
    }
    return 0;
}
