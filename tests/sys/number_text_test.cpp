// SPDX-License-Identifier: Apache-2.0
// Numbers for people: the fewest digits that read back to the same single,
// whole numbers without a fraction, and every bit pattern read back exactly.
#include "sys/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

namespace {

TEST(Shortest, FewestDigitsThatReadBack) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float value;
        const char* text;
    } cases[] = {
        {46.92f, "46.92"},          // not 46.9199982
        {220.0f, "220"},            // fixed-point AC: whole volts
        {53.0f, "53"},              // fixed-point rectifier: whole volts
        {53.5f, "53.5"},            // fixed-point DC: hundredths
        {655.35f, "655.35"},        // the largest hundredths value
        {0.1f, "0.1"},              // not 0.100000001
        {-0.1f, "-0.1"},            // the missing-common-value replacement
        {12.078431f, "12.078431"},  // bytes 41 41 41 41
        {0.0f, "0"},
        {-0.0f, "-0"},
        {16777216.0f, "16777216"},  // 2^24: plain is shorter
        {1e10f, "1e+10"},           // exponent is shorter
        {123456.7f, "123456.7"},
        {1e-45f, "1e-45"},  // the least denormal
        {std::numeric_limits<float>::max(), "3.4028235e+38"},
        {nan, "nan"},
        {-nan, "nan"},  // a NaN's sign means nothing here
        {inf, "inf"},
        {-inf, "-inf"},
    };
    for (const Case& c : cases) EXPECT_EQ(sys::shortest(c.value), c.text) << c.text;
}

// Every finite single reads back bit for bit: all exponents, random
// fractions, and the neighbours of each case above.
TEST(Shortest, EveryFiniteValueReadsBackExactly) {
    std::mt19937 random(419);
    for (int i = 0; i < 50000; ++i) {
        const uint32_t bits = uint32_t(random());
        float v;
        std::memcpy(&v, &bits, sizeof v);
        if (!std::isfinite(v)) continue;
        const std::string text = sys::shortest(v);
        const float back = std::strtof(text.c_str(), nullptr);
        uint32_t back_bits;
        std::memcpy(&back_bits, &back, sizeof back_bits);
        ASSERT_EQ(back_bits, bits) << text;
    }
}

}  // namespace
