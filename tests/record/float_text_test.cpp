// SPDX-License-Identifier: Apache-2.0
// The float texts against what printf writes for the value widened to
// double: the values where rounding and the choice of notation turn, and a
// sweep over every binary exponent, both signs.
#include "record/float_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

float from_bits(uint32_t bits) {
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// What the formatter and printf give, or empty when they agree.
std::string differs(float v) {
    std::string out;
    char mine[rec::kFloatTextSize], want[rec::kFloatTextSize];
    for (int precision = 1; precision <= 9; ++precision) {
        rec::format_g(mine, v, precision);
        std::snprintf(want, sizeof want, "%.*g", precision, double(v));
        if (std::strcmp(mine, want) != 0)
            out += "%." + std::to_string(precision) + "g: " + mine + " want " + want + "; ";
    }
    rec::format_f(mine, v);
    std::snprintf(want, sizeof want, "%f", double(v));
    if (std::strcmp(mine, want) != 0) out += std::string("%f: ") + mine + " want " + want;
    return out;
}

TEST(FloatText, TurningPoints) {
    // Exact values and ties; readings; rounding that carries into one more
    // digit; fixed notation against the exponent form; near and past the
    // 64-bit path; the largest, smallest normal and a denormal; ties of %f
    // at six decimals.
    const float values[] = {
        0.0f,     -0.0f,      1.0f,           -1.0f,           0.5f,         2.5f,
        0.125f,   220.0f,     53.5f,          53.2f,           49.9f,        50.0f,
        0.01f,    999999.5f,  9999995.0f,     99999.95f,       0.000099999f, 0.0001f,
        0.00001f, 123456.0f,  1234567.0f,     1e10f,           1.5e13f,      3e13f,
        1e-12f,   1e-30f,     3.40282347e38f, 1.17549435e-38f, 1.4e-45f,     -655.35f,
        655.0f,   0.0000005f, 0.0000015f,     0.0000025f};
    for (float v : values) EXPECT_EQ(differs(v), "") << v;
    for (float v : {from_bits(0x7F800000u), from_bits(0xFF800000u), from_bits(0x7FC00000u),
                    from_bits(0xFFC00001u)})
        EXPECT_EQ(differs(v), "");  // infinity and NaN, as printf writes them
}

TEST(FloatText, EveryExponentBothSigns) {
    // 256 exponents x 129 fractions, spread so that low and high fraction
    // bits both vary.
    int failures = 0;
    for (uint32_t exponent = 0; exponent < 256; ++exponent) {
        for (uint32_t i = 0; i <= 128; ++i) {
            const uint32_t fraction = (i * 65543u + (i << 16)) & 0x7FFFFFu;
            for (uint32_t sign : {0u, 0x80000000u}) {
                const float v = from_bits(sign | exponent << 23 | fraction);
                const std::string d = differs(v);
                if (!d.empty() && ++failures <= 10)
                    ADD_FAILURE() << std::hexfloat << v << ": " << d;
            }
        }
    }
    EXPECT_EQ(failures, 0);
}

}  // namespace
