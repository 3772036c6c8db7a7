// SPDX-License-Identifier: Apache-2.0
// Reply payloads as the decoders receive them, one comment per field:
// offset from the decoder's pointer, field, value. AC and DC replies start
// after the leading bytes the poll sequence reads; rectifier replies start at
// DATAFLAG.
#pragma once

#include "decoder_support.h"

namespace dectest {

// Four bytes of a single, least significant first.
inline Bytes le(float v) {
    Bytes b(4);
    rec::put_f32_le(b.data(), v);
    return b;
}
// Two bytes, most significant first.
inline Bytes be(unsigned v) { return {uint8_t(v >> 8), uint8_t(v)}; }

// AC analog, floating-point form, n = 2, k = 0: 47 bytes.
inline Bytes ac_float_two() {
    return {
        0x02,                    // 0  channel count n = 2
        0x00, 0x00, 0x5C, 0x43,  // 1  group 0 phase A, 220.0
        0x00, 0x80, 0x5D, 0x43,  // 5  group 0 phase B, 221.5
        0x00, 0x00, 0x5B, 0x43,  // 9  group 0 phase C, 219.0
        0x00, 0x00, 0x48, 0x42,  // 13 group 0 frequency, 50.0
        0x00,                    // 17 group 0 user-defined count k = 0
        0x00, 0x00, 0x66, 0x43,  // 18 group 1 phase A, 230.0
        0x00, 0x00, 0x67, 0x43,  // 22 group 1 phase B, 231.0
        0x00, 0x80, 0x65, 0x43,  // 26 group 1 phase C, 229.5
        0x66, 0x66, 0x48, 0x42,  // 30 group 1 frequency, 50.1
        0x00,                    // 34 group 1 k = 0
        0x00, 0x00, 0xBE, 0x43,  // 35 common value 0, 380.0
        0x00, 0x00, 0xC0, 0x3F,  // 39 common value 1, 1.5
        0x00, 0x00, 0x20, 0x40,  // 43 common value 2, 2.5
    };
}

// AC analog, fixed-point form (fixed_whole), n = 2, k = 0: 25 bytes.
inline Bytes ac_fixed_two() {
    return {
        0x02,        // 0  channel count n = 2
        0x56, 0x22,  // 1  group 0 phase A, 22050 -> 220.0
        0x56, 0x86,  // 3  group 0 phase B, 22150 -> 221.0
        0x55, 0xBE,  // 5  group 0 phase C, 21950 -> 219.0
        0x13, 0x89,  // 7  group 0 frequency, 5001 -> 50.0
        0x00,        // 9  group 0 k = 0
        0x59, 0xD8,  // 10 group 1 phase A, 23000 -> 230.0
        0x5A, 0x3C,  // 12 group 1 phase B, 23100 -> 231.0
        0x59, 0xA6,  // 14 group 1 phase C, 22950 -> 229.0
        0x13, 0x92,  // 16 group 1 frequency, 5010 -> 50.0
        0x00,        // 18 group 1 k = 0
        0x94, 0x70,  // 19 common value 0, 38000 -> 380.0
        0x00, 0x96,  // 21 common value 1, 150 -> 1.0
        0x00, 0x63,  // 23 common value 2, 99 -> 0.0
    };
}

// AC switch status, s = 3, u = 0: 5 bytes.
inline Bytes ac_switch_three() {
    return {
        0x03,              // 0 switch count s = 3
        0x11, 0x22, 0x33,  // 1 switch states 0..2
        0x00,              // 4 user-defined count u = 0
    };
}

// AC alarm status whose count byte says 1; two groups are read all the
// same: 19 bytes.
inline Bytes ac_alarm_two() {
    return {
        0x01,                    // 0  channel count 1 (only printed)
        0x10, 0x11, 0x12, 0x13,  // 1  group 0 status bytes
        0x02,                    // 5  group 0 count q = 2
        0xF1, 0xF2,              // 6  group 0 q bytes (skipped)
        0x00,                    // 8  group 0 user-defined count u = 0
        0x20, 0x21, 0x22, 0x23,  // 9  group 1 status bytes
        0x00,                    // 13 group 1 q = 0
        0x01,                    // 14 group 1 u = 1
        0xF3,                    // 15 group 1 user-defined byte (skipped)
        0x30, 0x31, 0x32,        // 16 common alarm bytes
    };
}

// Rectifier analog, floating-point form, m = 2, k = 0: 16 bytes.
inline Bytes rc_float_two() {
    return {
        0x11,                    // 0  DATAFLAG (not read)
        0x00, 0x00, 0x56, 0x42,  // 1  common value, 53.5
        0x02,                    // 5  module count m = 2
        0x00, 0x00, 0x20, 0x42,  // 6  module 0 value, 40.0
        0x00,                    // 10 module 0 k = 0
        0x00, 0x00, 0x26, 0x42,  // 11 module 1 value, 41.5
        0x00,                    // 15 module 1 k = 0
    };
}

// Rectifier analog, fixed-point form (fixed_whole), m = 2, k = 0: 10 bytes.
inline Bytes rc_fixed_two() {
    return {
        0x11,        // 0 DATAFLAG (not read)
        0x14, 0xE6,  // 1 common value, 5350 -> 53.0
        0x02,        // 3 module count m = 2
        0x0F, 0xA0,  // 4 module 0 value, 4000 -> 40.0
        0x00,        // 6 module 0 k = 0
        0x10, 0x36,  // 7 module 1 value, 4150 -> 41.0
        0x00,        // 9 module 1 k = 0
    };
}

// Rectifier switch status for rc.channel_count 2; its own count byte says
// 5: 10 bytes.
inline Bytes rc_switch_two() {
    return {
        0x00,              // 0 DATAFLAG (not read)
        0x05,              // 1 module count of this reply (not read)
        0x01, 0x02, 0x03,  // 2 module 0 switch states
        0x00,              // 5 module 0 u = 0
        0x04, 0x05, 0x06,  // 6 module 1 switch states
        0x00,              // 9 module 1 u = 0
    };
}

// Rectifier alarm status for rc.channel_count 2: 6 bytes.
inline Bytes rc_alarm_two() {
    return {
        0x00,  // 0 DATAFLAG (not read)
        0x02,  // 1 module count of this reply (not read)
        0x07,  // 2 module 0 alarm byte
        0x00,  // 3 module 0 u = 0
        0x08,  // 4 module 1 alarm byte
        0x00,  // 5 module 1 u = 0
    };
}

// DC analog, floating-point form, m = 2, n = 20, p = 0: 99 bytes.
inline Bytes dc_float_full() {
    Bytes b = {
        0x00, 0x00, 0x56, 0x42,  // 0  DC voltage, 53.5
        0x00, 0x00, 0x40, 0x41,  // 4  DC current, 12.0
        0x02,                    // 8  M count m = 2
        0x00, 0x00, 0x80, 0x3F,  // 9  M value 0, 1.0
        0x00, 0x00, 0x00, 0x40,  // 13 M value 1, 2.0
        0x14,                    // 17 N count n = 20
    };
    for (int j = 0; j < 20; ++j) b = concat({b, le(j + 0.5f)});  // 18 + 4j: N value j, j + 0.5
    b.push_back(0x00);                                           // 98 user-defined count p = 0
    return b;
}

// DC analog, fixed-point form (fixed_hundredths), same content: 51 bytes.
inline Bytes dc_fixed_full() {
    Bytes b = {
        0x14, 0xE6,  // 0 DC voltage, 5350 -> 53.5
        0x04, 0xB0,  // 2 DC current, 1200 -> 12.0
        0x02,        // 4 M count m = 2
        0x00, 0x64,  // 5 M value 0, 100 -> 1.0
        0x01, 0x2C,  // 7 M value 1, 300 -> 3.0
        0x14,        // 9 N count n = 20
    };
    for (int j = 0; j < 20; ++j) b = concat({b, be(100 * j + 50)});  // 10 + 2j: N value j, j + 0.5
    b.push_back(0x00);                                               // 50 p = 0
    return b;
}

// DC alarm status, a = 2, b = 1: 6 bytes.
inline Bytes dc_alarm_full() {
    return {
        0x05,        // 0 first alarm byte
        0x02,        // 1 count a = 2
        0xA1, 0xA2,  // 2 a alarm bytes (skipped)
        0x01,        // 4 user-defined count b = 1
        0xB1,        // 5 user-defined byte (skipped)
    };
}

}  // namespace dectest
