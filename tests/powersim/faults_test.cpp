// SPDX-License-Identifier: Apache-2.0
// Faults on the line: each kind as the host's reassembler sees it, and the
// selectors that pick the replies they spoil.
#include <gtest/gtest.h>

#include "sim_fixture.h"

namespace {

using simtest::Bytes;

// Builds simulated units from small JSON scenarios that list faults, polls them and checks what
// comes out. The output is a list of chunks, each with a delay and its bytes; tests of timing look
// at the chunks, while tests of content join them and run the result through the host's
// reassembler. A unit counts its replies and judges faults by that count and by the time passed
// in, so the order and the times of the polls on one unit matter.
powersim::Unit with_fault(const std::string& fault) {
    // The text lands inside the list's brackets as it stands, so a caller may pass several fault
    // objects separated by commas.
    return powersim::Unit(simtest::scenario(R"({"faults": [)" + fault + "]}"));
}

powersim::Output poll(powersim::Unit& unit, double now = 0) {
    return simtest::send(unit, 0x41, 0x42, {}, now);
}

// Each block makes its own unit, so no reply count or fault carries over from one kind to the
// next.
TEST(Faults, EachKindAsTheHostSeesIt) {
    {
        powersim::Unit unit = with_fault(R"({"kind": "bad_checksum"})");
        const auto ev = simtest::reassemble(simtest::joined(poll(unit)));
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_FALSE(ev[0].ok);
        EXPECT_EQ(ev[0].error, yd::FrameError::Checksum);
    }
    {
        powersim::Unit unit = with_fault(R"({"kind": "wrong_address"})");
        const auto ev = simtest::reassemble(simtest::joined(poll(unit)));
        ASSERT_EQ(ev.size(), 1u);
        ASSERT_TRUE(ev[0].ok);
        EXPECT_EQ(ev[0].frame.adr, 2);  // the unit's address + 1
        EXPECT_EQ(ev[0].frame.code, 0x00);
    }
    {
        // An address given in the fault replaces the default of the unit's own plus one.
        powersim::Unit unit = with_fault(R"({"kind": "wrong_address", "address": 9})");
        EXPECT_EQ(simtest::reassemble(simtest::joined(poll(unit)))[0].frame.adr, 9);
    }
    {
        powersim::Unit unit = with_fault(R"({"kind": "rtn", "code": "0x80"})");
        const auto ev = simtest::reassemble(simtest::joined(poll(unit)));
        ASSERT_EQ(ev.size(), 1u);
        ASSERT_TRUE(ev[0].ok);
        EXPECT_EQ(ev[0].frame.code, 0x80);
        EXPECT_TRUE(ev[0].frame.info.empty());
    }
    {
        powersim::Unit unit = with_fault(R"({"kind": "silence"})");
        EXPECT_TRUE(poll(unit).empty());
        EXPECT_EQ(unit.replies(), 1u);  // it counts as a reply all the same
    }
    {
        // In the raw string the escapes reach the JSON parser untouched, which turns them into a
        // carriage return and a zero byte: six characters of noise in all.
        powersim::Unit unit = with_fault(R"({"kind": "garbage", "text": "xx\r\u0000~?"})");
        const std::string wire = simtest::joined(poll(unit));
        // The length is given because the zero byte would otherwise end the literal after three
        // characters.
        EXPECT_EQ(wire.substr(0, 6), std::string("xx\r\0~?", 6));
        // The SOI in the noise starts a frame that the real SOI cuts short.
        const auto ev = simtest::reassemble(wire);
        ASSERT_EQ(ev.size(), 2u);
        EXPECT_EQ(ev[0].error, yd::FrameError::Truncated);
        EXPECT_TRUE(ev[1].ok);
    }
}

TEST(Faults, TruncatedFrameHasNoEnd) {
    // Limiting the fault to reply 1 leaves the second poll whole, which the end of the cut frame
    // depends on below.
    powersim::Unit unit = with_fault(R"({"kind": "truncate", "reply": 1, "keep": 20})");
    const std::string cut = simtest::joined(poll(unit));
    EXPECT_EQ(cut.size(), 20u);
    EXPECT_EQ(cut[0], '~');
    // One reassembler is fed both replies, since the unfinished frame has to survive from the
    // first feed to the second.
    yd::Reassembler host;
    EXPECT_TRUE(host.feed(reinterpret_cast<const uint8_t*>(cut.data()), cut.size()).empty());
    EXPECT_TRUE(host.in_frame());
    // The next reply's SOI ends the cut frame; that reply itself is good.
    const std::string next = simtest::joined(poll(unit));
    const auto ev = host.feed(reinterpret_cast<const uint8_t*>(next.data()), next.size());
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].error, yd::FrameError::Truncated);
    EXPECT_TRUE(ev[1].ok);

    powersim::Unit half = with_fault(R"({"kind": "truncate"})");
    powersim::Unit plain;
    const std::string whole = simtest::joined(poll(plain));
    // Without "keep" half of the reply goes out, rounded down for an odd length. The faultless
    // default unit supplies the full reply to compare with.
    EXPECT_EQ(simtest::joined(poll(half)), whole.substr(0, whole.size() / 2));
}

TEST(Faults, SplitReplyComesInPiecesWithPauses) {
    powersim::Unit unit(simtest::scenario(R"({"reply_delay_ms": 20,
        "faults": [{"kind": "split", "pieces": 4, "pause_ms": 150}]})"));
    const powersim::Output out = poll(unit);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_DOUBLE_EQ(out[0].delay, 0.020);
    // Only the first piece carries the reply delay; a later delay is the pause after the piece
    // before it.
    for (std::size_t i = 1; i < out.size(); ++i) EXPECT_DOUBLE_EQ(out[i].delay, 0.150);
    for (const powersim::Chunk& c : out) EXPECT_FALSE(c.bytes.empty());
    const auto ev = simtest::reassemble(simtest::joined(out));
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_TRUE(ev[0].ok);
}

TEST(Faults, DelayAddsToTheReplyDelay) {
    powersim::Unit unit(simtest::scenario(R"({"reply_delay_ms": 20,
        "faults": [{"kind": "delay", "ms": 1500, "command": "41/42"}]})"));
    // 20 ms of reply delay plus 1500 ms from the fault make 1.52 s. The next command, 41/43, does
    // not match the selector and keeps its 20 ms.
    EXPECT_DOUBLE_EQ(poll(unit)[0].delay, 1.52);
    EXPECT_DOUBLE_EQ(simtest::send(unit, 0x41, 0x43, {}, 0)[0].delay, 0.02);
}

// Replies count from 1, and a time window includes "from" but not "to": 4 to 8 takes the polls at
// 4 and 6 s. "times" counts spoilt replies, so with "from": 2 it takes those at 2 and 4 s. A
// command given as CID1 alone matches whatever CID2 follows.
TEST(Faults, SelectorsPickTheReplies) {
    // Which of six polls (at t = 0, 2, 4, ... 10) each fault spoils.
    const struct {
        const char* fault;
        // One flag for each poll in order, 1 where no reply may come.
        std::vector<bool> spoilt;
    } cases[] = {
        {R"({"kind": "silence", "reply": 3})", {0, 0, 1, 0, 0, 0}},
        {R"({"kind": "silence", "from": 4, "to": 8})", {0, 0, 1, 1, 0, 0}},
        {R"({"kind": "silence", "from": 6})", {0, 0, 0, 1, 1, 1}},
        {R"({"kind": "silence", "times": 2})", {1, 1, 0, 0, 0, 0}},
        {R"({"kind": "silence", "from": 2, "times": 2})", {0, 1, 1, 0, 0, 0}},
        {R"({"kind": "silence", "command": "41/43"})", {0, 1, 0, 1, 0, 1}},
        {R"({"kind": "silence", "command": "41"})", {1, 1, 1, 1, 1, 1}},
        {R"({"kind": "silence", "command": "40"})", {0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        // A fresh unit for each case, as reply counts and used-up "times" would otherwise leak
        // into the next one.
        powersim::Unit unit = with_fault(c.fault);
        for (int i = 0; i < 6; ++i) {
            // Even polls ask for the analog values, odd ones the switch status.
            const uint8_t cid2 = i % 2 == 0 ? 0x42 : 0x43;
            const bool silent = simtest::send(unit, 0x41, cid2, {}, 2.0 * i).empty();
            EXPECT_EQ(silent, bool(c.spoilt[std::size_t(i)])) << c.fault << " poll " << i;
        }
    }
}

TEST(Faults, SeveralOnOneReply) {
    powersim::Unit unit = with_fault(R"({"kind": "garbage", "text": "zz"},
                                        {"kind": "bad_checksum"},
                                        {"kind": "split", "pieces": 2})");
    const powersim::Output out = poll(unit);
    // The garbage adds no chunk of its own: noise and frame together are what the split cuts in
    // two.
    ASSERT_EQ(out.size(), 2u);
    const std::string wire = simtest::joined(out);
    EXPECT_EQ(wire.substr(0, 3), "zz~");
    const auto ev = simtest::reassemble(wire);
    // "zz" holds no SOI, so the noise yields no event and only the spoilt frame is reported.
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].error, yd::FrameError::Checksum);
}

// The line's own troubles: a reply sent twice, noise in the turnaround and
// another master's burst after the reply, each as chunks with their pauses.
TEST(Faults, DoubledReplyNoiseAndBurstAreChunksOfTheirOwn) {
    powersim::Unit plain;
    const std::string reply = simtest::joined(poll(plain));
    const struct {
        const char* fault;
        // Each delay counts from the chunk before. Noise after 5 ms thus gives 0.005 and then the
        // reply's full 0.02, not the 0.015 left of it.
        std::vector<powersim::Chunk> chunks;
    } cases[] = {
        {R"({"kind": "doubled"})", {{0.02, reply}, {0, reply}}},
        {R"({"kind": "doubled", "after_ms": 30})", {{0.02, reply}, {0.03, reply}}},
        {R"({"kind": "noise", "text": "\u0000~20", "after_ms": 5})",
         {{0.005, std::string("\0~20", 4)}, {0.02, reply}}},
        {R"({"kind": "noise"})", {{0, "#?!noise\r\n"}, {0.02, reply}}},
        {R"({"kind": "burst", "after_ms": 1})",
         {{0.02, reply}, {0.001, yd::encode(0x20, 2, 0x40, 0x4F, nullptr, 0)}}},
        {R"({"kind": "burst", "text": "~~~"})", {{0.02, reply}, {0, "~~~"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        // The scenario is put together here because with_fault sets no reply delay, and the
        // expected chunks need the 20 ms.
        powersim::Unit unit(simtest::scenario(std::string(R"({"reply_delay_ms": 20, "faults": [)") +
                                              c.fault + "]}"));
        const powersim::Output out = poll(unit);
        ASSERT_EQ(out.size(), c.chunks.size());
        for (std::size_t i = 0; i < out.size(); ++i) {
            EXPECT_DOUBLE_EQ(out[i].delay, c.chunks[i].delay) << i;
            EXPECT_EQ(out[i].bytes, c.chunks[i].bytes) << i;
        }
    }
    // The copy is of the frame as spoilt, without the noise before it.
    powersim::Unit both = with_fault(R"({"kind": "doubled"}, {"kind": "garbage", "text": "zz"},
                                        {"kind": "bad_checksum"})");
    const powersim::Output out = poll(both);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].bytes, "zz" + out[1].bytes);
    EXPECT_EQ(simtest::reassemble(out[1].bytes)[0].error, yd::FrameError::Checksum);
}

}  // namespace
