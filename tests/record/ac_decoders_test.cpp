// SPDX-License-Identifier: Apache-2.0
// AC distribution replies into the ac block: analog values in both forms,
// switch status and alarm status.
#include <gtest/gtest.h>

#include "reply_fixtures.h"

namespace dectest {
namespace {

// Group i of ac_float_two / ac_fixed_two as the record should hold it.
void expect_groups(Image& want, bool fixed) {
    const float g0[4] = {220.0f, fixed ? 221.0f : 221.5f, 219.0f, 50.0f};
    const float g1[4] = {230.0f, 231.0f, fixed ? 229.0f : 229.5f, fixed ? 50.0f : 50.1f};
    const int phase[4] = {kA, kB, kC, kF};
    for (int j = 0; j < 4; ++j) {
        want.f32(ch(0) + phase[j], g0[j]);
        want.f32(ch(1) + phase[j], g1[j]);
    }
    want.u8(ch(0) + kP40_41Count, 0).u8(ch(1) + kP40_41Count, 0);
}

TEST(AcAnalog, BothFormsTwoGroups) {
    struct Case {
        const char* name;
        Op op;
        Bytes reply;
        int result;
        bool fixed;
        float common[3];
        const char* out;
    };
    const Case cases[] = {
        {"float",
         &MirvakProbe::parse40_41,
         ac_float_two(),
         47,
         false,
         {380.0f, 1.5f, 2.5f},
         "parse40_41 channel_count is 2\n"
         "a 0 0 5c 43\n"
         "parse40_41 acChannel.a is 220\n"
         "a 0 0 66 43\n"
         "parse40_41 acChannel.a is 230\n"},
        {"fixed", &MirvakProbe::parse40_42, ac_fixed_two(), 25, true, {380.0f, 1.0f, 0.0f}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Device d;
        Image want(d);
        want.u8(kAcChannelCount, 2);
        expect_groups(want, c.fixed);
        for (int j = 0; j < 3; ++j) want.f32(kAcCommon + 4 * j, c.common[j]);
        EXPECT_EQ(d.run(c.op, c.reply), c.result);  // 1 + 17 + 17 + 12, or 1 + 9 + 9 + 6
        EXPECT_TRUE(Matches(want, d));  // alarm bytes, reserved bytes and the rc block untouched
        EXPECT_EQ(d.out, c.out);
    }
}

// A group's user-defined values are skipped; the next group is read from
// its true place.
TEST(AcAnalog, UserDefinedValuesAreSkipped) {
    struct Case {
        const char* name;
        Op op;
        Bytes reply;
        int k, result;
        float next_a;
    };
    const Case cases[] = {
        {"float, k = 3", &MirvakProbe::parse40_41,
         concat({{0x02},      // 0  n = 2
                 le(1.0f),    // 1  group 0 phase A
                 le(2.0f),    // 5  group 0 phase B
                 le(3.0f),    // 9  group 0 phase C
                 le(50.0f),   // 13 group 0 frequency
                 {0x03},      // 17 group 0 k = 3
                 le(7.0f),    // 18 user-defined value 0
                 le(8.0f),    // 22 user-defined value 1
                 le(9.0f),    // 26 user-defined value 2
                 le(230.0f),  // 30 group 1 phase A
                 le(0.0f),    // 34 group 1 phase B
                 le(0.0f),    // 38 group 1 phase C
                 le(0.0f),    // 42 group 1 frequency
                 {0x00},      // 46 group 1 k = 0
                 le(1.0f),    // 47 common value 0
                 le(1.0f),    // 51 common value 1
                 le(1.0f)}),  // 55 common value 2
         3, 1 + 17 + 12 + 17 + 12, 230.0f},
        {"fixed, k = 2", &MirvakProbe::parse40_42,
         concat({{0x02},     // 0  n = 2
                 be(100),    // 1  group 0 phase A
                 be(200),    // 3  group 0 phase B
                 be(300),    // 5  group 0 phase C
                 be(5000),   // 7  group 0 frequency
                 {0x02},     // 9  group 0 k = 2
                 be(700),    // 10 user-defined value 0
                 be(800),    // 12 user-defined value 1
                 be(23000),  // 14 group 1 phase A, 230.0
                 be(0),      // 16 group 1 phase B
                 be(0),      // 18 group 1 phase C
                 be(0),      // 20 group 1 frequency
                 {0x00},     // 22 group 1 k = 0
                 be(100),    // 23 common value 0
                 be(100),    // 25 common value 1
                 be(100)}),  // 27 common value 2
         2, 1 + 9 + 4 + 9 + 6, 230.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Device d;
        const int r = d.run(c.op, c.reply);
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(d.u8(ch(0) + kP40_41Count), c.k);
        EXPECT_EQ(d.f32(ch(1) + kA), c.next_a);
        EXPECT_EQ(d.f32(kAcCommon + 8), 1.0f);
        EXPECT_NE(d.out.find("acChannel.p40_41_count " + std::to_string(c.k) + "\n"),
                  std::string::npos)
            << d.out;
    }
}

// n = 0: no group is touched and the common values follow the count.
TEST(AcAnalog, NoGroups) {
    struct Case {
        Op op;
        Bytes reply;
        int result;
        float common[3];
    };
    const Case cases[] = {
        {&MirvakProbe::parse40_41,
         concat({{0x00}, le(380.0f), le(1.5f), le(2.5f)}),
         13,
         {380.0f, 1.5f, 2.5f}},
        {&MirvakProbe::parse40_42,
         concat({{0x00}, be(38000), be(150), be(250)}),
         7,
         {380.0f, 1.0f, 2.0f}},
    };
    for (const Case& c : cases) {
        Device d;
        Image want(d);
        want.u8(kAcChannelCount, 0);
        for (int j = 0; j < 3; ++j) want.f32(kAcCommon + 4 * j, c.common[j]);
        const int r = d.run(c.op, c.reply);
        EXPECT_EQ(r, c.result);
        EXPECT_TRUE(Matches(want, d));
    }
}

// Three groups against a record of two: the count is kept as received, the
// third group is stepped over (its user-defined values too), and the common
// values come from their true place.
TEST(AcAnalog, MoreGroupsThanTheRecordHolds) {
    struct Case {
        const char* name;
        Op op;
        Bytes reply;
        int result;
    };
    const Case cases[] = {
        {"float", &MirvakProbe::parse40_41,
         concat({{0x03},                                         // 0  n = 3
                 le(220.0f), le(221.0f), le(222.0f), le(50.0f),  // 1  group 0 A, B, C, f
                 {0x00},                                         // 17 group 0 k = 0
                 le(230.0f), le(231.0f), le(232.0f), le(51.0f),  // 18 group 1 A, B, C, f
                 {0x00},                                         // 34 group 1 k = 0
                 le(240.0f), le(241.0f), le(242.0f), le(52.0f),  // 35 group 2 (no room)
                 {0x01},                                         // 51 group 2 k = 1
                 le(9.0f),                                       // 52 its user-defined value
                 le(380.0f), le(1.5f),   le(2.5f)}),             // 56 common values 0..2
         1 + 17 + 17 + 21 + 12},
        {"fixed", &MirvakProbe::parse40_42,
         concat({{0x03},                                     // 0  n = 3
                 be(22000), be(22100), be(22200), be(5000),  // 1  group 0 A, B, C, f
                 {0x00},                                     // 9  group 0 k = 0
                 be(23000), be(23100), be(23200), be(5100),  // 10 group 1 A, B, C, f
                 {0x00},                                     // 18 group 1 k = 0
                 be(24000), be(24100), be(24200), be(5200),  // 19 group 2 (no room)
                 {0x01},                                     // 27 group 2 k = 1
                 be(900),                                    // 28 its user-defined value
                 be(38000), be(150),   be(250)}),            // 30 common values 0..2
         1 + 9 + 9 + 11 + 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Device d;
        Image want(d);
        want.u8(kAcChannelCount, 3);
        const float g[2][4] = {{220, 221, 222, 50}, {230, 231, 232, 51}};
        for (int i = 0; i < 2; ++i) {
            for (int j = 0; j < 4; ++j) want.f32(ch(i) + 4 * j, g[i][j]);
            want.u8(ch(i) + kP40_41Count, 0);
        }
        const bool fixed = c.op == &MirvakProbe::parse40_42;
        want.f32(kAcCommon, 380.0f).f32(kAcCommon + 4, fixed ? 1.0f : 1.5f);
        want.f32(kAcCommon + 8, fixed ? 2.0f : 2.5f);
        const int r = d.run(c.op, c.reply);
        EXPECT_EQ(r, c.result);
        EXPECT_TRUE(Matches(want, d));  // nothing past ac.acChannel[1]
    }
}

// A reply cut inside group 1: the count and group 0 stay stored, the rest
// keeps its earlier content.
TEST(AcAnalog, CutShortKeepsWhatWasStored) {
    Device d;
    Image want(d);
    want.u8(kAcChannelCount, 2);
    want.f32(ch(0) + kA, 220.0f).f32(ch(0) + kB, 221.5f).f32(ch(0) + kC, 219.0f);
    want.f32(ch(0) + kF, 50.0f).u8(ch(0) + kP40_41Count, 0);
    want.f32(ch(1) + kA, 230.0f);
    const int r = d.run(&MirvakProbe::parse40_41, ac_float_two(), 24);
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(Matches(want, d));
}

TEST(AcSwitch, Counts) {
    struct Case {
        const char* name;
        Bytes reply;
        int result;
        int stored;  // switch states taken into ac.airlock
        uint8_t u;
    };
    const Bytes eight = {0x08, 1, 2, 3, 4, 5, 6, 7, 8, 0x00};  // s = 8, states, u = 0
    const Bytes nine = {0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x00};
    const Case cases[] = {
        {"s = 3", ac_switch_three(), 5, 3, 0},
        {"s = 8 is accepted", eight, 10, 8, 0},
        {"s = 9 is refused before any state", nine, -1, 0, kFill},
        // A reply that ends inside the states stores none of them (the slots
        // keep the last round's content, not a mix of the two).
        {"s = 3, cut after two states", {0x03, 0xAA, 0xBB}, -1, 0, kFill},
        {"s = 8, cut after seven states", {0x08, 1, 2, 3, 4, 5, 6, 7}, -1, 0, kFill},
        {"s = 0, u = 2 skipped", {0x00, 0x02, 0xA1, 0xA2}, 4, 0, 2},
        {"s = 0, u = 0", {0x00, 0x00}, 2, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Device d;
        Image want(d);
        want.u8(kAirlockCount, c.reply[0]).u8(kP40_43Count, c.u);
        for (int i = 0; i < c.stored; ++i) want.u8(kAirlock + i, c.reply[1 + i]);
        EXPECT_EQ(d.run(&MirvakProbe::parse40_43, c.reply), c.result);
        EXPECT_TRUE(Matches(want, d));  // slots from s on keep their content
    }
}

TEST(AcAlarm, ReadsTwoGroupsWhateverTheCountSays) {
    Device d;
    Image want(d);
    want.raw(ch(0) + kChAlarm, {0x10, 0x11, 0x12, 0x13}).u8(ch(0) + kP40_44Count, 0);
    want.raw(ch(1) + kChAlarm, {0x20, 0x21, 0x22, 0x23}).u8(ch(1) + kP40_44Count, 1);
    want.raw(kCommonAlarm, {0x30, 0x31, 0x32});
    const int r = d.run(&MirvakProbe::parse40_44, ac_alarm_two());
    EXPECT_EQ(r, 19);               // 1 + (6 + 2 + 0) + (6 + 0 + 1) + 3
    EXPECT_TRUE(Matches(want, d));  // the channel count is not stored
    EXPECT_EQ(d.out, "channel is 1\n");
}

}  // namespace
}  // namespace dectest
