// SPDX-License-Identifier: Apache-2.0
// The unit's behaviour over time: DATAFLAG bits, the scripted timeline,
// control commands, and the commands it refuses.
#include <gtest/gtest.h>

#include <cmath>

#include "sim_fixture.h"

namespace {

using simtest::Bytes;

// Drives a simulated power unit with encoded command frames at chosen scenario times and checks
// the decoded replies, plus the state the unit reports directly. Time is an argument of each call,
// so nothing waits on a real clock. A unit carries flags, control effects and half-received input
// from call to call, so the order of steps inside a test matters. flag_of returns the first INFO
// byte of a reply, sending the one-byte INFO that group 0x40 needs and none for other groups. It
// is a real command, so asking for a status through it also clears that status bit; 0xFF marks an
// empty reply.
uint8_t flag_of(powersim::Unit& unit, uint8_t cid1, uint8_t cid2, double now) {
    const Bytes info = simtest::info_of(unit, cid1, cid2, cid1 == 0x40 ? Bytes{0x01} : Bytes{}, now);
    return info.empty() ? 0xFF : info[0];
}

// Bit 0x10 stands for a switch change and 0x01 for an alarm change, kept apart for each group. A
// 0x43 reply clears the first and a 0x44 reply the second, but the clearing reply still carries
// the bit, so the drop shows in the next reply.
TEST(DataFlag, SetOnChangeClearedWhenTheStatusIsRead) {
    powersim::Unit unit(simtest::scenario(R"({"events": [
        {"at": 10, "set": {"ac.switches.0": 1}},
        {"at": 20, "set": {"ac.inputs.0.alarm.0": 1}},
        {"at": 30, "set": {"rect.modules.2.state.1": 1, "rect.modules.3.alarm": 1}},
        {"at": 40, "set": {"dc.groups.0.alarm": 2}}]})"));
    // Rows run in order against one unit, and each relies on what the rows before it have read.
    // The polls at t = 1 precede every event and show all three groups starting with no flag.
    const struct {
        double t;
        uint8_t cid1, cid2, flag;
    } steps[] = {
        {1, 0x40, 0x42, 0x00},  {1, 0x41, 0x42, 0x00},  {1, 0x42, 0x42, 0x00},
        // AC switch changed: analog replies show it until the switch status is read.
        {11, 0x40, 0x42, 0x10}, {11, 0x40, 0x41, 0x10}, {11, 0x40, 0x43, 0x10},
        {11, 0x40, 0x42, 0x00},
        // AC alarm changed: reading the switch status leaves the alarm bit.
        {21, 0x40, 0x42, 0x01}, {21, 0x40, 0x43, 0x01}, {21, 0x40, 0x44, 0x01},
        {21, 0x40, 0x42, 0x00},
        // Rectifier switch and alarm changed; the other groups are untouched.
        {31, 0x40, 0x42, 0x00}, {31, 0x41, 0x42, 0x11}, {31, 0x41, 0x43, 0x11},
        {31, 0x41, 0x42, 0x01}, {31, 0x41, 0x44, 0x01}, {31, 0x41, 0x42, 0x00},
        // DC alarm changed.
        {41, 0x42, 0x42, 0x01}, {41, 0x42, 0x44, 0x01}, {41, 0x42, 0x42, 0x00},
    };
    for (const auto& s : steps)
        EXPECT_EQ(flag_of(unit, s.cid1, s.cid2, s.t), s.flag)
            << "t " << s.t << " command " << std::hex << int(s.cid1) << "/" << int(s.cid2);
}

// A change counts when the unit looks at its state, so one that comes and goes between two looks
// leaves no trace.
TEST(DataFlag, ABriefChangeIsKeptWhenTheUnitIsTicked) {
    const char* json = R"({"events": [{"at": 10, "set": {"ac.inputs.1.alarm.2": 1}},
                                      {"at": 12, "set": {"ac.inputs.1.alarm.2": 0}}]})";
    // Polls at 5 and 15 both find the alarm at 0, because it is 1 only from 10 to 12.
    powersim::Unit polled_only(simtest::scenario(json));
    EXPECT_EQ(flag_of(polled_only, 0x40, 0x42, 5), 0x00);
    EXPECT_EQ(flag_of(polled_only, 0x40, 0x42, 15), 0x00);  // never seen

    powersim::Unit ticked(simtest::scenario(json));
    EXPECT_EQ(flag_of(ticked, 0x40, 0x42, 5), 0x00);
    // The look at 11 catches the alarm at 1 and sets the flag, which then stays although the value
    // is back at 0 by 15.
    ticked.tick(11);
    EXPECT_EQ(flag_of(ticked, 0x40, 0x42, 15), 0x01);
}

// The fault turns one 41/44 request into an error, so the alarm status never reaches the host and
// its flag must survive.
TEST(DataFlag, AnErrorReplyReadsNothing) {
    powersim::Unit unit(simtest::scenario(R"({
        "events": [{"at": 10, "set": {"rect.modules.0.alarm": 1}}],
        "faults": [{"kind": "rtn", "command": "41/44", "times": 1}]})"));
    EXPECT_EQ(flag_of(unit, 0x41, 0x42, 0), 0x00);
    EXPECT_EQ(flag_of(unit, 0x41, 0x42, 11), 0x01);
    EXPECT_EQ(simtest::ask(unit, 0x41, 0x44, {}, 11).frame.code, 0x06);
    // data_flag looks without clearing: the 41/44 reply below still carries the bit.
    EXPECT_EQ(unit.data_flag(0x41), 0x01);
    // The fault was good for one use, so this request succeeds, reports the flag and clears it.
    EXPECT_EQ(flag_of(unit, 0x41, 0x44, 12), 0x01);
    EXPECT_EQ(unit.data_flag(0x41), 0x00);
}

TEST(Timeline, AcFailureDcSagAndAMissingPhase) {
    // The sag at 20 is listed after the event at 40, so the result must not depend on the order of
    // the list. "over": 10 makes it a ramp from 53.5 to 46; at 25 it is halfway, 53.5 - 7.5 / 2 =
    // 49.75.
    powersim::Unit unit(simtest::scenario(R"({"events": [
        {"at": 10, "set": {"ac.inputs.*.a": 0, "ac.inputs.*.b": 0, "ac.inputs.*.c": 0}},
        {"at": 40, "set": {"ac.inputs.*.a": 220, "ac.inputs.*.b": 220, "ac.inputs.*.c": 220}},
        {"at": 20, "over": 10, "set": {"dc.groups.0.voltage": 46}},
        {"at": 50, "set": {"ac.inputs.1.b": null}}]})"));
    const struct {
        double t;
        float a0, a1, dc;
    } points[] = {
        {0, 220, 220, 53.5f},  {9.99, 220, 220, 53.5f}, {10, 0, 0, 53.5f},   {20, 0, 0, 53.5f},
        {25, 0, 0, 49.75f},    {30, 0, 0, 46},          {39.9, 0, 0, 46},    {40, 220, 220, 46},
        {5, 220, 220, 53.5f},  // time may be asked out of order
    };
    // values(t) has to depend on the time asked and not on earlier calls, which is why the last
    // row goes back from 40 to 5.
    for (const auto& p : points) {
        const powersim::Values v = unit.values(p.t);
        EXPECT_FLOAT_EQ(*v.ac.inputs[0].a, p.a0) << "t " << p.t;
        EXPECT_FLOAT_EQ(*v.ac.inputs[1].a, p.a1) << "t " << p.t;
        EXPECT_FLOAT_EQ(*v.dc[0].voltage, p.dc) << "t " << p.t;
    }
    EXPECT_TRUE(unit.values(49).ac.inputs[1].b.has_value());
    // An event holds from its exact time on, and null leaves the phase without a value, which is
    // different from 0.
    EXPECT_FALSE(unit.values(50).ac.inputs[1].b.has_value());

    // And on the line: phase A of input 1 during the failure, the sagging bus.
    Bytes ac = simtest::info_of(unit, 0x40, 0x42, {0x01}, 15);
    // DATAFLAG, the input count, 9 bytes for each of two inputs (four 2-byte values and a count of
    // extra values) and 6 common bytes make 26. Input 1 phase A is therefore at 2 and input 2
    // phase B at 2 + 9 + 2 = 13.
    ASSERT_EQ(ac.size(), 26u);
    EXPECT_EQ(ac[2], 0x00);
    EXPECT_EQ(ac[3], 0x00);
    Bytes dc = simtest::info_of(unit, 0x42, 0x42, {}, 30);
    ASSERT_GE(dc.size(), 4u);
    EXPECT_EQ(dc[2], 0x11);  // 46.00 = 0x11F8
    EXPECT_EQ(dc[3], 0xF8);
    ac = simtest::info_of(unit, 0x40, 0x42, {0x01}, 55);
    EXPECT_EQ(ac[13], 0x20);  // input 2 phase B, no value
    EXPECT_EQ(ac[14], 0x20);
}

// The end is inclusive: at exactly 30 the run is over. Without a duration it has no end.
TEST(Timeline, EndsWithTheDuration) {
    powersim::Unit endless;
    EXPECT_FALSE(endless.ended(1e6));
    powersim::Unit unit(simtest::scenario(R"({"duration": 30})"));
    EXPECT_FALSE(unit.ended(29.9));
    EXPECT_TRUE(unit.ended(30));
}

TEST(Controls, ClockIsSetAndRead) {
    powersim::Unit unit(simtest::scenario(R"({"clock": "2023-12-31 23:59:00"})"));
    // 23:59:00 plus 61 s is 00:00:01 on 1 January 2024, and tm_year counts from 1900.
    EXPECT_EQ(unit.clock(61).tm_year, 124);  // a new year a minute on

    // The year goes high byte first, 0x07E8 = 2024, then month, day, hour, minute and second. The
    // new time holds from t = 100, the moment of the command.
    const simtest::Answer set =
        simtest::ask(unit, 0x41, 0x4E, {0x07, 0xE8, 0x05, 0x01, 0x08, 0x00, 0x00}, 100);
    ASSERT_TRUE(set.got);
    EXPECT_EQ(set.frame.code, 0x00);
    EXPECT_TRUE(set.frame.info.empty());
    // SOI takes one character and VER, ADR, CID1 and the return code two each, so LENGTH starts at
    // 1 + 4 * 2 = 9.
    EXPECT_EQ(set.wire.substr(9, 4), "0000");  // LENGTH of an acknowledgement
    const std::tm tm = unit.clock(130.5);
    EXPECT_EQ(tm.tm_year + 1900, 2024);
    EXPECT_EQ(tm.tm_mon + 1, 5);
    EXPECT_EQ(tm.tm_mday, 1);
    EXPECT_EQ(tm.tm_hour, 8);
    // 30.5 s after the setting; the half second is dropped.
    EXPECT_EQ(tm.tm_sec, 30);
    EXPECT_EQ(simtest::info_of(unit, 0x41, 0x4D, {}, 101),
              (Bytes{0x07, 0xE8, 0x05, 0x01, 0x08, 0x00, 0x01}));

    // 29 February 2023 is no date; six bytes are no date and time.
    EXPECT_EQ(simtest::ask(unit, 0x41, 0x4E, {0x07, 0xE7, 0x02, 0x1D, 0, 0, 0}).frame.code, 0x06);
    // A wrong number of bytes gives 0x05, while the right number with an impossible value gives
    // 0x06.
    EXPECT_EQ(simtest::ask(unit, 0x41, 0x4E, {0x07, 0xE8, 0x05, 0x01, 0x08, 0x00}).frame.code,
              0x05);
    EXPECT_EQ(unit.clock(130.5).tm_sec, 30);  // unchanged by the refused ones
}

TEST(Controls, ParameterSetting) {
    powersim::Unit unit;
    // INFO is a parameter number and a 32-bit float, low byte first: 00 00 56 42 is 0x42560000,
    // which is 53.5.
    const struct {
        Bytes info;
        uint8_t rtn;
    } cases[] = {
        {{0xDC, 0x00, 0x00, 0x56, 0x42}, 0x00},  // 0xDC = 53.5
        {{0xDB, 0x00, 0x00, 0x40, 0xC2}, 0x00},  // 0xDB = -48
        {{0xDC, 0x00, 0x00, 0x56}, 0x05},        // four bytes
        {{0xDC, 0x00, 0x00, 0xC0, 0x7F}, 0x06},  // NaN
    };
    for (const auto& c : cases) {
        const simtest::Answer a = simtest::ask(unit, 0x42, 0x48, c.info);
        ASSERT_TRUE(a.got);
        EXPECT_EQ(a.frame.code, c.rtn);
        EXPECT_TRUE(a.frame.info.empty());
    }
    // The two refused settings of 0xDC came after the good one, so this also shows that they left
    // it alone.
    EXPECT_FLOAT_EQ(*unit.parameter(0xDC), 53.5f);
    EXPECT_FLOAT_EQ(*unit.parameter(0xDB), -48.0f);
    // A parameter that was not set has no value, rather than 0.
    EXPECT_FALSE(unit.parameter(0x80).has_value());
}

TEST(Controls, RemoteControlOfTheRectifiers) {
    powersim::Unit unit;  // four modules
    // Effects add up from row to row, and the refused rows at the end expect the state unchanged.
    // In state[0], 1 means off and 0 means on.
    const struct {
        Bytes info;
        uint8_t rtn;
        uint8_t module1_on_off, module2_on_off, charge;  // state bytes after the command
    } cases[] = {
        {{0xE5, 0x02}, 0x00, 0x00, 0x01, 0x00},  // module 2 off
        {{0xE5, 0x01}, 0x00, 0x01, 0x01, 0x00},  // module 1 off
        {{0xE6, 0x02}, 0x00, 0x01, 0x00, 0x00},  // module 2 on
        {{0x10, 0x02}, 0x00, 0x01, 0x00, 0x01},  // equalise charge
        {{0x11, 0x02}, 0x00, 0x01, 0x00, 0x02},  // battery test
        {{0x1F, 0x02}, 0x00, 0x01, 0x00, 0x00},  // float charge
        {{0xE6, 0x00}, 0x06, 0x01, 0x00, 0x00},  // modules count from 1
        {{0xE6, 0x05}, 0x06, 0x01, 0x00, 0x00},  // there are four
        {{0x99, 0x01}, 0x06, 0x01, 0x00, 0x00},  // no such command
        {{0xE6}, 0x05, 0x01, 0x00, 0x00},
    };
    // Each command gets a later time than the one before, and the state is read back at that same
    // time.
    double t = 1;
    for (const auto& c : cases) {
        const simtest::Answer a = simtest::ask(unit, 0x41, 0x45, c.info, t);
        ASSERT_TRUE(a.got);
        EXPECT_EQ(a.frame.code, c.rtn) << "command " << std::hex << int(c.info[0]);
        const powersim::Values v = unit.values(t);
        EXPECT_EQ(v.rect.modules[0].state[0], c.module1_on_off) << "after " << std::hex << int(c.info[0]);
        EXPECT_EQ(v.rect.modules[1].state[0], c.module2_on_off) << "after " << std::hex << int(c.info[0]);
        // Charge mode is read from module 4 although the commands carry 0x02: it applies beyond
        // the module named in the second byte.
        EXPECT_EQ(v.rect.modules[3].state[2], c.charge) << "after " << std::hex << int(c.info[0]);
        t += 1;
    }
    // Module 1 is off: it delivers no current and its switch change is flagged.
    const Bytes analog = simtest::info_of(unit, 0x41, 0x42, {}, t);
    // Four leading bytes, then three for each module starting with its current, so module 1 is at
    // 4 and module 2 at 7.
    ASSERT_EQ(analog.size(), 4u + 4 * 3);
    // No 41/43 was sent in this test, so the switch bit is still waiting.
    EXPECT_EQ(analog[0], 0x10);
    EXPECT_EQ(analog[4], 0x00);  // module 1: 0.00
    EXPECT_EQ(analog[5], 0x00);
    // 1250 hundredths is 0x04E2; module 2 was switched off and on again, so it delivers current.
    EXPECT_EQ(analog[7], 0x04);  // module 2: 12.50
    EXPECT_EQ(analog[8], 0xE2);
}

// Controls and events act in time order, the later one winning. The off command at 10 holds until
// the wildcard event at 50 turns every module on, which is state 0.
TEST(Controls, AScenarioEventAfterAControlOverridesIt) {
    powersim::Unit unit(simtest::scenario(
        R"({"events": [{"at": 50, "set": {"rect.modules.*.on": true}}]})"));
    simtest::ask(unit, 0x41, 0x45, {0xE5, 0x03}, 10);
    EXPECT_EQ(unit.values(20).rect.modules[2].state[0], 0x01);
    EXPECT_EQ(unit.values(50).rect.modules[2].state[0], 0x00);
}

TEST(Commands, RefusedOrAnswered) {
    powersim::Unit v20;
    powersim::Unit v21(simtest::scenario(R"({"version": "0x21"})"));
    powersim::Unit float_only(simtest::scenario(R"({"forms": "float"})"));
    powersim::Unit fixed_only(simtest::scenario(R"({"forms": "fixed"})"));
    // The codes here: 0x01 for a VER other than the unit's, 0x04 for a command it does not offer,
    // 0x05 for INFO of the wrong length. A unit limited to one form refuses the analog command of
    // the other form but still answers status commands.
    const struct {
        powersim::Unit* unit;
        uint8_t ver, cid1, cid2;
        Bytes info;
        uint8_t rtn;
    } cases[] = {
        {&v20, 0x20, 0x40, 0x42, {0x01}, 0x00},
        {&v20, 0x20, 0x40, 0x42, {}, 0x05},        // AC commands carry one byte
        {&v20, 0x20, 0x41, 0x42, {0x01}, 0x05},    // rectifier commands none
        {&v20, 0x20, 0x42, 0x42, {0x01}, 0x05},    // DC: none under 0x20
        {&v20, 0x20, 0x42, 0x43, {}, 0x04},        // DC has no switch status
        {&v20, 0x20, 0x43, 0x41, {}, 0x04},        // no such group
        {&v20, 0x20, 0x40, 0x47, {0x01}, 0x04},
        {&v20, 0x20, 0x41, 0x48, {0xDC, 0, 0, 0, 0}, 0x04},
        {&v20, 0x21, 0x40, 0x42, {0x01}, 0x01},    // another version
        {&v21, 0x21, 0x42, 0x42, {0x01}, 0x00},    // DC: one byte under 0x21
        {&v21, 0x21, 0x42, 0x44, {0x01}, 0x00},
        {&v21, 0x21, 0x42, 0x41, {}, 0x00},
        {&v21, 0x21, 0x41, 0x41, {0x01}, 0x05},
        {&v21, 0x20, 0x41, 0x41, {}, 0x01},
        {&float_only, 0x20, 0x40, 0x42, {0x01}, 0x04},
        {&float_only, 0x20, 0x40, 0x41, {0x01}, 0x00},
        {&fixed_only, 0x20, 0x41, 0x41, {}, 0x04},
        {&fixed_only, 0x20, 0x41, 0x43, {}, 0x00},
        // The common commands, in any group.
        {&v20, 0x20, 0x40, 0x4F, {}, 0x00},
        {&v21, 0x20, 0x41, 0x4F, {}, 0x00},        // the version asked answers any VER
        {&v20, 0x20, 0x60, 0x4F, {}, 0x00},
        {&v20, 0x20, 0x41, 0x4F, {0x01}, 0x05},
        {&v20, 0x20, 0x42, 0x50, {}, 0x00},
        {&v21, 0x20, 0x42, 0x50, {}, 0x01},
        {&v20, 0x20, 0x41, 0x51, {}, 0x00},
        {&v20, 0x20, 0x41, 0x51, {0x00}, 0x05},
        {&v20, 0x20, 0x41, 0x52, {}, 0x04},        // unknown operations
        {&v20, 0x20, 0x41, 0x80, {}, 0x04},
    };
    for (const auto& c : cases) {
        const simtest::Answer a = simtest::ask(*c.unit, c.cid1, c.cid2, c.info, 0, c.ver);
        ASSERT_TRUE(a.got) << a.wire;
        // The reply carries the unit's own version, not the one asked with: v21 answers a VER 0x20
        // request with 0x21. That is how a host can find out the version.
        EXPECT_EQ(a.frame.ver, c.unit->config().version);
        EXPECT_EQ(a.frame.cid1, c.cid1);
        EXPECT_EQ(a.frame.code, c.rtn)
            << std::hex << int(c.ver) << " " << int(c.cid1) << "/" << int(c.cid2);
        // One direction only, since some successful replies, such as those to 0x50, have no INFO
        // either.
        if (c.rtn != 0) {
            EXPECT_TRUE(a.frame.info.empty());
        }
    }
}

TEST(Commands, AddressAndMakerInformation) {
    powersim::Unit named(simtest::scenario(R"({"address": 7, "maker": {
        "device": "PS-48/200", "version": [2, "0x11"], "name": "Bench Power Co."}})"));
    simtest::Answer a = simtest::ask(named, 0x40, 0x50, {}, 0, 0x20, 7);
    ASSERT_TRUE(a.got);
    // The address is given by the frame header; INFO stays empty.
    EXPECT_EQ(a.frame.adr, 7);
    EXPECT_TRUE(a.frame.info.empty());
    a = simtest::ask(named, 0x40, 0x51, {}, 0, 0x20, 7);
    ASSERT_TRUE(a.got);
    const std::string info(a.frame.info.begin(), a.frame.info.end());
    // Device name padded to 10 characters, two version bytes, maker name padded to 20. The version
    // is a literal of its own because "\x11" directly followed by "Be" would be read as one longer
    // hex escape.
    EXPECT_EQ(info, std::string("PS-48/200 ") + "\x02\x11" + "Bench Power Co.     ");

    powersim::Unit plain;
    const Bytes defaults = simtest::info_of(plain, 0x41, 0x51);
    // The version bytes are added as single characters, since a string literal would end at the
    // zero byte.
    EXPECT_EQ(std::string(defaults.begin(), defaults.end()),
              std::string("powersim  ") + '\x01' + '\0' + "mirvak              ");
}

TEST(Commands, OnlyWholeGoodFramesForItsAddressAreAnswered) {
    powersim::Unit unit(simtest::scenario(R"({"address": 7})"));
    EXPECT_TRUE(simtest::send(unit, 0x41, 0x42, {}, 0, 0x20, 1).empty());  // another unit's
    std::string cmd = yd::encode(0x20, 7, 0x41, 0x42, nullptr, 0);
    std::string bad = cmd;
    // The last checksum digit, just before EOI, is swapped for another valid digit, so the frame
    // fails on its checksum and not for a bad character.
    bad[bad.size() - 2] = bad[bad.size() - 2] == '0' ? '1' : '0';  // CHKSUM spoilt
    EXPECT_TRUE(unit.handle(bad, 0).empty());
    // A command in pieces is answered once it is whole; two at once twice.
    EXPECT_TRUE(unit.handle(cmd.substr(0, 7), 0).empty());
    // The first seven characters stayed in the unit between the two calls; the rest completes the
    // frame and brings one reply.
    EXPECT_EQ(simtest::reassemble(simtest::joined(unit.handle(cmd.substr(7), 0))).size(), 1u);
    const std::vector<yd::Event> two = simtest::reassemble(simtest::joined(unit.handle(cmd + cmd, 0)));
    ASSERT_EQ(two.size(), 2u);
    EXPECT_TRUE(two[0].ok && two[1].ok);
    EXPECT_EQ(two[1].frame.adr, 7);
    // One reply for the split command and two for the pair. The frame for another address and the
    // spoilt one got silence, not an error code, and are not counted.
    EXPECT_EQ(unit.replies(), 3u);
}

}  // namespace
