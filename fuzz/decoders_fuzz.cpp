// SPDX-License-Identifier: Apache-2.0
// Arbitrary replies and lengths through the reply decoders of one family,
// chosen at build time (MIRVAK_DECODERS_AC, _RC or _DC).
//
// Input: [decoder] [length] [record fill] [module count or current factor]
// then the reply. The reply sits in a heap buffer of exactly the length the
// decoder is given (none for a length of 0 or below), so any read past it is
// caught. Every record byte outside the decoder's own block must stay as it
// was, and the result must be -1 or a byte count within the length.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz/harness.h"
#include "record/decoders.h"

namespace {

using Run = int (*)(mirvak_Data_t&, int dc_i_adjust, const uint8_t*, int);

struct Decoder {
    Run run;
    std::size_t begin, size;  // the block it may write
    bool dc_analog;           // may return the whole length (user-defined values)
};

#if defined(MIRVAK_DECODERS_AC)
constexpr std::size_t kAc = offsetof(mirvak_Data_t, ac);
const Decoder kDecoders[] = {
    {[](mirvak_Data_t& d, int, const uint8_t* p, int n) {
         return rec::decode_ac_analog<rec::FloatForm>(d.ac, p, n);
     },
     kAc, sizeof(mirvak_ac_t), false},
    {[](mirvak_Data_t& d, int, const uint8_t* p, int n) {
         return rec::decode_ac_analog<rec::WholeForm>(d.ac, p, n);
     },
     kAc, sizeof(mirvak_ac_t), false},
    {[](mirvak_Data_t& d, int, const uint8_t* p, int n) {
         return rec::decode_ac_switch(d.ac, p, n);
     },
     kAc, sizeof(mirvak_ac_t), false},
    {[](mirvak_Data_t& d, int, const uint8_t* p, int n) {
         return rec::decode_ac_alarm(d.ac, p, n);
     },
     kAc, sizeof(mirvak_ac_t), false},
};
#elif defined(MIRVAK_DECODERS_RC)
constexpr std::size_t kRc = offsetof(mirvak_Data_t, rc);
const Decoder kDecoders[] = {
    {[](mirvak_Data_t& d, int, const uint8_t* p, int n) {
         return rec::decode_rc_analog<rec::FloatForm>(d.rc, p, n);
     },
     kRc, sizeof(mirvak_rc_t), false},
    {[](mirvak_Data_t& d, int, const uint8_t* p, int n) {
         return rec::decode_rc_analog<rec::WholeForm>(d.rc, p, n);
     },
     kRc, sizeof(mirvak_rc_t), false},
    {[](mirvak_Data_t& d, int, const uint8_t* p, int n) {
         return rec::decode_rc_switch(d.rc, p, n);
     },
     kRc, sizeof(mirvak_rc_t), false},
    {[](mirvak_Data_t& d, int, const uint8_t* p, int n) {
         return rec::decode_rc_alarm(d.rc, p, n);
     },
     kRc, sizeof(mirvak_rc_t), false},
};
#elif defined(MIRVAK_DECODERS_DC)
constexpr std::size_t kDc = offsetof(mirvak_Data_t, dc), kDc2 = offsetof(mirvak_Data_t, dc2);
const Decoder kDecoders[] = {
    {[](mirvak_Data_t& d, int adj, const uint8_t* p, int n) {
         return rec::decode_dc_analog<rec::FloatForm>(d.dc, adj, p, n);
     },
     kDc, sizeof(mirvak_dc_t), true},
    {[](mirvak_Data_t& d, int adj, const uint8_t* p, int n) {
         return rec::decode_dc_analog<rec::HundredthsForm>(d.dc, adj, p, n);
     },
     kDc, sizeof(mirvak_dc_t), true},
    {[](mirvak_Data_t& d, int adj, const uint8_t* p, int n) {
         return rec::decode_dc_analog<rec::FloatForm>(d.dc2, adj, p, n);
     },
     kDc2, sizeof(mirvak_dc_t), true},
    {[](mirvak_Data_t& d, int adj, const uint8_t* p, int n) {
         return rec::decode_dc_analog<rec::HundredthsForm>(d.dc2, adj, p, n);
     },
     kDc2, sizeof(mirvak_dc_t), true},
    {[](mirvak_Data_t& d, int, const uint8_t* p, int n) {
         return rec::decode_dc_alarm(d.dc, p, n);
     },
     kDc, sizeof(mirvak_dc_t), false},
    {[](mirvak_Data_t& d, int, const uint8_t* p, int n) {
         return rec::decode_dc_alarm(d.dc2, p, n);
     },
     kDc2, sizeof(mirvak_dc_t), false},
};
#else
#error "choose a decoder family"
#endif
constexpr int kCount = int(sizeof kDecoders / sizeof kDecoders[0]);

// Lengths of 0 and below: the decoder must read nothing at all.
constexpr int kEmptyLengths[] = {0, -1, -2, -255, -65536, INT_MIN + 1, INT_MIN, 0};

// The length handed to the decoder: the whole reply for most modes, else
// one of the empty lengths.
int length_of(uint8_t mode, std::size_t available) {
    if (mode < 0xF8) return int(available);
    return kEmptyLengths[mode - 0xF8];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::quiet();
    if (size < 4) return 0;
    const Decoder& dec = kDecoders[data[0] % kCount];
    const std::size_t available = size - 4 > 4096 ? 4096 : size - 4;
    const int len = length_of(data[1], available);

    mirvak_Data_t record;
    std::memset(&record, data[2], sizeof record);
    record.rc.channel_count = data[3];  // the module count the status replies follow
    const int dc_i_adjust = int8_t(data[3]);
    uint8_t before[sizeof record];
    std::memcpy(before, &record, sizeof record);

    const std::size_t n = len > 0 ? std::size_t(len) : 0;
    std::unique_ptr<uint8_t[]> reply(new uint8_t[n]);
    if (n) std::memcpy(reply.get(), data + 4, n);
    const int r = dec.run(record, dc_i_adjust, reply.get(), len);

    // The result: -1, or bytes taken within the length.
    if (r < -1 || r > (len > 0 ? len : 0)) std::abort();
    if (len <= 0 && r != -1) std::abort();
    if (dec.dc_analog && r >= 0 && r != len) {
        // Only a complete layout without user-defined values stops short.
        const std::size_t p_count = dec.begin + offsetof(mirvak_dc_t, p_count);
        if (reinterpret_cast<const uint8_t*>(&record)[p_count] > mirvak_dc_t::kP_SIZE) std::abort();
    }

    // Nothing outside the block, nor the block's reserved bytes; with no
    // bytes to read, nothing at all.
    const uint8_t* after = reinterpret_cast<const uint8_t*>(&record);
    for (std::size_t i = 0; i < sizeof record; ++i) {
        const bool inside = i >= dec.begin && i < dec.begin + dec.size;
        if ((!inside || len <= 0) && after[i] != before[i]) std::abort();
    }
    const std::size_t reserved = offsetof(mirvak_Data_t, ac.reserved);
    if (std::memcmp(after + reserved, before + reserved, sizeof record.ac.reserved) != 0)
        std::abort();
    return 0;
}
