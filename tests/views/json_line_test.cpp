// SPDX-License-Identifier: Apache-2.0
// The jsonl writer's numbers and strings: floats in the shortest form that
// reads back to the same single, NaN and infinity as null, and strings that
// stay valid UTF-8 JSON whatever bytes they were given.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "devhost/output/json.h"
#include "protocol/hex.h"
#include "record/encoding.h"
#include "support/utf8.h"

namespace {

std::string one_value(float v) {
    devhost::JsonLine line;
    line.field("v", v);
    return line.str();
}

TEST(JsonNumbers, FloatsInTheShortestFormThatReadsBack) {
    struct Case {
        float v;
        const char* text;
    };
    const Case cases[] = {
        {50.0f, "50"},
        {220.0f, "220"},
        {51.64f, "51.64"},
        {53.3f, "53.3"},
        {0.1f, "0.1"},
        {rec::missing_common_value(), "-0.1"},
        {-0.0f, "-0"},
        {0.0f, "0"},
        {16777216.0f, "16777216"},
        {123456792.0f, "123456792"},  // shorter than 1.2345679e+08
        {1e10f, "1e+10"},
        {FLT_MAX, "3.4028235e+38"},
        {FLT_MIN, "1.1754944e-38"},
        {rec::f32_from_bits(1), "1e-45"},  // the smallest subnormal
        {2.5e-7f, "2.5e-07"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(devhost::float_text(c.v), c.text);
        EXPECT_EQ(one_value(c.v), std::string("{\"v\":") + c.text + "}");
    }
}

// Any finite single, read back from its text, is the same single.
TEST(JsonNumbers, EveryFloatReadsBackBitForBit) {
    std::mt19937 gen(419);
    for (int i = 0; i < 20000; ++i) {
        const float v = rec::f32_from_bits(uint32_t(gen()));
        if (!std::isfinite(v)) continue;
        const std::string t = devhost::float_text(v);
        ASSERT_EQ(rec::f32_bits(std::strtof(t.c_str(), nullptr)), rec::f32_bits(v)) << t;
    }
}

TEST(JsonNumbers, NonFiniteIsNullAndIntegersAreExact) {
    const float nan = rec::f32_from_bits(0x7FC00000u), neg_nan = rec::f32_from_bits(0xFFC00000u);
    const float inf = std::numeric_limits<float>::infinity();
    for (float v : {nan, neg_nan, inf, -inf}) EXPECT_EQ(one_value(v), "{\"v\":null}");
    EXPECT_EQ(devhost::float_text(nan), "nan");
    EXPECT_EQ(devhost::float_text(neg_nan), "-nan");
    EXPECT_EQ(devhost::float_text(inf), "inf");
    EXPECT_EQ(devhost::float_text(-inf), "-inf");

    devhost::JsonLine line;
    line.field("t", 12.0).field("ms", 0.001).field("s", 1234.567);
    line.field("nan", std::nan(""));
    line.field("u32", uint32_t(4294967295u)).field("i64", std::numeric_limits<int64_t>::min());
    line.field("u8", static_cast<unsigned char>(255)).field("neg", -1);
    EXPECT_EQ(line.str(),
              "{\"t\":12,\"ms\":0.001,\"s\":1234.567,\"nan\":null,\"u32\":4294967295,"
              "\"i64\":-9223372036854775808,\"u8\":255,\"neg\":-1}");
}

TEST(JsonStrings, ValidUtf8WhateverTheBytes) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        std::string in, out;  // out without the quotes
    };
    const Case cases[] = {
        {"ascii", "out_v", "out_v"},
        {"two-byte", "\xC3\xA9", "\xC3\xA9"},
        {"three-byte", "\xE8\xBE\x93\xE5\x85\xA5", "\xE8\xBE\x93\xE5\x85\xA5"},  // 输入
        {"four-byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"U+FFFD itself", fffd, fffd},
        {"last before surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
        {"first after surrogates", "\xEE\x80\x80", "\xEE\x80\x80"},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"lone continuation byte", "a\x80z", "a" + fffd + "z"},
        {"FE and FF", "\xFE\xFF", fffd + fffd},
        {"F5 lead", "\xF5\x80\x80\x80", fffd + fffd + fffd + fffd},
        {"overlong NUL", std::string("\xC0\x80"), fffd + fffd},
        {"overlong two-byte", "\xC1\xBF", fffd + fffd},
        {"overlong three-byte", "\xE0\x80\xAF", fffd + fffd + fffd},
        {"overlong four-byte", "\xF0\x80\x80\xAF", fffd + fffd + fffd + fffd},
        {"surrogate U+D800", "\xED\xA0\x80", fffd + fffd + fffd},
        {"surrogate U+DFFF", "\xED\xBF\xBF", fffd + fffd + fffd},
        {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"cut at the end", "ab\xE8\xBE", "ab" + fffd},
        {"cut four-byte", "\xF0\x9F\x98", fffd},
        {"cut before ASCII",
         "\xE8\xBE"
         "A",
         fffd + "A"},
        {"cut before a new lead", "\xE8\xC3\xA9", fffd + "\xC3\xA9"},
        {"escapes", "\"\\\n\r\t", "\\\"\\\\\\n\\r\\t"},
        {"C0 controls", std::string("\x00\x01\x1B\x1F", 4), "\\u0000\\u0001\\u001b\\u001f"},
        {"DEL", "\x7F", "\\u007f"},
        {"C1 controls", "\xC2\x80\xC2\x9B\xC2\x9F", "\\u0080\\u009b\\u009f"},
        {"no-break space is text", "\xC2\xA0", "\xC2\xA0"},
        {"plain runs around what is escaped", "ab\"cd\x01" "ef\xC3\xA9gh\xFF" "ij",
         "ab\\\"cd\\u0001ef\xC3\xA9gh" + fffd + "ij"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(devhost::quoted(c.in), "\"" + c.out + "\"");
        devhost::JsonLine line;
        line.field(c.in, c.in);  // keys go through the same door
        EXPECT_EQ(line.str(), "{\"" + c.out + "\":\"" + c.out + "\"}");
    }
}

// Random bytes: the line is well-formed UTF-8 with no raw control byte, it
// parses as JSON, and the text it reads back as passes through unchanged.
TEST(JsonStrings, RandomBytesGiveValidText) {
    std::mt19937 gen(1363);
    for (int i = 0; i < 3000; ++i) {
        std::string in(std::size_t(gen() % 24), '\0');
        for (char& ch : in) {
            // Mostly lead and continuation bytes, where the faults are.
            const uint32_t r = gen();
            ch = char(r % 4 == 0 ? r >> 8 : 0x80 | ((r >> 8) & 0x7F));
        }
        devhost::JsonLine line;
        line.field("s", in);
        const std::string text = line.str();
        ASSERT_TRUE(utf8::well_formed(text))
            << yd::hex(std::vector<unsigned char>(text.begin(), text.end()));
        for (char ch : text) ASSERT_GE(static_cast<unsigned char>(ch), 0x20);
        Json::Value parsed;
        Json::CharReaderBuilder builder;
        std::string errors;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &parsed, &errors))
            << errors;
        devhost::JsonLine again;
        again.field("s", parsed["s"].asString());
        ASSERT_EQ(again.str(), text);
    }
}

}  // namespace
