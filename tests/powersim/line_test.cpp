// SPDX-License-Identifier: Apache-2.0
// Several units on one line: each answers only the frames addressed to it,
// with its own values and its own faults; the scenario file that lists them.
#include "powersim/line.h"

#include <gtest/gtest.h>

#include "sim_fixture.h"

namespace {

using simtest::Bytes;

powersim::LineScenario line_scenario(const std::string& json) {
    powersim::LineScenario s;
    std::string error;
    EXPECT_TRUE(powersim::parse_line_scenario(json, s, error)) << error;
    return s;
}

std::string command(uint8_t adr, uint8_t cid1 = 0x41, uint8_t cid2 = 0x42) {
    const Bytes info = cid1 == 0x40 ? Bytes{0x01} : Bytes{};
    return yd::encode(0x20, adr, cid1, cid2, info.data(), info.size());
}

// The good frames the line sends back for `bytes`.
std::vector<yd::Frame> replies(powersim::Line& line, const std::string& bytes, double now = 1) {
    std::vector<yd::Frame> out;
    for (const yd::Event& ev : simtest::reassemble(simtest::joined(line.handle(bytes, now))))
        if (ev.ok) out.push_back(ev.frame);
    return out;
}

const char kTwoUnits[] = R"({"units": [
    {"address": 1, "rect": {"common": 53.5, "count": 2}},
    {"address": 7, "rect": {"common": 48.25, "count": 5},
     "faults": [{"kind": "silence", "command": "42"}]}]})";

TEST(Line, EachUnitAnswersItsOwnAddressWithItsOwnValues) {
    powersim::Line line(line_scenario(kTwoUnits));
    ASSERT_EQ(line.size(), 2u);
    // One write with a command for 1, one for an address nobody has, one for 7:
    // two replies, in the order of the commands.
    const std::vector<yd::Frame> got = replies(line, command(1) + command(2) + command(7));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].adr, 1);
    EXPECT_EQ(got[1].adr, 7);
    // Fixed-point rectifier analog: DATAFLAG, common value, module count, ...
    ASSERT_GE(got[0].info.size(), 4u);
    EXPECT_EQ(got[0].info[1] << 8 | got[0].info[2], 5350);
    EXPECT_EQ(got[0].info[3], 2);
    ASSERT_GE(got[1].info.size(), 4u);
    EXPECT_EQ(got[1].info[1] << 8 | got[1].info[2], 4825);
    EXPECT_EQ(got[1].info[3], 5);
    // A control reaches only its unit.
    const Bytes off{0xE5, 0x01};
    replies(line, yd::encode(0x20, 7, 0x41, 0x45, off.data(), off.size()));
    EXPECT_EQ(line.unit(7)->values(2).rect.modules[0].state[0], powersim::kModuleOff);
    EXPECT_EQ(line.unit(1)->values(2).rect.modules[0].state[0], powersim::kModuleOn);
    EXPECT_EQ(line.unit(2), nullptr);
}

TEST(Line, FaultsApplyPerUnit) {
    powersim::Line line(line_scenario(kTwoUnits));
    EXPECT_TRUE(replies(line, command(7, 0x42, 0x42)).empty());  // unit 7's DC replies are silenced
    const std::vector<yd::Frame> got = replies(line, command(1, 0x42, 0x42));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].adr, 1);
    // Unit 7 counted its silenced reply; unit 1's count is its own.
    EXPECT_EQ(line.unit(7)->replies(), 1u);
    EXPECT_EQ(line.unit(1)->replies(), 1u);
}

TEST(Line, ADamagedFrameGetsNoReplyAndTheNextOneDoes) {
    powersim::Line line(line_scenario(kTwoUnits));
    std::string bad = command(1);
    bad[bad.size() - 2] ^= 1;  // CHKSUM
    const std::vector<yd::Frame> got = replies(line, bad + command(7));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].adr, 7);
}

TEST(LineScenario, OneUnitOrAListAndTheLinesDuration) {
    {
        const powersim::LineScenario s = line_scenario(R"({"address": 4, "duration": 30})");
        EXPECT_FALSE(s.listed);
        ASSERT_EQ(s.units.size(), 1u);
        EXPECT_EQ(s.units[0].config.address, 4);
        EXPECT_EQ(s.duration, 30);
    }
    const struct {
        const char* json;
        double duration;
    } cases[] = {
        // As long as the longest unit; forever when one runs forever; the
        // line's own duration above all.
        {R"({"units": [{"address": 1, "duration": 20}, {"address": 2, "duration": 50}]})", 50},
        {R"({"units": [{"address": 1, "duration": 20}, {"address": 2}]})", 0},
        {R"({"units": [{"address": 1}, {"address": 2}], "duration": 15})", 15},
    };
    for (const auto& c : cases) {
        const powersim::LineScenario s = line_scenario(c.json);
        EXPECT_TRUE(s.listed);
        EXPECT_EQ(s.units.size(), 2u);
        EXPECT_EQ(s.duration, c.duration) << c.json;
    }
}

}  // namespace
