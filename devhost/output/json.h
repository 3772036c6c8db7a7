// SPDX-License-Identifier: Apache-2.0
// A small writer of one-line JSON objects for devhost's jsonl stream. Floats
// are written in the shortest form that reads back to the same single, and
// NaN or infinity as null, so every line stays valid JSON.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "devhost/output/utf8.h"  // utf8_sequence, which quoted() reads text with

namespace devhost {

class JsonLine {
public:
    JsonLine() { open('{', '}'); }

    JsonLine& key(std::string_view k);
    JsonLine& value(std::string_view s);
    JsonLine& value(const std::string& s) { return value(std::string_view(s)); }
    JsonLine& value(const char* s) { return value(std::string_view(s)); }
    JsonLine& value(float v);
    JsonLine& value(double v);
    JsonLine& value(bool v);
    template <typename T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
    JsonLine& value(T v) {
        return integer(int64_t(v));
    }
    JsonLine& null();

    template <typename T>
    JsonLine& field(std::string_view k, const T& v) {
        key(k);
        return value(v);
    }

    JsonLine& begin_object();
    JsonLine& begin_object(std::string_view k) { return key(k).begin_object(); }
    JsonLine& end_object() { return close(); }
    JsonLine& begin_array();
    JsonLine& begin_array(std::string_view k) { return key(k).begin_array(); }
    JsonLine& end_array() { return close(); }

    // The finished line, without a line end; closes what is still open.
    std::string str();
    // The same, appended to `out`.
    void append_to(std::string& out);

private:
    void open(char opener, char closer);
    JsonLine& close();
    void before_value();
    JsonLine& integer(int64_t v);

    struct Open {
        char closer;
        bool first;  // nothing written in it yet
    };
    std::string out_;
    std::vector<Open> open_;
    bool after_key_ = false;
};

// Shortest decimal text that reads back to the same single; "nan", "inf" or
// "-inf" for the special values (callers that need JSON use JsonLine).
std::string float_text(float v);
// JSON string literal with the quotes, valid UTF-8 whatever the bytes: what is
// not well-formed UTF-8 (overlong forms and surrogates included) becomes
// U+FFFD, control characters are escaped.
std::string quoted(const std::string& s);
// The same, appended to `out`.
void append_quoted(std::string& out, std::string_view s);

}  // namespace devhost
