// SPDX-License-Identifier: Apache-2.0
// The value encodings of the replies and the repeated-byte marker.
#include <gtest/gtest.h>

#include <cmath>

#include "record/encoding.h"

namespace {

// Known byte patterns go through the decoders and one encoder, and results are mostly compared
// exactly. Fixed-point pairs are read high byte first and floats low byte first, so the two orders
// must not be mixed.
struct FixedCase {
    uint8_t hi, lo;
    float whole, hundredths;
};

TEST(Encoding, FixedPoint) {
    const FixedCase cases[] = {
        {0x56, 0x22, 220.0f, 220.5f},        // 22050: remainder dropped by fixed_whole
        {0x00, 0x63, 0.0f, 0.99f},           // 99
        {0xFF, 0xFF, 655.0f, 655.35f},       // 65535
        {0x14, 0xE6, 53.0f, 53.5f},          // 5350
        {0x00, 0x00, 0.0f, 0.0f},
    };
    for (const auto& c : cases) {
        // For 0x14 0xE6 the pair is 0x14E6 = 5350: fixed_whole gives 53 and fixed_hundredths 53.5.
        const uint8_t b[2] = {c.hi, c.lo};
        EXPECT_EQ(rec::fixed_whole(b), c.whole) << int(c.hi) << " " << int(c.lo);
        EXPECT_EQ(rec::fixed_hundredths(b), c.hundredths) << int(c.hi) << " " << int(c.lo);
    }
    // 655.35 as the nearest single, computed the way the record states it.
    const uint8_t ff[2] = {0xFF, 0xFF};
    EXPECT_EQ(rec::fixed_hundredths(ff), 65535.0f / 100.0f);
}

TEST(Encoding, FloatLittleEndian) {
    const uint8_t b[4] = {0x00, 0x00, 0x56, 0x42};
    EXPECT_EQ(rec::f32_le(b), 53.5f);
    uint8_t out[4];
    rec::put_f32_le(out, -48.0f);
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(out[1], 0x00);
    EXPECT_EQ(out[2], 0x40);
    EXPECT_EQ(out[3], 0xC2);
    const uint8_t aaaa[4] = {0x41, 0x41, 0x41, 0x41};
    // Four equal bytes still decode as an ordinary number; spotting them is left to is_marker.
    EXPECT_FLOAT_EQ(rec::f32_le(aaaa), 12.078431f);
}

TEST(Encoding, RepeatedByteMarker) {
    struct Case {
        uint8_t b[4];
        int width;
        bool marker;
    } cases[] = {
        {{0x41, 0x41, 0x41, 0x41}, 4, true},  {{0x20, 0x20, 0, 0}, 2, true},
        {{0x00, 0x00, 0x00, 0x00}, 4, false}, {{0x00, 0x00, 0, 0}, 2, false},
        {{0x41, 0x41, 0x41, 0x40}, 4, false}, {{0x56, 0x22, 0, 0}, 2, false},
        {{0xFF, 0xFF, 0xFF, 0xFF}, 4, true},
    };
    // Width limits the comparison: 20 20 00 00 is a marker at width 2. Equal bytes that are zero
    // are not one.
    for (const auto& c : cases) EXPECT_EQ(rec::is_marker(c.b, c.width), c.marker);
    // Comparing the bits pins the exact single, which a tolerant float comparison would not.
    EXPECT_EQ(rec::f32_bits(rec::missing_common_value()), 0xBDCCCCCDu);
    EXPECT_FLOAT_EQ(rec::missing_common_value(), -0.1f);
}

}  // namespace
