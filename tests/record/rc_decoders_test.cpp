// SPDX-License-Identifier: Apache-2.0
// Rectifier replies into the rc block: analog values in both forms, and the
// switch and alarm status replies that take their module count from it.
#include <gtest/gtest.h>

#include "reply_fixtures.h"

namespace dectest {
namespace {

TEST(RcAnalog, BothFormsTwoModules) {
    struct Case {
        const char* name;
        Op op;
        Bytes reply;
        int result;
        float common, value1;
        const char* out;
    };
    const Case cases[] = {
        {"float", &MirvakProbe::parse41_41, rc_float_two(), 16, 53.5f, 41.5f,
         "parse 41_41 channel is 2\n"},
        // 14 E6 and 10 36: the remainder of the division by 100 is dropped.
        {"fixed", &MirvakProbe::parse41_42, rc_fixed_two(), 10, 53.0f, 41.0f, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Device d;
        Image want(d);
        want.f32(kRcCommon, c.common).u8(kRcChannelCount, 2);
        want.f32(mod(0) + kValue, 40.0f).u8(mod(0) + kP41_41Count, 0);
        want.f32(mod(1) + kValue, c.value1).u8(mod(1) + kP41_41Count, 0);
        EXPECT_EQ(d.run(c.op, c.reply), c.result);  // 6 + 5 + 5, or 4 + 3 + 3
        EXPECT_TRUE(Matches(want, d));  // DATAFLAG not stored, states and alarms untouched
        EXPECT_EQ(d.out, c.out);
    }
}

// k user-defined values are stepped over, 4 or 2 bytes each, and the next
// module is read from its true place.
TEST(RcAnalog, UserDefinedValuesAreSkipped) {
    struct Case {
        const char* name;
        Op op;
        Bytes reply;
        int result;
    };
    const Case cases[] = {
        {"float, k = 2", &MirvakProbe::parse41_41,
         concat({{0x00},     // 0  DATAFLAG
                 le(53.5f),  // 1  common value
                 {0x02},     // 5  m = 2
                 le(40.0f),  // 6  module 0 value
                 {0x02},     // 10 module 0 k = 2
                 le(9.0f),   // 11 user-defined value 0
                 le(9.0f),   // 15 user-defined value 1
                 le(41.5f),  // 19 module 1 value
                 {0x00}}),   // 23 module 1 k = 0
         6 + 13 + 5},
        {"fixed, k = 2", &MirvakProbe::parse41_42,
         concat({{0x00},    // 0  DATAFLAG
                 be(5350),  // 1  common value
                 {0x02},    // 3  m = 2
                 be(4000),  // 4  module 0 value
                 {0x02},    // 6  module 0 k = 2
                 be(900),   // 7  user-defined value 0
                 be(900),   // 9  user-defined value 1
                 be(4150),  // 11 module 1 value
                 {0x00}}),  // 13 module 1 k = 0
         4 + 7 + 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Device d;
        const int r = d.run(c.op, c.reply);
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(d.u8(mod(0) + kP41_41Count), 2);
        EXPECT_EQ(d.u8(mod(1) + kP41_41Count), 0);
        EXPECT_EQ(d.f32(mod(1) + kValue), c.op == &MirvakProbe::parse41_41 ? 41.5f : 41.0f);
    }
}

TEST(RcStatus, EntriesFollowTheStoredModuleCount) {
    Device d;
    d.dev.bytes()[kRcChannelCount] = 2;
    Image want(d);
    want.raw(mod(0) + kState, {0x01, 0x02, 0x03}).u8(mod(0) + kP41_43Count, 0);
    want.raw(mod(1) + kState, {0x04, 0x05, 0x06}).u8(mod(1) + kP41_43Count, 0);
    // The reply's own count byte says 5: two entries are read all the same.
    EXPECT_EQ(d.run(&MirvakProbe::parse41_43, rc_switch_two()), 10);
    EXPECT_TRUE(Matches(want, d));

    want.u8(mod(0) + kModAlarm, 0x07).u8(mod(0) + kP41_44Count, 0);
    want.u8(mod(1) + kModAlarm, 0x08).u8(mod(1) + kP41_44Count, 0);
    EXPECT_EQ(d.run(&MirvakProbe::parse41_44, rc_alarm_two()), 6);
    EXPECT_TRUE(Matches(want, d));

    // Entries beyond rc.channel_count are not read: the result is smaller
    // than the length. Fewer entries than the count run out of bytes.
    EXPECT_EQ(d.run(&MirvakProbe::parse41_43, concat({rc_switch_two(), {9, 9, 9, 0}})), 10);
    EXPECT_EQ(d.run(&MirvakProbe::parse41_44, concat({rc_alarm_two(), {9, 0}})), 6);
    d.dev.bytes()[kRcChannelCount] = 3;
    EXPECT_EQ(d.run(&MirvakProbe::parse41_43, rc_switch_two()), -1);
    EXPECT_EQ(d.run(&MirvakProbe::parse41_44, rc_alarm_two()), -1);
}

TEST(RcStatus, UserDefinedBytesAreSkipped) {
    Device d;
    d.dev.bytes()[kRcChannelCount] = 2;
    const Bytes sw = {
        0x00,              // 0  DATAFLAG
        0x02,              // 1  module count (not read)
        0x01, 0x02, 0x03,  // 2  module 0 switch states
        0x02,              // 5  module 0 u = 2
        0xA1, 0xA2,        // 6  user-defined bytes (skipped)
        0x04, 0x05, 0x06,  // 8  module 1 switch states
        0x00,              // 11 module 1 u = 0
    };
    const Bytes al = {
        0x00,  // 0 DATAFLAG
        0x02,  // 1 module count (not read)
        0x07,  // 2 module 0 alarm byte
        0x01,  // 3 module 0 u = 1
        0xA1,  // 4 user-defined byte (skipped)
        0x08,  // 5 module 1 alarm byte
        0x00,  // 6 module 1 u = 0
    };
    EXPECT_EQ(d.run(&MirvakProbe::parse41_43, sw), 12);
    EXPECT_EQ(d.run(&MirvakProbe::parse41_44, al), 7);
    EXPECT_EQ(d.u8(mod(0) + kP41_43Count), 2);
    EXPECT_EQ(d.u8(mod(1) + kState), 0x04);
    EXPECT_EQ(d.u8(mod(0) + kP41_44Count), 1);
    EXPECT_EQ(d.u8(mod(1) + kModAlarm), 0x08);
}

// m = 0: no module is touched, and the status replies read no entries.
TEST(RcAnalog, NoModules) {
    Device d;
    Image want(d);
    want.f32(kRcCommon, 53.0f).u8(kRcChannelCount, 0);
    EXPECT_EQ(d.run(&MirvakProbe::parse41_42, {0x00, 0x14, 0xE6, 0x00}), 4);
    EXPECT_TRUE(Matches(want, d));
    EXPECT_EQ(d.run(&MirvakProbe::parse41_43, {0x00, 0x02, 0x01, 0x02, 0x03, 0x00}), 2);
    EXPECT_EQ(d.run(&MirvakProbe::parse41_44, {0x00, 0x02, 0x07, 0x00}), 2);
    EXPECT_TRUE(Matches(want, d));
}

// 41 modules against a record of 40: the count is kept as received, the
// 41st module is stepped over in all three replies, nothing is written past
// rc.rcChannel[39] and the results are the true byte counts.
TEST(RcAnalog, MoreModulesThanTheRecordHolds) {
    const int m = 41;
    Bytes analog = {0x00, 0x14, 0xE6, uint8_t(m)};  // DATAFLAG, common 53.0, m = 41
    Bytes sw = {0x00, uint8_t(m)};                  // DATAFLAG, count
    Bytes al = {0x00, uint8_t(m)};                  // DATAFLAG, count
    for (int i = 0; i < m; ++i) {
        analog = concat({analog, be(100 * (i + 1)), {0x00}});  // value i + 1, k = 0
        sw = concat({sw, {uint8_t(i), uint8_t(i + 1), uint8_t(i + 2), 0x00}});  // states, u = 0
        al = concat({al, {uint8_t(0x80 | i), 0x00}});                           // alarm, u = 0
    }
    Device d;
    Image want(d);
    want.f32(kRcCommon, 53.0f).u8(kRcChannelCount, m);
    for (int i = 0; i < 40; ++i) {
        want.f32(mod(i) + kValue, float(i + 1)).u8(mod(i) + kP41_41Count, 0);
        want.raw(mod(i) + kState, {uint8_t(i), uint8_t(i + 1), uint8_t(i + 2)});
        want.u8(mod(i) + kP41_43Count, 0).u8(mod(i) + kModAlarm, uint8_t(0x80 | i));
        want.u8(mod(i) + kP41_44Count, 0);
    }
    EXPECT_EQ(d.run(&MirvakProbe::parse41_42, analog), 4 + 3 * m);
    EXPECT_EQ(d.run(&MirvakProbe::parse41_43, sw), 2 + 4 * m);
    EXPECT_EQ(d.run(&MirvakProbe::parse41_44, al), 2 + 2 * m);
    EXPECT_TRUE(Matches(want, d));  // the reserved bytes at 530 and the DC block as they were
}

}  // namespace
}  // namespace dectest
