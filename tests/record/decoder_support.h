// SPDX-License-Identifier: Apache-2.0
// What the decoder tests share: a device whose record starts from a known
// non-zero pattern, a way to hand it a reply in a buffer of exactly the given
// length, and the record image a test expects, compared byte by byte.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "record/encoding.h"
#include "support/device_bench.h"  // capture_stdout
#include "support/probe.h"
#include "support/record_fields.h"

namespace dectest {

using Bytes = std::vector<uint8_t>;
using Op = int (MirvakProbe::*)(const unsigned char*, int);

constexpr int kRecord = 763;
constexpr uint8_t kFill = 0xEE;  // what "earlier content" is in these tests

// Record offsets of the published layout, from the field table.
constexpr int kAcCommon = fields::at("ac.common");  // ac.common[0..2]
constexpr int kAcChannelCount = fields::at("ac.channel_count");
constexpr int kAirlockCount = fields::at("ac.airlock_count");
constexpr int kAirlock = fields::at("ac.airlock");
constexpr int kP40_43Count = fields::at("ac.p40_43_count");
constexpr int kCommonAlarm = fields::at("ac.common_alarm");
constexpr int kAcReserved = fields::at("ac.reserved");
constexpr int ch(int i) { return fields::element("ac.acChannel", i); }  // ac.acChannel[i]
constexpr const char* kCh0 = "ac.acChannel[0]";
constexpr int kA = fields::in(kCh0, "a"), kB = fields::in(kCh0, "b"), kC = fields::in(kCh0, "c"),
              kF = fields::in(kCh0, "f"), kP40_41Count = fields::in(kCh0, "p40_41_count"),
              kChAlarm = fields::in(kCh0, "alarm"), kP40_44Count = fields::in(kCh0, "p40_44_count");
constexpr int kRcCommon = fields::at("rc.common");
constexpr int kRcChannelCount = fields::at("rc.channel_count");
constexpr int mod(int i) { return fields::element("rc.rcChannel", i); }  // rc.rcChannel[i]
constexpr const char* kMod0 = "rc.rcChannel[0]";
constexpr int kValue = fields::in(kMod0, "value"), kP41_41Count = fields::in(kMod0, "p41_41_count"),
              kState = fields::in(kMod0, "state"), kP41_43Count = fields::in(kMod0, "p41_43_count"),
              kModAlarm = fields::in(kMod0, "alarm"),
              kP41_44Count = fields::in(kMod0, "p41_44_count");
constexpr int kDc = fields::at("dc"), kDc2 = fields::at("dc2");
constexpr int kOutV = fields::in("dc", "out_v"), kOutI = fields::in("dc", "out_i"),
              kMCount = fields::in("dc", "m_count"), kMValue = fields::in("dc", "m_value"),
              kNCount = fields::in("dc", "n_count"), kNValue = fields::in("dc", "n_value"),
              kPCount = fields::in("dc", "p_count"), kDcAlarm = fields::in("dc", "alarm"),
              kAlertMCount = fields::in("dc", "alert_m_count"),
              kAlertPCount = fields::in("dc", "alert_p_count");
constexpr int kDcSize = fields::size("dc");

// The block each family writes: [begin, end) of the record.
struct Block {
    int begin, end;
};
constexpr Block kAcBlock{fields::at("ac"), fields::at("ac") + fields::size("ac")},
    kRcBlock{fields::at("rc"), fields::at("rc") + fields::size("rc")}, kDcBlock{kDc, kDc + kDcSize},
    kDc2Block{kDc2, kDc2 + kDcSize};

// A device as the decoders meet it, its record filled with kFill.
struct Device {
    MirvakProbe dev;
    Device() { std::memset(dev.bytes(), kFill, kRecord); }

    // The decoder on a heap copy of the first max(len, 0) bytes of the
    // reply (all of them by default): a read past them is caught under ASan.
    // What it printed is kept in `out`.
    int run(Op op, const Bytes& reply, int len) {
        const std::size_t n = len > 0 ? std::size_t(len) : 0;
        EXPECT_LE(n, reply.size());
        std::unique_ptr<uint8_t[]> buf(new uint8_t[n]);
        if (n) std::memcpy(buf.get(), reply.data(), n);
        int r = 0;
        out = bench::capture_stdout([&] { r = (dev.*op)(buf.get(), len); });
        return r;
    }
    int run(Op op, const Bytes& reply) { return run(op, reply, int(reply.size())); }
    std::string out;

    const uint8_t* bytes() const { return dev.bytes(); }
    uint8_t u8(int off) const { return dev.bytes()[off]; }
    float f32(int off) const { return rec::f32_le(dev.bytes() + off); }
    uint32_t bits(int off) const { return rec::u32_le(dev.bytes() + off); }
};

// The record image a test expects: the device's bytes before the decoder
// ran, with the fields it should write.
struct Image {
    uint8_t b[kRecord];
    explicit Image(const Device& d) { std::memcpy(b, d.bytes(), kRecord); }
    Image& u8(int off, uint8_t v) {
        b[off] = v;
        return *this;
    }
    Image& f32(int off, float v) {
        rec::put_f32_le(b + off, v);
        return *this;
    }
    Image& bits(int off, uint32_t v) {
        rec::put_u32_le(b + off, v);
        return *this;
    }
    Image& raw(int off, const Bytes& v) {
        std::memcpy(b + off, v.data(), v.size());
        return *this;
    }
};

// Every byte of the record against the expected image.
inline testing::AssertionResult Matches(const Image& want, const Device& d) {
    std::string diff;
    for (int i = 0; i < kRecord; ++i) {
        if (want.b[i] == d.bytes()[i]) continue;
        char line[64];
        std::snprintf(line, sizeof line, " [%d] %02X want %02X", i, d.bytes()[i], want.b[i]);
        diff += line;
    }
    if (diff.empty()) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "record differs:" << diff;
}

// Every byte outside [block.begin, block.end) as it was.
inline testing::AssertionResult OutsideUnchanged(const Image& before, const Device& d,
                                                 Block block) {
    for (int i = 0; i < kRecord; ++i) {
        if (i >= block.begin && i < block.end) continue;
        if (before.b[i] != d.bytes()[i])
            return testing::AssertionFailure() << "byte " << i << " outside the block changed";
    }
    return testing::AssertionSuccess();
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace dectest
