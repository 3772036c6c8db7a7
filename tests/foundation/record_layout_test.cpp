// Every field of the published record lands at its offset.
#include <gtest/gtest.h>

#include <cstring>

#include "record/encoding.h"
#include "record/mirvak_data.h"

namespace {

struct Image {
    mirvak_Data_t rec;
    Image() { std::memset(&rec, 0, sizeof rec); }
    const uint8_t* at(int off) const { return reinterpret_cast<const uint8_t*>(&rec) + off; }
    float f32(int off) const { return rec::f32_le(at(off)); }
    uint8_t u8(int off) const { return *at(off); }
};

TEST(RecordLayout, EveryFieldAtItsOffset) {
    Image img;
    mirvak_Data_t& r = img.rec;
    r.data_id = 0x11223344u;
    for (int i = 0; i < 3; ++i) r.ac.common[i] = 1.5f + float(i);
    r.ac.channel_count = 0xA1;
    r.ac.airlock_count = 0xA2;
    for (int i = 0; i < 8; ++i) r.ac.airlock[i] = uint8_t(0xB0 + i);
    r.ac.p40_43_count = 0xA3;
    for (int i = 0; i < 3; ++i) r.ac.common_alarm[i] = uint8_t(0xC0 + i);
    for (int g = 0; g < 2; ++g) {
        r.ac.acChannel[g].a = 100.0f + float(g);
        r.ac.acChannel[g].b = 200.0f + float(g);
        r.ac.acChannel[g].c = 300.0f + float(g);
        r.ac.acChannel[g].f = 50.0f + float(g);
        r.ac.acChannel[g].p40_41_count = uint8_t(0xD0 + g);
        for (int i = 0; i < 4; ++i) r.ac.acChannel[g].alarm[i] = uint8_t(0xE0 + 4 * g + i);
        r.ac.acChannel[g].p40_44_count = uint8_t(0xF0 + g);
    }
    r.rc.common = 42.25f;
    r.rc.channel_count = 40;
    for (int m = 0; m < 40; ++m) {
        r.rc.rcChannel[m].value = float(m) + 0.5f;
        r.rc.rcChannel[m].p41_41_count = uint8_t(m);
        for (int i = 0; i < 3; ++i) r.rc.rcChannel[m].state[i] = uint8_t(m + 10 * (i + 1));
        r.rc.rcChannel[m].p41_43_count = uint8_t(m + 1);
        r.rc.rcChannel[m].alarm = uint8_t(m + 2);
        r.rc.rcChannel[m].p41_44_count = uint8_t(m + 3);
    }
    mirvak_dc_t* groups[2] = {&r.dc, &r.dc2};
    for (int g = 0; g < 2; ++g) {
        mirvak_dc_t& d = *groups[g];
        d.out_v = 53.5f + float(g);
        d.out_i = 12.0f + float(g);
        d.m_count = uint8_t(2 + g);
        for (int i = 0; i < 2; ++i) d.m_value[i] = 7.0f + float(i + g);
        d.n_count = uint8_t(20 + g);
        for (int i = 0; i < 20; ++i) d.n_value[i] = float(i + 100 * g);
        d.p_count = uint8_t(0x90 + g);
        d.alarm = uint8_t(0x91 + g);
        d.alert_m_count = uint8_t(0x92 + g);
        d.alert_p_count = uint8_t(0x93 + g);
    }
    for (int i = 0; i < 7; ++i) r.time[i] = uint8_t(0x70 + i);

    EXPECT_EQ(rec::u32_le(img.at(0)), 0x11223344u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(img.f32(8 + 4 * i), 1.5f + float(i));
    EXPECT_EQ(img.u8(20), 0xA1);
    EXPECT_EQ(img.u8(21), 0xA2);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(img.u8(22 + i), 0xB0 + i);
    EXPECT_EQ(img.u8(30), 0xA3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(img.u8(31 + i), 0xC0 + i);
    for (int g = 0; g < 2; ++g) {
        const int base = 41 + 22 * g;
        EXPECT_EQ(img.f32(base + 0), 100.0f + float(g));
        EXPECT_EQ(img.f32(base + 4), 200.0f + float(g));
        EXPECT_EQ(img.f32(base + 8), 300.0f + float(g));
        EXPECT_EQ(img.f32(base + 12), 50.0f + float(g));
        EXPECT_EQ(img.u8(base + 16), 0xD0 + g);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(img.u8(base + 17 + i), 0xE0 + 4 * g + i);
        EXPECT_EQ(img.u8(base + 21), 0xF0 + g);
    }
    EXPECT_EQ(img.f32(85), 42.25f);
    EXPECT_EQ(img.u8(89), 40);
    for (int m = 0; m < 40; ++m) {
        const int base = 90 + 11 * m;
        EXPECT_EQ(img.f32(base), float(m) + 0.5f);
        EXPECT_EQ(img.u8(base + 4), m);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(img.u8(base + 5 + i), m + 10 * (i + 1));
        EXPECT_EQ(img.u8(base + 8), m + 1);
        EXPECT_EQ(img.u8(base + 9), m + 2);
        EXPECT_EQ(img.u8(base + 10), m + 3);
    }
    for (int g = 0; g < 2; ++g) {
        const int base = g == 0 ? 534 : 654;
        EXPECT_EQ(img.f32(base), 53.5f + float(g));
        EXPECT_EQ(img.f32(base + 4), 12.0f + float(g));
        EXPECT_EQ(img.u8(base + 8), 2 + g);
        for (int i = 0; i < 2; ++i) EXPECT_EQ(img.f32(base + 9 + 4 * i), 7.0f + float(i + g));
        EXPECT_EQ(img.u8(base + 17), 20 + g);
        for (int i = 0; i < 20; ++i) EXPECT_EQ(img.f32(base + 18 + 4 * i), float(i + 100 * g));
        EXPECT_EQ(img.u8(base + 98), 0x90 + g);
        EXPECT_EQ(img.u8(base + 99), 0x91 + g);
        EXPECT_EQ(img.u8(base + 100), 0x92 + g);
        EXPECT_EQ(img.u8(base + 101), 0x93 + g);
    }
    for (int i = 0; i < 7; ++i) EXPECT_EQ(img.u8(643 + i), 0x70 + i);
    // Reserved bytes are never touched by field writes.
    for (int off : {4, 5, 6, 7, 34, 35, 36, 37, 38, 39, 40, 530, 531, 532, 533, 636, 642, 650,
                    653, 756, 762})
        EXPECT_EQ(img.u8(off), 0) << "reserved byte " << off;
}

}  // namespace
