// SPDX-License-Identifier: Apache-2.0
// DC distribution replies into dc and dc2: analog values in both forms, the
// current factor, the M, N and user-defined counts, and the alarm status.
#include <gtest/gtest.h>

#include <utility>

#include "reply_fixtures.h"

namespace dectest {
namespace {

// dc_float_full / dc_fixed_full as the group at `base` should hold them.
void expect_full_group(Image& want, int base, bool fixed) {
    want.f32(base + kOutV, 53.5f).f32(base + kOutI, 12.0f);
    want.u8(base + kMCount, 2)
        .f32(base + kMValue, 1.0f)
        .f32(base + kMValue + 4, fixed ? 3.0f : 2.0f);
    want.u8(base + kNCount, 20);
    for (int j = 0; j < 20; ++j)
        want.f32(base + kNValue + 4 * j, fixed ? float(100 * j + 50) / 100.0f : j + 0.5f);
    want.u8(base + kPCount, 0);
}

TEST(DcAnalog, BothFormsIntoEitherGroup) {
    struct Case {
        const char* name;
        Op op;
        Bytes reply;
        int base, result;
        bool fixed;
    };
    const Case cases[] = {
        {"float, dc", &MirvakProbe::parse42_41, dc_float_full(), kDc, 99, false},
        {"fixed, dc", &MirvakProbe::parse42_42, dc_fixed_full(), kDc, 51, true},
        {"float, dc2", &MirvakProbe::parse42_41_2, dc_float_full(), kDc2, 99, false},
        {"fixed, dc2", &MirvakProbe::parse42_42_2, dc_fixed_full(), kDc2, 51, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Device d;
        Image want(d);
        expect_full_group(want, c.base, c.fixed);
        const int r = d.run(c.op, c.reply);
        EXPECT_EQ(r, c.result);         // 11 + 8 + 80, or 7 + 4 + 40
        EXPECT_TRUE(Matches(want, d));  // the other group and the alarm bytes untouched
        EXPECT_EQ(d.out, "parse42_41 53.500000 12.000000\n");
    }
}

// dc_i_adjust_ scales the current of the floating-point form only, in
// single precision.
TEST(DcAnalog, CurrentFactor) {
    struct Case {
        Op op;
        int adjust;
        float out_i;
        const char* line;
    };
    const Case cases[] = {
        {&MirvakProbe::parse42_41, 1, 12.0f, "parse42_41 53.500000 12.000000\n"},
        {&MirvakProbe::parse42_41, -1, -12.0f, "parse42_41 53.500000 -12.000000\n"},
        {&MirvakProbe::parse42_41, 0, 0.0f, "parse42_41 53.500000 0.000000\n"},
        {&MirvakProbe::parse42_41, 2, 24.0f, "parse42_41 53.500000 24.000000\n"},
        {&MirvakProbe::parse42_41_2, 2, 24.0f, "parse42_41 53.500000 24.000000\n"},
        {&MirvakProbe::parse42_42, 2, 12.0f, "parse42_41 53.500000 12.000000\n"},
        {&MirvakProbe::parse42_42_2, -1, 12.0f, "parse42_41 53.500000 12.000000\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.adjust);
        Device d;
        d.dev.dc_i_adjust_ = c.adjust;
        const bool fixed = c.op == &MirvakProbe::parse42_42 || c.op == &MirvakProbe::parse42_42_2;
        const bool second =
            c.op == &MirvakProbe::parse42_41_2 || c.op == &MirvakProbe::parse42_42_2;
        d.run(c.op, fixed ? dc_fixed_full() : dc_float_full());
        EXPECT_EQ(d.bits((second ? kDc2 : kDc) + kOutI), rec::f32_bits(c.out_i));
        EXPECT_EQ(d.out, c.line);
    }
}

// A count above its capacity is stored and its values stepped over; slots
// beyond a smaller count keep their content.
TEST(DcAnalog, CountsAgainstCapacity) {
    Device d;
    d.run(&MirvakProbe::parse42_41, dc_float_full());

    // m = 3 (float): m_value unchanged, 12 bytes skipped, N read from 21.
    Image want(d);
    const Bytes m3 = concat({le(54.0f),  // 0  DC voltage
                             le(3.0f),   // 4  DC current
                             {0x03},     // 8  m = 3
                             le(7.0f),   // 9  M value 0 (skipped)
                             le(8.0f),   // 13 M value 1 (skipped)
                             le(9.0f),   // 17 M value 2 (skipped)
                             {0x01},     // 21 n = 1
                             le(0.5f),   // 22 N value 0
                             {0x00}});   // 26 p = 0
    want.f32(kDc + kOutV, 54.0f).f32(kDc + kOutI, 3.0f).u8(kDc + kMCount, 3);
    want.u8(kDc + kNCount, 1).f32(kDc + kNValue, 0.5f).u8(kDc + kPCount, 0);
    int r = d.run(&MirvakProbe::parse42_41, m3);
    EXPECT_EQ(r, 27);
    EXPECT_TRUE(Matches(want, d));  // n_value[1..19] keep the earlier reply's values

    // m = 1 after m = 2: m_value[1] keeps its value. n = 21 (fixed): 42
    // bytes skipped, n_value unchanged.
    Bytes n21 = concat({be(5350),                                // 0 DC voltage, 53.5
                        be(300),                                 // 2 DC current, 3.0
                        {0x01},                                  // 4 m = 1
                        be(400),                                 // 5 M value 0, 4.0
                        {21}});                                  // 7 n = 21
    for (int j = 0; j < 21; ++j) n21 = concat({n21, be(9999)});  // 8 + 2j: N value j (skipped)
    n21.push_back(0x00);                                         // 50 p = 0
    Image want2(d);
    want2.f32(kDc + kOutV, 53.5f).f32(kDc + kOutI, 3.0f).u8(kDc + kMCount, 1);
    want2.f32(kDc + kMValue, 4.0f).u8(kDc + kNCount, 21).u8(kDc + kPCount, 0);
    r = d.run(&MirvakProbe::parse42_42, n21);
    EXPECT_EQ(r, 51);
    EXPECT_TRUE(Matches(want2, d));
}

// p greater than 0 ends the decoding: the whole length counts as consumed,
// so a second group is handed no bytes and stores nothing.
TEST(DcAnalog, UserDefinedValuesTakeTheRest) {
    for (Op op : {&MirvakProbe::parse42_41, &MirvakProbe::parse42_42}) {
        Device d;
        Bytes reply = op == &MirvakProbe::parse42_41 ? dc_float_full() : dc_fixed_full();
        reply.back() = 0x01;  // p = 1
        reply = concat({reply, {0xAB, 0xCD, 0xEF, 0x01, 0x02, 0x03, 0x04}});
        const int r = d.run(op, reply);
        EXPECT_EQ(r, int(reply.size()));
        EXPECT_EQ(d.u8(kDc + kPCount), 1);

        Image before(d);
        const Op second = op == &MirvakProbe::parse42_41 ? &MirvakProbe::parse42_41_2
                                                         : &MirvakProbe::parse42_42_2;
        EXPECT_EQ(d.run(second, reply, 0), -1);
        EXPECT_TRUE(Matches(before, d));
    }
}

TEST(DcAlarm, CountsAreStoredAndTheirBytesSkipped) {
    const std::pair<Op, int> groups[] = {{&MirvakProbe::parse42_44, kDc},
                                         {&MirvakProbe::parse42_44_2, kDc2}};
    for (const std::pair<Op, int>& g : groups) {
        const Op op = g.first;
        const int base = g.second;
        Device d;
        Image want(d);
        want.u8(base + kDcAlarm, 0x05).u8(base + kAlertMCount, 2).u8(base + kAlertPCount, 1);
        const int r = d.run(op, dc_alarm_full());
        EXPECT_EQ(r, 6);  // 3 + a + b
        EXPECT_TRUE(Matches(want, d));
        EXPECT_EQ(d.out, "");
    }
}

}  // namespace
}  // namespace dectest
