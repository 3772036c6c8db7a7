// SPDX-License-Identifier: Apache-2.0
// The 763-byte telemetry record: a packed, little-endian published byte
// format. Blocks are class templates over their capacities; a capacity of 0
// gives an array of no bytes. Touch multi-byte fields only by value, never
// through a pointer or reference (misaligned on the target).
#pragma once

#include <cstddef>
#include <cstdint>

// Lays out one telemetry record as nested packed structs, so that a 763-byte buffer can be read or
// written field by field at fixed offsets. Capacities are template arguments; the aliases after
// the blocks choose this record's, and mirvak_Data_t puts the AC block, the rectifier block and
// two DC groups of one type in sequence. A count stands beside its array, but the array takes its
// full capacity whatever the count says, so a count never moves what follows it. The assertions at
// the end stop the build when an edit shifts a checked offset.
#define MIRVAK_PACKED __attribute__((packed))

// One AC channel. With both capacities 0 the arrays take no bytes: four floats (16), a count, four
// alarm bytes and a count make 22. Arrays of no elements are a GCC and Clang extension, as the
// packed attribute is.
template <int P40_41_SIZE, int p40_44_SIZE>
struct MIRVAK_PACKED tele_c_pmbuspower_ac_channel {
    // The capacities again as constants, so that code given only the type can limit a count read
    // from the record.
    static constexpr int kP40_41_SIZE = P40_41_SIZE;
    static constexpr int kP40_44_SIZE = p40_44_SIZE;
    float a;
    float b;
    float c;
    float f;
    // The count byte is there even when the capacity is 0; alarm then follows it directly (57 and
    // 58 in the record), and p40_41[0] would already lie on the alarm bytes.
    uint8_t p40_41_count;
    float p40_41[P40_41_SIZE];
    uint8_t alarm[4];
    uint8_t p40_44_count;
    uint8_t p40_44[p40_44_SIZE];
};

// Channel is a parameter so that another channel layout can be put in without touching this block.
// As used here it takes 12 + 2 + 8 + 1 + 3 + 7 + 2 * 22 = 77 bytes, from 8 up to 85.
template <int AIRLOCK_MAX, int P40_43_SIZE, typename Channel = tele_c_pmbuspower_ac_channel<0, 0>>
struct MIRVAK_PACKED tele_c_pmbuspower_ac {
    static constexpr int kAIRLOCK_MAX = AIRLOCK_MAX;
    static constexpr int kP40_43_SIZE = P40_43_SIZE;
    // Fixed, not a capacity argument. channel_count is a plain byte that can hold up to 255, so a
    // loop over acChannel needs this as its limit too.
    static constexpr int kChannels = 2;
    using channel_type = Channel;
    float common[3];
    uint8_t channel_count;
    uint8_t airlock_count;
    uint8_t airlock[AIRLOCK_MAX];
    uint8_t p40_43_count;
    uint8_t p40_43[P40_43_SIZE];
    uint8_t common_alarm[3];
    // Holds the place between the alarms at 31 to 33 and the first channel at 41.
    uint8_t reserved[7];
    Channel acChannel[kChannels];
};

// One rectifier module: 4 + 1 + 3 + 1 + 1 + 1 = 11 bytes with capacities of 0. Module i starts at
// 90 + 11 * i in the record (90, 101, 112), so the alignment of its float changes from one module
// to the next.
template <int P41_41_SIZE, int P41_43_SIZE, int P41_44_SIZE>
struct MIRVAK_PACKED tele_c_pmbuspower_rc_channel {
    static constexpr int kP41_41_SIZE = P41_41_SIZE;
    static constexpr int kP41_43_SIZE = P41_43_SIZE;
    static constexpr int kP41_44_SIZE = P41_44_SIZE;
    float value;
    uint8_t p41_41_count;
    float p41_41[P41_41_SIZE];
    uint8_t state[3];
    uint8_t p41_43_count;
    uint8_t p41_43[P41_43_SIZE];
    uint8_t alarm;
    uint8_t p41_44_count;
    uint8_t p41_44[P41_44_SIZE];
};

// The rectifier block: 5 bytes, then MODULES whole modules. With 40 of them it takes 445 bytes,
// from 85 up to 530.
template <int MODULES, typename Module = tele_c_pmbuspower_rc_channel<0, 0, 0>>
struct MIRVAK_PACKED tele_c_pmbuspower_rc {
    static constexpr int kModules = MODULES;
    using module_type = Module;
    float common;
    uint8_t channel_count;
    // All the places are present even when channel_count is smaller.
    Module rcChannel[MODULES];
};

// One DC group: two floats (8), a count and 2 values (9), a count and 20 values (81), then
// p_count, alarm and the two alert counts (4) make 102 bytes.
template <int M_SIZE, int N_SIZE, int P_SIZE, int ALERT_M_SIZE, int ALERT_P_SIZE>
struct MIRVAK_PACKED tele_c_pmbuspower_dc {
    static constexpr int kM_SIZE = M_SIZE;
    static constexpr int kN_SIZE = N_SIZE;
    static constexpr int kP_SIZE = P_SIZE;
    static constexpr int kALERT_M_SIZE = ALERT_M_SIZE;
    static constexpr int kALERT_P_SIZE = ALERT_P_SIZE;
    float out_v;
    float out_i;
    uint8_t m_count;
    float m_value[M_SIZE];
    uint8_t n_count;
    float n_value[N_SIZE];
    uint8_t p_count;
    float p_value[P_SIZE];
    uint8_t alarm;
    uint8_t alert_m_count;
    uint8_t alert_m[ALERT_M_SIZE];
    uint8_t alert_p_count;
    uint8_t alert_p[ALERT_P_SIZE];
};

using mirvak_ac_t = tele_c_pmbuspower_ac<8, 0>;
using mirvak_ac_channel_t = tele_c_pmbuspower_ac_channel<0, 0>;
using mirvak_rc_t = tele_c_pmbuspower_rc<40>;
using mirvak_rc_channel_t = tele_c_pmbuspower_rc_channel<0, 0, 0>;
using mirvak_dc_t = tele_c_pmbuspower_dc<2, 20, 0, 0, 0>;

// The members follow each other without padding, so the reserved runs are part of the format:
// dropping one moves everything behind it.
struct MIRVAK_PACKED mirvak_Data_t {
    uint32_t data_id;
    uint8_t reserved0[4];
    mirvak_ac_t ac;
    mirvak_rc_t rc;
    uint8_t reserved1[4];
    mirvak_dc_t dc;
    uint8_t reserved2[7];
    uint8_t time[7];
    uint8_t reserved3[4];
    mirvak_dc_t dc2;
    uint8_t reserved4[7];
};

// The published layout, offset by offset.
static_assert(sizeof(mirvak_ac_channel_t) == 22, "AC channel group is 22 bytes");
// Forty of these lie in a row, so one byte too many here would move the first DC group by 40.
static_assert(sizeof(mirvak_rc_channel_t) == 11, "rectifier module is 11 bytes");
static_assert(sizeof(mirvak_dc_t) == 102, "DC group is 102 bytes");
// Also covers the tail: reserved4 starts at 756 and its 7 bytes end the record, which no offset
// check would notice.
static_assert(sizeof(mirvak_Data_t) == 763, "record is 763 bytes");
static_assert(offsetof(mirvak_Data_t, data_id) == 0, "");
static_assert(offsetof(mirvak_Data_t, ac) == 8, "");
static_assert(offsetof(mirvak_Data_t, ac.common) == 8, "");
static_assert(offsetof(mirvak_Data_t, ac.channel_count) == 20, "");
static_assert(offsetof(mirvak_Data_t, ac.airlock_count) == 21, "");
static_assert(offsetof(mirvak_Data_t, ac.airlock) == 22, "");
static_assert(offsetof(mirvak_Data_t, ac.p40_43_count) == 30, "");
static_assert(offsetof(mirvak_Data_t, ac.common_alarm) == 31, "");
static_assert(offsetof(mirvak_Data_t, ac.acChannel) == 41, "");
static_assert(offsetof(mirvak_Data_t, ac.acChannel[1]) == 63, "");
static_assert(offsetof(mirvak_Data_t, ac.acChannel[0].a) == 41, "");
static_assert(offsetof(mirvak_Data_t, ac.acChannel[0].b) == 45, "");
static_assert(offsetof(mirvak_Data_t, ac.acChannel[0].c) == 49, "");
static_assert(offsetof(mirvak_Data_t, ac.acChannel[0].f) == 53, "");
static_assert(offsetof(mirvak_Data_t, ac.acChannel[0].p40_41_count) == 57, "");
static_assert(offsetof(mirvak_Data_t, ac.acChannel[0].alarm) == 58, "");
static_assert(offsetof(mirvak_Data_t, ac.acChannel[0].p40_44_count) == 62, "");
static_assert(offsetof(mirvak_Data_t, ac.acChannel[1].f) == 75, "");
static_assert(offsetof(mirvak_Data_t, ac.acChannel[1].p40_44_count) == 84, "");
static_assert(offsetof(mirvak_Data_t, rc) == 85, "");
static_assert(offsetof(mirvak_Data_t, rc.common) == 85, "");
static_assert(offsetof(mirvak_Data_t, rc.channel_count) == 89, "");
static_assert(offsetof(mirvak_Data_t, rc.rcChannel) == 90, "");
static_assert(offsetof(mirvak_Data_t, rc.rcChannel[0].p41_41_count) == 94, "");
static_assert(offsetof(mirvak_Data_t, rc.rcChannel[0].state) == 95, "");
static_assert(offsetof(mirvak_Data_t, rc.rcChannel[0].p41_43_count) == 98, "");
static_assert(offsetof(mirvak_Data_t, rc.rcChannel[0].alarm) == 99, "");
static_assert(offsetof(mirvak_Data_t, rc.rcChannel[0].p41_44_count) == 100, "");
// The last module starts at 519 and ends at 530, where reserved1 begins.
static_assert(offsetof(mirvak_Data_t, rc.rcChannel[39]) == 90 + 11 * 39, "");
static_assert(offsetof(mirvak_Data_t, reserved1) == 530, "");
static_assert(offsetof(mirvak_Data_t, dc) == 534, "");
static_assert(offsetof(mirvak_Data_t, dc.out_i) == 538, "");
static_assert(offsetof(mirvak_Data_t, dc.m_count) == 542, "");
static_assert(offsetof(mirvak_Data_t, dc.m_value) == 543, "");
static_assert(offsetof(mirvak_Data_t, dc.n_count) == 551, "");
static_assert(offsetof(mirvak_Data_t, dc.n_value) == 552, "");
static_assert(offsetof(mirvak_Data_t, dc.p_count) == 632, "");
static_assert(offsetof(mirvak_Data_t, dc.alarm) == 633, "");
static_assert(offsetof(mirvak_Data_t, dc.alert_m_count) == 634, "");
static_assert(offsetof(mirvak_Data_t, dc.alert_p_count) == 635, "");
static_assert(offsetof(mirvak_Data_t, reserved2) == 636, "");
static_assert(offsetof(mirvak_Data_t, time) == 643, "");
static_assert(offsetof(mirvak_Data_t, reserved3) == 650, "");
static_assert(offsetof(mirvak_Data_t, dc2) == 654, "");
static_assert(offsetof(mirvak_Data_t, dc2.out_i) == 658, "");
// dc2 has the type of dc, so the inner distances repeat: p_count lies 98 bytes in, at 534 + 98 =
// 632 and 654 + 98 = 752.
static_assert(offsetof(mirvak_Data_t, dc2.p_count) == 752, "");
static_assert(offsetof(mirvak_Data_t, dc2.alert_p_count) == 755, "");
static_assert(offsetof(mirvak_Data_t, reserved4) == 756, "");
