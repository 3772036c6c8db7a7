// SPDX-License-Identifier: Apache-2.0
// Reply layouts, byte by byte, in both analog forms.
#include <gtest/gtest.h>

#include "sim_fixture.h"

namespace {

using simtest::Bytes;

// Two AC inputs (one phase without a value, the second input failed), three
// common values (one without a value), two rectifier modules (the second
// switched off, with an alarm), two DC groups.
const char kUnit[] = R"({
  "ac": {"inputs": [{"a": 220.5, "b": 221, "c": null, "f": 50},
                    {"a": 0, "b": 0, "c": 0, "f": 0, "alarm": [3, 3, 3, 0], "fuses": [1]}],
         "common": [10, null, 12.34], "switches": [0, 1, 0], "common_alarm": [0, 0, 1]},
  "rect": {"common": 53.5, "modules": [{"value": 12.5},
                                       {"value": 30, "on": false, "alarm": 1}]},
  "dc": {"groups": [{"voltage": 53.5, "current": 120.25, "m": [1, 3], "n": [10],
                     "fuses": [0, 1]},
                    {"voltage": 48, "current": 5, "m": [], "n": [], "alarm": 1}]}
})";

class Replies : public ::testing::Test {
protected:
    powersim::Unit unit{simtest::scenario(kUnit)};
};

TEST_F(Replies, AcAnalogFixedPoint) {
    const Bytes expected = {
        0x00,        // 0  DATAFLAG
        0x02,        // 1  input count
        0x56, 0x22,  // 2  input 1 phase A 220.50
        0x56, 0x54,  // 4  phase B 221.00
        0x20, 0x20,  // 6  phase C: no value, sent as spaces
        0x13, 0x88,  // 8  frequency 50.00
        0x00,        // 10 user-defined count
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 11 input 2 A, B, C, frequency 0
        0x00,        // 19 user-defined count
        0x03, 0xE8,  // 20 common value 1: 10.00
        0x20, 0x20,  // 22 common value 2: no value
        0x04, 0xD2,  // 24 common value 3: 12.34
    };
    const simtest::Answer a = simtest::ask(unit, 0x40, 0x42, {0x01});
    ASSERT_TRUE(a.got) << a.wire;
    EXPECT_EQ(a.frame.cid1, 0x40);
    EXPECT_EQ(a.frame.code, 0x00);
    EXPECT_EQ(a.frame.info, expected);
    // The missing phase goes on the line as four spaces (INFO from character 13).
    EXPECT_EQ(a.wire.substr(13 + 2 * 6, 4), "    ");
    EXPECT_EQ(a.wire.substr(13 + 2 * 22, 4), "    ");
}

TEST_F(Replies, AcAnalogFloatingPoint) {
    const Bytes expected = {
        0x00,                    // 0  DATAFLAG
        0x02,                    // 1  input count
        0x00, 0x80, 0x5C, 0x43,  // 2  phase A 220.5, least significant byte first
        0x00, 0x00, 0x5D, 0x43,  // 6  phase B 221
        0x20, 0x20, 0x20, 0x20,  // 10 phase C: no value
        0x00, 0x00, 0x48, 0x42,  // 14 frequency 50
        0x00,                    // 18 user-defined count
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 19 input 2, all 0.0
        0x00,                    // 35 user-defined count
        0x00, 0x00, 0x20, 0x41,  // 36 common value 1: 10
        0x20, 0x20, 0x20, 0x20,  // 40 common value 2: no value
        0xA4, 0x70, 0x45, 0x41,  // 44 common value 3: 12.34
    };
    EXPECT_EQ(simtest::info_of(unit, 0x40, 0x41, {0x01}), expected);
}

TEST_F(Replies, AcSwitchAndAlarmStatus) {
    EXPECT_EQ(simtest::info_of(unit, 0x40, 0x43, {0x01}),
              (Bytes{0x00,              // DATAFLAG
                     0x03,              // switch count
                     0x00, 0x01, 0x00,  // switch states
                     0x00}));           // user-defined count
    EXPECT_EQ(simtest::info_of(unit, 0x40, 0x44, {0x01}),
              (Bytes{0x00,                    // 0  DATAFLAG
                     0x02,                    // 1  input count
                     0x00, 0x00, 0x00, 0x00,  // 2  input 1: A, B, C, frequency states
                     0x00,                    // 6  fuse count
                     0x00,                    // 7  user-defined count
                     0x03, 0x03, 0x03, 0x00,  // 8  input 2 states
                     0x01, 0x01,              // 12 fuse count 1, fuse state
                     0x00,                    // 14 user-defined count
                     0x00, 0x00, 0x01}));     // 15 common alarm bytes
}

TEST_F(Replies, RectifierReplies) {
    EXPECT_EQ(simtest::info_of(unit, 0x41, 0x42),
              (Bytes{0x00,        // DATAFLAG
                     0x14, 0xE6,  // common value 53.50
                     0x02,        // module count
                     0x04, 0xE2,  // module 1: 12.50
                     0x00,        // user-defined count
                     0x00, 0x00,  // module 2 is off: no current
                     0x00}));
    EXPECT_EQ(simtest::info_of(unit, 0x41, 0x41),
              (Bytes{0x00,                    // DATAFLAG
                     0x00, 0x00, 0x56, 0x42,  // common value 53.5
                     0x02,                    // module count
                     0x00, 0x00, 0x48, 0x41,  // module 1: 12.5
                     0x00,                    // user-defined count
                     0x00, 0x00, 0x00, 0x00,  // module 2: 0 while off
                     0x00}));
    EXPECT_EQ(simtest::info_of(unit, 0x41, 0x43),
              (Bytes{0x00,                    // DATAFLAG
                     0x02,                    // module count
                     0x00, 0x00, 0x00, 0x00,  // module 1: on, limit, float charge; count
                     0x01, 0x00, 0x00, 0x00}));  // module 2: off
    EXPECT_EQ(simtest::info_of(unit, 0x41, 0x44),
              (Bytes{0x00,         // DATAFLAG
                     0x02,         // module count
                     0x00, 0x00,   // module 1: alarm byte, user-defined count
                     0x01, 0x00}));  // module 2: alarm
}

TEST_F(Replies, DcRepliesWithGroupCount) {
    EXPECT_EQ(simtest::info_of(unit, 0x42, 0x42),
              (Bytes{0x00,              // 0  DATAFLAG
                     0x02,              // 1  group count
                     0x14, 0xE6,        // 2  group 1 voltage 53.50
                     0x2E, 0xF9,        // 4  current 120.25
                     0x02,              // 6  M count
                     0x00, 0x64, 0x01, 0x2C,  // 7 M values 1.00, 3.00
                     0x01, 0x03, 0xE8,  // 11 N count, N value 10.00
                     0x00,              // 14 user-defined count
                     0x12, 0xC0,        // 15 group 2 voltage 48.00
                     0x01, 0xF4,        // 17 current 5.00
                     0x00, 0x00, 0x00}));  // 19 M count, N count, user-defined count
    EXPECT_EQ(simtest::info_of(unit, 0x42, 0x44),
              (Bytes{0x00,              // DATAFLAG
                     0x02,              // group count
                     0x00,              // group 1 alarm byte
                     0x02, 0x00, 0x01,  // fuse count, fuse states
                     0x00,              // user-defined count
                     0x01, 0x00, 0x00}));  // group 2: alarm, no fuses, count
}

TEST(RepliesWithoutGroupCount, VoltageFollowsTheDataFlag) {
    // What the host's layout detection reads: INFO[1..4] is the voltage.
    powersim::Unit unit(simtest::scenario(R"({"dc": {"count_byte": false,
        "groups": [{"voltage": 53.5, "current": -2, "m": [], "n": []}]}})"));
    EXPECT_EQ(simtest::info_of(unit, 0x42, 0x41),
              (Bytes{0x00,                    // DATAFLAG
                     0x00, 0x00, 0x56, 0x42,  // voltage 53.5
                     0x00, 0x00, 0x00, 0xC0,  // current -2 (discharge)
                     0x00, 0x00, 0x00}));     // M, N and user-defined counts
    // The fixed-point form has no sign: a negative value goes out as 0.
    EXPECT_EQ(simtest::info_of(unit, 0x42, 0x42),
              (Bytes{0x00, 0x14, 0xE6, 0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(simtest::info_of(unit, 0x42, 0x44), (Bytes{0x00, 0x00, 0x00, 0x00}));
}

TEST(FixedPoint, RoundsAndHoldsToSixteenBits) {
    EXPECT_EQ(powersim::fixed_point(53.5f), 5350);
    EXPECT_EQ(powersim::fixed_point(0.004f), 0);
    EXPECT_EQ(powersim::fixed_point(0.006f), 1);
    EXPECT_EQ(powersim::fixed_point(-1.0f), 0);
    EXPECT_EQ(powersim::fixed_point(655.35f), 65535);
    EXPECT_EQ(powersim::fixed_point(1000.0f), 65535);
}

}  // namespace
