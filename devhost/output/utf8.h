// SPDX-License-Identifier: Apache-2.0
// Reading UTF-8 one sequence at a time, for the writers that must put out
// well-formed text whatever bytes they are given (the jsonl stream, the table
// view, the report's HTML).
#pragma once

#include <cstddef>
#include <cstdint>

namespace devhost {

// Length of the well-formed UTF-8 sequence of two or more bytes at s[i] (of
// n bytes), with its code point in `code`, or 0 when it is not one; `taken`
// is then the maximal part of a sequence it starts (at least 1), which
// becomes one U+FFFD. Overlong forms, surrogates and code points above
// U+10FFFF are ill-formed; an ASCII byte is the caller's (0 here).
inline std::size_t utf8_sequence(const unsigned char* s, std::size_t i, std::size_t n,
                                 std::size_t& taken, uint32_t& code) {
    const unsigned char c = s[i];
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // what the second byte may be
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        taken = 1;  // a continuation byte, C0, C1 or F5..FF cannot start one
        return 0;
    }
    code = c & (0x7F >> len);
    taken = 1;
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= n) return 0;
        const unsigned char b = s[i + k];
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
        code = code << 6 | (b & 0x3F);
        taken = k + 1;
    }
    return len;
}

}  // namespace devhost
