// SPDX-License-Identifier: Apache-2.0
// Well-formed UTF-8 by its definition, for checking what devhost writes: the
// bit pattern of the first byte gives the length, the others are 10xxxxxx,
// and the code point must need that length and be neither a surrogate nor
// above U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace utf8 {

inline bool well_formed(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const int len = c < 0x80         ? 1
                        : (c >> 5) == 6  ? 2
                        : (c >> 4) == 14 ? 3
                        : (c >> 3) == 30 ? 4
                                         : 0;
        if (len == 0 || i + std::size_t(len) > s.size()) return false;
        uint32_t code = len == 1 ? c : c & (0xFFu >> (len + 1));
        for (int k = 1; k < len; ++k) {
            const unsigned char b = static_cast<unsigned char>(s[i + std::size_t(k)]);
            if ((b >> 6) != 2) return false;
            code = code << 6 | (b & 0x3Fu);
        }
        const uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < least[len] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
            return false;
        i += std::size_t(len);
    }
    return true;
}

}  // namespace utf8
