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

#include "support/device_bench.h"  // capture_stdout
#include "record/encoding.h"
#include "support/probe.h"

namespace dectest {

using Bytes = std::vector<uint8_t>;
using Op = int (MirvakProbe::*)(const unsigned char*, int);

constexpr int kRecord = 763;
constexpr uint8_t kFill = 0xEE;  // what "earlier content" is in these tests

// Record offsets of the published layout.
constexpr int kAcCommon = 8;  // ac.common[0..2]
constexpr int kAcChannelCount = 20;
constexpr int kAirlockCount = 21;
constexpr int kAirlock = 22;
constexpr int kP40_43Count = 30;
constexpr int kCommonAlarm = 31;
constexpr int kAcReserved = 34;
constexpr int ch(int i) { return 41 + 22 * i; }  // ac.acChannel[i]
constexpr int kA = 0, kB = 4, kC = 8, kF = 12, kP40_41Count = 16, kChAlarm = 17, kP40_44Count = 21;
constexpr int kRcCommon = 85;
constexpr int kRcChannelCount = 89;
constexpr int mod(int i) { return 90 + 11 * i; }  // rc.rcChannel[i]
constexpr int kValue = 0, kP41_41Count = 4, kState = 5, kP41_43Count = 8, kModAlarm = 9,
              kP41_44Count = 10;
constexpr int kDc = 534, kDc2 = 654;
constexpr int kOutV = 0, kOutI = 4, kMCount = 8, kMValue = 9, kNCount = 17, kNValue = 18,
              kPCount = 98, kDcAlarm = 99, kAlertMCount = 100, kAlertPCount = 101;
constexpr int kDcSize = 102;

// The block each family writes: [begin, end) of the record.
struct Block {
    int begin, end;
};
constexpr Block kAcBlock{8, 85}, kRcBlock{85, 530}, kDcBlock{kDc, kDc + kDcSize},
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
