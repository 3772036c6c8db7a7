// SPDX-License-Identifier: Apache-2.0
// The bus on the caller's clock: each character crosses in its own
// character time to every other end, and characters of two ends that
// overlap in time are garbled for everyone and counted once a stretch; an
// end at another speed than the bus's neither sends nor hears a character
// as it was.
#include "powersim/bus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr double kChar = 10.0 / 9600;

void write(powersim::Bus& bus, std::size_t end, const std::string& text, double t) {
    bus.write(end, reinterpret_cast<const uint8_t*>(text.data()), text.size(), t);
}

TEST(Bus, EachCharacterCrossesInItsOwnTimeToTheOtherEnds) {
    for (bool echo : {false, true}) {
        SCOPED_TRACE(echo);
        powersim::Bus bus(3, kChar, echo);
        std::vector<std::string> heard(3);
        write(bus, 0, "~20", 0);
        EXPECT_DOUBLE_EQ(bus.next_due(), kChar);
        bus.run(1.5 * kChar, heard);
        EXPECT_EQ(heard[1], "~");
        bus.run(3 * kChar, heard);
        EXPECT_EQ(heard[1], "~20");
        EXPECT_EQ(heard[2], "~20");
        EXPECT_EQ(heard[0], echo ? "~20" : "");
        EXPECT_EQ(bus.next_due(), powersim::kNever);
        // A write after a quiet spell starts when it comes; one behind
        // another end's characters starts after them, one at a time.
        write(bus, 1, "AB", 10);
        write(bus, 1, "C", 10);
        bus.run(10 + 2.5 * kChar, heard);
        EXPECT_EQ(heard[0], std::string(echo ? "~20" : "") + "AB");
        bus.run(10 + 3 * kChar, heard);
        EXPECT_EQ(heard[2], "~20ABC");
        EXPECT_EQ(bus.counts(1).wrote, 3u);
        EXPECT_EQ(bus.counts(2).heard, 6u);
        EXPECT_EQ(bus.counts(2).wrote, 0u);
        EXPECT_EQ(bus.collisions(), 0u);
    }
}

TEST(Bus, OverlappingCharactersGarbleBothWritersAndCountOnce) {
    powersim::Bus bus(3, kChar, true);
    std::vector<std::string> heard(3);
    // End 0's "AB" spans 0..2; end 1's "C" comes half a character in and
    // overlaps both. The line carries two character times of garble.
    write(bus, 0, "AB", 0);
    write(bus, 1, "C", 0.5 * kChar);
    bus.run(1, heard);
    ASSERT_EQ(heard[2].size(), 2u);
    for (char c : heard[2]) {
        EXPECT_TRUE(uint8_t(c) & 0x80) << int(uint8_t(c));
        EXPECT_NE(c, '~');
    }
    EXPECT_EQ(heard[0], heard[2]);  // each writer hears the garbled line
    EXPECT_EQ(bus.counts(0).garbled, 2u);
    EXPECT_EQ(bus.counts(1).garbled, 1u);
    EXPECT_EQ(bus.collisions(), 1u);

    // Back to back without overlap is clean; a second overlap counts again,
    // and aligned characters of a long stretch count once.
    heard.assign(3, "");
    write(bus, 0, "DE", 2);
    write(bus, 1, "F", 2 + 2 * kChar);
    bus.run(3, heard);
    EXPECT_EQ(heard[2], "DEF");
    write(bus, 0, "GHIJ", 4);
    write(bus, 1, "KLMN", 4);
    bus.run(5, heard);
    EXPECT_EQ(heard[2].size(), 3u + 4u);
    EXPECT_EQ(bus.counts(0).garbled, 6u);
    EXPECT_EQ(bus.counts(1).garbled, 5u);
    EXPECT_EQ(bus.collisions(), 2u);
}

// However many ends talk at once, the line carries one character time at a
// time: ten writers at staggered starts deliver no more than the line's
// rate, all garbled, and a clean character after them crosses whole.
TEST(Bus, TenWritersAtOnceCarryNoMoreThanOneLine) {
    constexpr std::size_t kEnds = 11;  // ten writers and a listener
    powersim::Bus bus(kEnds, kChar, false);
    std::vector<std::string> heard(kEnds);
    const std::string text(100, 'x');
    for (std::size_t i = 0; i < 10; ++i) write(bus, i, text, double(i) * 0.1 * kChar);
    bus.run(1, heard);
    // The stretch lasts from 0 to the last writer's end, 100.9 characters.
    const std::string& line = heard[10];
    EXPECT_GE(line.size(), 100u);
    EXPECT_LE(line.size(), 101u);
    for (char c : line) EXPECT_TRUE(uint8_t(c) & 0x80) << int(uint8_t(c));
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(bus.counts(i).garbled, 100u) << i;
    EXPECT_EQ(bus.collisions(), 1u);
    write(bus, 3, "~", 2);
    bus.run(3, heard);
    EXPECT_EQ(heard[10].back(), '~');
}

// The writer's speed when it writes counts, and each listener's when the
// character crosses; an end back in step is clean again. A garbled
// character is never one of the protocol's (top bit set).
TEST(Bus, AnEndOutOfStepGarblesWhatItSendsAndHears) {
    powersim::Bus bus(3, kChar, false);
    std::vector<std::string> heard(3);
    const std::string frame = "~2001404F0000FD99\r";
    bus.set_in_step(0, false);
    write(bus, 0, frame, 0);
    bus.set_in_step(0, true);  // too late for what it wrote
    bus.run(1, heard);
    for (std::size_t end : {1u, 2u}) {
        ASSERT_EQ(heard[end].size(), frame.size());
        for (char c : heard[end]) EXPECT_TRUE(uint8_t(c) & 0x80) << int(uint8_t(c));
    }
    EXPECT_EQ(bus.counts(0).off_speed, frame.size());
    EXPECT_EQ(bus.counts(0).garbled, 0u);  // no collision
    EXPECT_EQ(bus.collisions(), 0u);

    heard.assign(3, "");
    bus.set_in_step(2, false);
    write(bus, 1, frame, 2);
    bus.run(3, heard);
    EXPECT_EQ(heard[0], frame);
    ASSERT_EQ(heard[2].size(), frame.size());
    for (char c : heard[2]) EXPECT_TRUE(uint8_t(c) & 0x80) << int(uint8_t(c));
    EXPECT_EQ(bus.counts(2).misheard, frame.size());
    EXPECT_EQ(bus.counts(0).misheard, 0u);
    EXPECT_EQ(bus.counts(1).off_speed, 0u);

    heard.assign(3, "");
    bus.set_in_step(2, true);
    write(bus, 1, frame, 4);
    bus.run(5, heard);
    EXPECT_EQ(heard[2], frame);
}

}  // namespace
