// SPDX-License-Identifier: Apache-2.0
// What every decoder shares: results against the length (every cut of a
// good reply, zero and negative lengths, trailing bytes), counts that run
// past the end, and which values the repeated-byte marker stands in for.
#include <gtest/gtest.h>

#include <climits>

#include "reply_fixtures.h"

namespace dectest {
namespace {

struct Family {
    const char* name;
    Op op;
    Bytes reply;
    int result;
    Block block;
};

std::vector<Family> families() {
    return {
        {"40_41", &MirvakProbe::parse40_41, ac_float_two(), 47, kAcBlock},
        {"40_42", &MirvakProbe::parse40_42, ac_fixed_two(), 25, kAcBlock},
        {"40_43", &MirvakProbe::parse40_43, ac_switch_three(), 5, kAcBlock},
        {"40_44", &MirvakProbe::parse40_44, ac_alarm_two(), 19, kAcBlock},
        {"41_41", &MirvakProbe::parse41_41, rc_float_two(), 16, kRcBlock},
        {"41_42", &MirvakProbe::parse41_42, rc_fixed_two(), 10, kRcBlock},
        {"41_43", &MirvakProbe::parse41_43, rc_switch_two(), 10, kRcBlock},
        {"41_44", &MirvakProbe::parse41_44, rc_alarm_two(), 6, kRcBlock},
        {"42_41", &MirvakProbe::parse42_41, dc_float_full(), 99, kDcBlock},
        {"42_42", &MirvakProbe::parse42_42, dc_fixed_full(), 51, kDcBlock},
        {"42_41_2", &MirvakProbe::parse42_41_2, dc_float_full(), 99, kDc2Block},
        {"42_42_2", &MirvakProbe::parse42_42_2, dc_fixed_full(), 51, kDc2Block},
        {"42_44", &MirvakProbe::parse42_44, dc_alarm_full(), 6, kDcBlock},
        {"42_44_2", &MirvakProbe::parse42_44_2, dc_alarm_full(), 6, kDc2Block},
    };
}

// The rectifier status replies read as many entries as the analog reply
// announced; the fixtures carry two.
void prepare(Device& d) { d.dev.bytes()[kRcChannelCount] = 2; }

TEST(DecoderContract, ResultAgainstTheLength) {
    for (const Family& f : families()) {
        SCOPED_TRACE(f.name);
        const int size = int(f.reply.size());
        ASSERT_EQ(size, f.result);
        // Every length short of the layout, zero and negative ones too:
        // -1, and nothing written outside the decoder's block.
        for (int len : {INT_MIN, -1000, -1, 0}) {
            Device d;
            prepare(d);
            const Image before(d);
            const int r = d.run(f.op, f.reply, len);
            EXPECT_EQ(r, -1) << "len " << len;
            EXPECT_TRUE(Matches(before, d)) << "len " << len;  // not even a count
        }
        for (int len = 1; len < size; ++len) {
            Device d;
            prepare(d);
            const Image before(d);
            const int r = d.run(f.op, f.reply, len);
            EXPECT_EQ(r, -1) << "len " << len;
            EXPECT_TRUE(OutsideUnchanged(before, d, f.block)) << "len " << len;
        }
        // Bytes after the layout are not taken.
        Device d;
        prepare(d);
        const Image before(d);
        const int r = d.run(f.op, concat({f.reply, {0x00, 0x01, 0x02}}));
        EXPECT_EQ(r, f.result);
        EXPECT_TRUE(OutsideUnchanged(before, d, f.block));
    }
}

// Counts that announce far more than the reply holds: -1, no read past the
// end (the buffer is exactly the reply), and the count stored as received.
TEST(DecoderContract, CountsThatRunPastTheEnd) {
    struct Case {
        const char* name;
        Op op;
        Bytes reply;
        int count_at;  // record offset of the count the reply announced
        uint8_t count;
    };
    const Case cases[] = {
        {"AC groups", &MirvakProbe::parse40_41, concat({{0xFF}, le(1.0f), le(2.0f), {0x00}}),
         kAcChannelCount, 0xFF},
        {"AC user-defined", &MirvakProbe::parse40_42,
         concat({{0x01}, be(1), be(2), be(3), be(4), {0xFF}, be(5)}), ch(0) + kP40_41Count, 0xFF},
        {"AC switch u", &MirvakProbe::parse40_43, {0x01, 0x01, 0xFF, 0x00}, kP40_43Count, 0xFF},
        {"AC alarm q", &MirvakProbe::parse40_44, {0x02, 1, 2, 3, 4, 0xFF, 0x00}, -1, 0},
        {"rectifier modules",
         &MirvakProbe::parse41_42,
         {0x00, 0x14, 0xE6, 0xFF, 0x0F, 0xA0, 0x00, 0x0F, 0xA0, 0x00},
         kRcChannelCount,
         0xFF},
        {"DC M values", &MirvakProbe::parse42_41, concat({le(1.0f), le(2.0f), {0xC8}, le(3.0f)}),
         kDc + kMCount, 0xC8},
        {"DC N values", &MirvakProbe::parse42_42_2, concat({be(1), be(2), {0x00}, {0xFF}, be(3)}),
         kDc2 + kNCount, 0xFF},
        {"DC alarm bytes",
         &MirvakProbe::parse42_44,
         {0x01, 0xFF, 0x00, 0x00},
         kDc + kAlertMCount,
         0xFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Device d;
        const int r = d.run(c.op, c.reply);
        EXPECT_EQ(r, -1);
        if (c.count_at >= 0) {
            EXPECT_EQ(d.u8(c.count_at), c.count);
        }
    }
    // rc.channel_count 255 against a status reply of ten bytes.
    Device d;
    d.dev.bytes()[kRcChannelCount] = 0xFF;
    const Image before(d);
    EXPECT_EQ(d.run(&MirvakProbe::parse41_43, rc_switch_two()), -1);
    EXPECT_EQ(d.run(&MirvakProbe::parse41_44, rc_alarm_two()), -1);
    EXPECT_TRUE(OutsideUnchanged(before, d, kRcBlock));
}

// A run of status bytes is one item: a reply that ends inside it leaves all
// of it as it was, and what came before it stays stored.
TEST(DecoderContract, StatusBytesCutShortAreNotStored) {
    struct Case {
        const char* name;
        Op op;
        Bytes reply;
        int len;
        std::vector<std::pair<int, Bytes>> stored;  // record offset, bytes
    };
    const Bytes group0 = {0x10, 0x11, 0x12, 0x13}, group1 = {0x20, 0x21, 0x22, 0x23};
    const Case cases[] = {
        {"AC alarm, inside group 0's status bytes",
         &MirvakProbe::parse40_44,
         ac_alarm_two(),
         4,
         {}},
        {"AC alarm, inside group 1's status bytes",
         &MirvakProbe::parse40_44,
         ac_alarm_two(),
         12,
         {{ch(0) + kChAlarm, group0}, {ch(0) + kP40_44Count, {0x00}}}},
        {"AC alarm, inside the common alarm bytes",
         &MirvakProbe::parse40_44,
         ac_alarm_two(),
         18,
         {{ch(0) + kChAlarm, group0},
          {ch(0) + kP40_44Count, {0x00}},
          {ch(1) + kChAlarm, group1},
          {ch(1) + kP40_44Count, {0x01}}}},
        {"rectifier switch, inside module 1's states",
         &MirvakProbe::parse41_43,
         rc_switch_two(),
         8,
         {{mod(0) + kState, {0x01, 0x02, 0x03}}, {mod(0) + kP41_43Count, {0x00}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Device d;
        prepare(d);
        Image want(d);
        for (const auto& s : c.stored) want.raw(s.first, s.second);
        EXPECT_EQ(d.run(c.op, c.reply, c.len), -1);
        EXPECT_TRUE(Matches(want, d));
    }
}

// The repeated-byte marker: tested only on the AC channel values (0.0) and
// the AC common values (-0.1); all-zero bytes are no marker; rectifier and
// DC values are decoded as they come.
TEST(DecoderContract, RepeatedByteMarker) {
    struct Case {
        const char* name;
        Op op;
        Bytes reply;
        int reply_at;  // where the value sits in the reply
        Bytes value;
        int record_at;
        uint32_t bits;  // what the record holds
    };
    const uint32_t zero = 0, minus_tenth = 0xBDCCCCCDu;
    const Bytes m4 = {0x41, 0x41, 0x41, 0x41}, m2 = {0x20, 0x20};
    const Case cases[] = {
        {"float phase A", &MirvakProbe::parse40_41, ac_float_two(), 1, m4, ch(0) + kA, zero},
        {"float frequency, FF",
         &MirvakProbe::parse40_41,
         ac_float_two(),
         30,
         {0xFF, 0xFF, 0xFF, 0xFF},
         ch(1) + kF,
         zero},
        {"float common 1", &MirvakProbe::parse40_41, ac_float_two(), 39, m4, kAcCommon + 4,
         minus_tenth},
        {"float common 0, zeros",
         &MirvakProbe::parse40_41,
         ac_float_two(),
         35,
         {0, 0, 0, 0},
         kAcCommon,
         zero},
        {"float common 2, nearly",
         &MirvakProbe::parse40_41,
         ac_float_two(),
         43,
         {0x41, 0x41, 0x41, 0x40},
         kAcCommon + 8,
         0x40414141u},
        {"fixed phase B", &MirvakProbe::parse40_42, ac_fixed_two(), 3, m2, ch(0) + kB, zero},
        {"fixed common 2", &MirvakProbe::parse40_42, ac_fixed_two(), 23, m2, kAcCommon + 8,
         minus_tenth},
        {"fixed common 0, zeros",
         &MirvakProbe::parse40_42,
         ac_fixed_two(),
         19,
         {0, 0},
         kAcCommon,
         zero},
        {"fixed phase A, 56 22",
         &MirvakProbe::parse40_42,
         ac_fixed_two(),
         10,
         {0x56, 0x22},
         ch(1) + kA,
         rec::f32_bits(220.0f)},
        {"rectifier common", &MirvakProbe::parse41_41, rc_float_two(), 1, m4, kRcCommon,
         0x41414141u},
        {"rectifier module", &MirvakProbe::parse41_41, rc_float_two(), 6, m4, mod(0) + kValue,
         0x41414141u},
        {"rectifier fixed module", &MirvakProbe::parse41_42, rc_fixed_two(), 4, m2, mod(0) + kValue,
         rec::f32_bits(82.0f)},
        {"DC voltage", &MirvakProbe::parse42_41, dc_float_full(), 0, m4, kDc + kOutV, 0x41414141u},
        {"DC fixed M value", &MirvakProbe::parse42_42, dc_fixed_full(), 5, m2, kDc + kMValue,
         rec::f32_bits(8224.0f / 100.0f)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Device d;
        Bytes reply = c.reply;
        std::copy(c.value.begin(), c.value.end(), reply.begin() + c.reply_at);
        const int r = d.run(c.op, reply);
        EXPECT_EQ(r, int(reply.size()));
        EXPECT_EQ(d.bits(c.record_at), c.bits);
    }
}

// The phase A lines show the reply's bytes (lower-case hex, no leading
// zeros) and the value stored for them (six significant digits).
TEST(DecoderContract, PhaseALine) {
    struct Case {
        Bytes value;
        const char* lines;
    };
    const Case cases[] = {
        {{0x41, 0x41, 0x41, 0x41}, "a 41 41 41 41\nparse40_41 acChannel.a is 0\n"},
        {{0x9A, 0x99, 0x47, 0x42}, "a 9a 99 47 42\nparse40_41 acChannel.a is 49.9\n"},
        {{0x0F, 0x0F, 0x5C, 0xC3}, "a f f 5c c3\nparse40_41 acChannel.a is -220.059\n"},
    };
    for (const Case& c : cases) {
        Device d;
        Bytes reply = ac_float_two();
        std::copy(c.value.begin(), c.value.end(), reply.begin() + 1);
        d.run(&MirvakProbe::parse40_41, reply);
        EXPECT_NE(d.out.find(c.lines), std::string::npos) << d.out;
    }
}

}  // namespace
}  // namespace dectest
