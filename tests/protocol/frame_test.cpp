// SPDX-License-Identifier: Apache-2.0
// Encoding and reassembly of YD/T 1363.3 frames, checked against hand-worked
// examples of the line.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "protocol/yd1363.h"

namespace {

std::vector<yd::Event> feed(yd::Reassembler& r, const std::string& s) {
    return r.feed(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

std::vector<yd::Event> feed_once(const std::string& s) {
    yd::Reassembler r;
    return feed(r, s);
}

// A wire frame from the characters between SOI and the checksum, with the
// checksum those characters call for (so that a test can break one check
// while every other holds).
std::string frame_of(const std::string& body) {
    char sum[5];
    std::snprintf(sum, sizeof sum, "%04X", unsigned(yd::checksum(body.data(), body.size())));
    return std::string(1, yd::kSOI) + body + sum + yd::kEOI;
}

// The good frame of the line's worked example: VER 0x20, ADR 0x01, CID1
// 0x40, CID2 0x43, LENGTH E002, INFO 0x00, CHKSUM FD3B.
const std::string kExample = "~20014043E00200FD3B\r";

void expect_frame(const yd::Event& ev, uint8_t ver, uint8_t adr, uint8_t cid1, uint8_t code,
                  const std::vector<uint8_t>& info) {
    ASSERT_TRUE(ev.ok) << yd::to_string(ev.error);
    EXPECT_EQ(ev.frame.ver, ver);
    EXPECT_EQ(ev.frame.adr, adr);
    EXPECT_EQ(ev.frame.cid1, cid1);
    EXPECT_EQ(ev.frame.code, code);
    EXPECT_EQ(ev.frame.info, info);
    EXPECT_EQ(ev.frame.lenid, 2 * info.size());
}

TEST(Framing, LengthField) {
    EXPECT_EQ(yd::length_field(0x012), 0xD012);
    EXPECT_EQ(yd::length_field(0x002), 0xE002);
    EXPECT_EQ(yd::length_field(0x000), 0x0000);
    // Nibble sum 0xF + 0xF + 0xE = 44, 44 mod 16 = 12, negated 4.
    EXPECT_EQ(yd::length_field(0xFFE), 0x4FFE);
}

TEST(Framing, EncodeWorkedExample) {
    const uint8_t info[] = {0x00};
    EXPECT_EQ(yd::encode(0x20, 0x01, 0x40, 0x43, info, 1), kExample);
    // No INFO: LENGTH 0000, 18 characters in all.
    const std::string bare = yd::encode(0x20, 0x01, 0x41, 0x42, nullptr, 0);
    EXPECT_EQ(bare.substr(0, 13), "~200141420000");
    EXPECT_EQ(bare.size(), 18u);
    EXPECT_EQ(feed_once(bare).size(), 1u);
}

TEST(Framing, EncodeRefusesInfoThatDoesNotFit) {
    std::vector<uint8_t> info(yd::kMaxInfoBytes + 1, 0x11);
    EXPECT_TRUE(yd::encode(0x20, 1, 0x41, 0x42, info.data(), info.size()).empty());
    info.pop_back();
    const std::string longest = yd::encode(0x20, 1, 0x41, 0x42, info.data(), info.size());
    EXPECT_EQ(longest.size(), 18 + 2 * yd::kMaxInfoBytes);
    const auto events = feed_once(longest);
    ASSERT_EQ(events.size(), 1u);
    expect_frame(events[0], 0x20, 1, 0x41, 0x42, info);
}

TEST(Reassembler, WorkedExampleAndLowerCase) {
    auto events = feed_once(kExample);
    ASSERT_EQ(events.size(), 1u);
    expect_frame(events[0], 0x20, 0x01, 0x40, 0x43, {0x00});

    // Lower-case hex is accepted; the checksum covers the characters as sent.
    events = feed_once(frame_of("200141c0c00400ab"));
    ASSERT_EQ(events.size(), 1u);
    expect_frame(events[0], 0x20, 0x01, 0x41, 0xC0, {0x00, 0xAB});
}

TEST(Reassembler, FrameSplitAtEveryPoint) {
    const uint8_t info[] = {0x11, 0x00, 0xFF, 0x42, 0x56, 0x00};
    const std::string wire = yd::encode(0x21, 0x07, 0x42, 0x00, info, sizeof info);
    const std::vector<uint8_t> want(info, info + sizeof info);
    for (std::size_t cut = 0; cut < wire.size(); ++cut) {
        yd::Reassembler r;
        auto first = feed(r, wire.substr(0, cut));
        auto second = feed(r, wire.substr(cut));
        ASSERT_TRUE(first.empty()) << "cut " << cut;
        ASSERT_EQ(second.size(), 1u) << "cut " << cut;
        expect_frame(second[0], 0x21, 0x07, 0x42, 0x00, want);
    }
    // One byte at a time.
    yd::Reassembler r;
    std::vector<yd::Event> all;
    for (char c : wire) {
        auto ev = feed(r, std::string(1, c));
        all.insert(all.end(), ev.begin(), ev.end());
    }
    ASSERT_EQ(all.size(), 1u);
    expect_frame(all[0], 0x21, 0x07, 0x42, 0x00, want);
}

TEST(Reassembler, FramesBackToBackWithGarbageBetween) {
    const uint8_t a[] = {0x01};
    const uint8_t b[] = {0x02, 0x03};
    const std::string stream = "\x00\xFFnoise" + yd::encode(0x20, 1, 0x40, 0x00, a, 1) +
                               yd::encode(0x20, 1, 0x41, 0x00, b, 2) + "\r\r junk " +
                               yd::encode(0x20, 1, 0x42, 0x00, nullptr, 0);
    auto events = feed_once(std::string("\x00", 1) + stream);
    ASSERT_EQ(events.size(), 3u);
    expect_frame(events[0], 0x20, 1, 0x40, 0x00, {0x01});
    expect_frame(events[1], 0x20, 1, 0x41, 0x00, {0x02, 0x03});
    expect_frame(events[2], 0x20, 1, 0x42, 0x00, {});
}

TEST(Reassembler, EachErrorType) {
    struct Case {
        const char* what;
        std::string wire;
        yd::FrameError error;
    };
    const Case cases[] = {
        {"letter outside hex in CID2", frame_of("2001404GE00200"), yd::FrameError::NotHex},
        {"space in the header", frame_of("2001 043E00200"), yd::FrameError::NotHex},
        {"space in the checksum", "~20014043E00200FD3 \r", yd::FrameError::NotHex},
        {"lone space in INFO", frame_of("20014043E0040 00"), yd::FrameError::NotHex},
        {"control byte in INFO", frame_of("20014043E0020\x01"), yd::FrameError::NotHex},
        {"odd count", "~20014043E0020FD3B\r", yd::FrameError::OddCount},
        {"LCHKSUM wrong", frame_of("20014043F00200"), yd::FrameError::LengthChecksum},
        {"LENID 18, 2 sent", frame_of("20014043D01200"), yd::FrameError::LengthMismatch},
        {"LENID 2, 4 sent", frame_of("20014043E0020000"), yd::FrameError::LengthMismatch},
        {"shorter than a header", "~20014043\r", yd::FrameError::LengthMismatch},
        {"empty frame", "~\r", yd::FrameError::LengthMismatch},
        {"CHKSUM off by one", "~20014043E00200FD3C\r", yd::FrameError::Checksum},
        {"cut short by a new SOI", "~2001404", yd::FrameError::Truncated},
        {"no EOI in time", "~" + std::string(yd::kMaxFrameChars, '0'), yd::FrameError::TooLong},
    };
    for (const auto& c : cases) {
        yd::Reassembler r;
        // Each bad frame is followed by a good one, which must come through.
        auto events = feed(r, c.wire + kExample);
        ASSERT_EQ(events.size(), 2u) << c.what;
        EXPECT_FALSE(events[0].ok) << c.what;
        EXPECT_EQ(events[0].error, c.error) << c.what << ": " << yd::to_string(events[0].error);
        expect_frame(events[1], 0x20, 0x01, 0x40, 0x43, {0x00});
    }
}

TEST(Reassembler, LongestFrameBodyIsNotTooLong) {
    // 12 + 4095 + 4 characters is the longest a frame can be; with LENID 4095
    // it is refused for its odd count, not for its length.
    const std::string body = "200141C0" + std::string("0FFF") + std::string(4095, '0') + "0000";
    auto events = feed_once("~" + body + "\r");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].error, yd::FrameError::OddCount);
}

TEST(Reassembler, SpacePairsDecodeToBlankBytes) {
    // INFO 0x00, then a two-byte value sent as four spaces, then 0x41.
    const uint8_t info[] = {0x00, 0xAA, 0xBB, 0x41};
    const bool blank[] = {false, true, true, false};
    const std::string wire = yd::encode_blanks(0x20, 1, 0x40, 0x00, info, blank, 4);
    EXPECT_EQ(wire.substr(13, 8), "00    41");
    // The checksum covers the spaces as sent.
    EXPECT_EQ(wire, frame_of("200140008008"
                             "00    41"));
    auto events = feed_once(wire);
    ASSERT_EQ(events.size(), 1u);
    expect_frame(events[0], 0x20, 1, 0x40, 0x00, {0x00, 0x20, 0x20, 0x41});

    // No blanks: the same as encode.
    EXPECT_EQ(yd::encode_blanks(0x20, 1, 0x40, 0x00, info, nullptr, 4),
              yd::encode(0x20, 1, 0x40, 0x00, info, 4));
}

TEST(Reassembler, ResetDropsAPartialFrame) {
    yd::Reassembler r;
    EXPECT_TRUE(feed(r, kExample.substr(0, 10)).empty());
    EXPECT_TRUE(r.in_frame());
    r.reset();
    EXPECT_FALSE(r.in_frame());
    // The rest of the old frame is garbage now; the next frame comes through.
    auto events = feed(r, kExample.substr(10) + kExample);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].ok);
}

}  // namespace
