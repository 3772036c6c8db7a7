// SPDX-License-Identifier: Apache-2.0
// Byte order and value encodings of the replies, in one place. Decoders call
// these; they do not shift bytes inline.
#pragma once

#include <cstdint>
#include <cstring>

namespace rec {

// IEEE 754 single, least significant byte first (the record's own order).
inline float f32_le(const uint8_t* p) {
    uint32_t bits = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                    uint32_t(p[3]) << 24;
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

inline void put_f32_le(uint8_t* p, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    p[0] = uint8_t(bits);
    p[1] = uint8_t(bits >> 8);
    p[2] = uint8_t(bits >> 16);
    p[3] = uint8_t(bits >> 24);
}

inline uint32_t f32_bits(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

inline float f32_from_bits(uint32_t bits) {
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

inline uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

inline void put_u32_le(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

inline uint32_t u32_le(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Two bytes, most significant first, divided by 100 in integer arithmetic
// (the remainder is dropped): 56 22 gives 220.0.
inline float fixed_whole(const uint8_t* p) { return float(be16(p) / 100u); }

// Two bytes, most significant first, as a single divided by 100 in single
// precision: 14 E6 gives 53.5.
inline float fixed_hundredths(const uint8_t* p) { return float(be16(p)) / 100.0f; }

// A value whose bytes are all equal and not 0 means "no value".
inline bool is_marker(const uint8_t* p, int width) {
    if (p[0] == 0) return false;
    for (int i = 1; i < width; ++i)
        if (p[i] != p[0]) return false;
    return true;
}

// What a missing value becomes: 0.0 in a channel group, -0.1 for the AC
// common values.
constexpr float kMissingChannelValue = 0.0f;
constexpr uint32_t kMissingCommonBits = 0xBDCCCCCDu;
inline float missing_common_value() { return f32_from_bits(kMissingCommonBits); }

}  // namespace rec
