// SPDX-License-Identifier: Apache-2.0
// powersim's command handler from arbitrary line bytes and times. The first
// byte picks one of a few units (the default, float-only, fixed-only with
// VER 0x21 and no DC count byte, one with two DC groups and 40 modules);
// then operations, each an opcode byte and its operands: a command frame
// built from the input, raw bytes, time moving on, a look at the state.
//
// Checked: nothing throws; every chunk comes after a finite, non-negative
// pause; a whole command frame to the unit gets exactly one good reply from
// its address and version for the command's group, with RTN 0x04 for a
// command the unit does not know; every reply, to raw bytes too, is a good
// frame.
#include <algorithm>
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

const char* const kUnits[] = {
    "{}",
    R"({"forms": "float", "address": 7})",
    R"({"forms": "fixed", "version": "0x21", "dc": {"count_byte": false}})",
    R"({"rect": {"count": 40, "module": {"value": 1.5, "state": [1, 2, 2], "alarm": 3}},
        "dc": {"groups": [{"voltage": 53.5, "current": 10, "m": [1, 2], "n": [1, 2, 3],
                           "fuses": [1, 0]},
                          {"voltage": null, "current": 2, "m": [], "n": []}]},
        "ac": {"inputs": [{"a": null, "fuses": [1, 2, 3]}, {"c": 0}], "switches": [1, 2, 3]},
        "events": [{"at": 5, "over": 10, "set": {"ac.inputs.*.a": 0, "dc.groups.0.voltage": 46}},
                   {"at": 20, "set": {"rect.modules.*.on": false, "ac.switches.2": 9}}]})",
};

using fuzz::Input;

// The replies in `out`: each chunk's pause checked, every frame good.
std::vector<yd::Frame> replies(const powersim::Output& out) {
    std::string all;
    for (const powersim::Chunk& c : out) {
        FUZZ_CHECK(std::isfinite(c.delay) && c.delay >= 0);
        all += c.bytes;
    }
    yd::Reassembler back;
    std::vector<yd::Frame> frames;
    for (const yd::Event& e : back.feed(reinterpret_cast<const uint8_t*>(all.data()), all.size())) {
        FUZZ_CHECK(e.ok);
        frames.push_back(e.frame);
    }
    FUZZ_CHECK(!back.in_frame());
    return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    Input in{data, size};
    powersim::Scenario scenario;
    std::string error;
    FUZZ_CHECK(powersim::parse_scenario(kUnits[in.byte() % 4], scenario, error));
    const powersim::Config config = scenario.config;
    powersim::Unit unit(scenario);
    double now = 0;
    for (int ops = 0; in.more() && ops < 256; ++ops) {
        const uint8_t op = in.byte();
        switch (op & 0x07) {
            case 0:
            case 1:
            case 2: {
                const uint8_t groups[4] = {0x40, 0x41, 0x42, in.byte()};
                const uint8_t cid1 = groups[(op >> 3) & 3];
                const uint8_t cid2 = (op & 0x20) ? in.byte() : uint8_t(0x41 + in.byte() % 14);
                const std::string info = in.text(in.byte() % 24);
                const std::string wire =
                    yd::encode(config.version, config.address, cid1, cid2,
                               reinterpret_cast<const uint8_t*>(info.data()), info.size());
                const std::vector<yd::Frame> got = replies(unit.handle(wire, now));
                FUZZ_CHECK(got.size() == 1);
                const yd::Frame& f = got[0];
                FUZZ_CHECK(f.adr == config.address && f.ver == config.version && f.cid1 == cid1);
                // Outside the three groups only the commands every unit
                // answers (protocol version, address, maker) are known.
                const bool common = cid2 == 0x4F || cid2 == 0x50 || cid2 == 0x51;
                if ((cid1 < 0x40 || cid1 > 0x42) && !common) FUZZ_CHECK(f.code == 0x04);
                break;
            }
            case 3:
            case 4:
                replies(unit.handle(in.text(in.byte()), now));
                break;
            case 5:
                now += in.byte() * 0.25;
                unit.tick(now);
                break;
            default: {
                unit.values(now);
                const std::tm tm = unit.clock(now);
                FUZZ_CHECK(tm.tm_mon >= 0 && tm.tm_mon < 12);
                for (uint8_t g = 0x40; g <= 0x42; ++g) unit.data_flag(g);
                unit.parameter(in.byte());
                FUZZ_CHECK(unit.ended(now) == false);
                break;
            }
        }
    }
    return 0;
}
