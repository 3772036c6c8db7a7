// SPDX-License-Identifier: Apache-2.0
// The line's pace as powersim plays it, on the caller's clock: a command is
// taken only once its characters' line time has passed, and reply characters
// go out no faster than one a character time, each at its own.
#include "powersim/pacing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "powersim/runner.h"
#include "protocol/yd1363.h"

namespace {

const double c = powersim::char_time(9600);  // 1.04 ms

std::string command(uint8_t adr = 1) { return yd::encode(0x20, adr, 0x41, 0x42, nullptr, 0); }

void arrive(powersim::Pacer& p, const std::string& bytes, double t) {
    p.arrive(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), t);
}

powersim::Output reply(const std::string& bytes, double delay = 0) {
    return {powersim::Chunk{delay, bytes}};
}

// Sends what is due at each of `times` and returns how many characters had
// gone by each.
std::vector<std::size_t> release(powersim::Pacer& p, const std::vector<double>& times) {
    std::vector<std::size_t> gone;
    std::size_t total = 0;
    for (double t : times) {
        const std::size_t n = p.due(t).size();
        p.sent(n);
        total += n;
        gone.push_back(total);
    }
    return gone;
}

TEST(Pacing, CommandIsTakenOnceItsLineTimeHasPassed) {
    const std::string cmd = command();
    ASSERT_EQ(cmd.size(), 18u);
    powersim::Pacer p(c);
    arrive(p, cmd, 2.0);  // written at once, as a host writes to a pty
    EXPECT_DOUBLE_EQ(p.next_received(), 2.0 + 18 * c);
    // Before that only the characters already on their way are taken, and no EOI.
    const auto early = p.take_received(2.0 + 17.5 * c);
    ASSERT_EQ(early.size(), 1u);
    EXPECT_EQ(early[0].bytes, cmd.substr(0, 17));
    const auto rest = p.take_received(2.0 + 18 * c);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].bytes, "\r");
    EXPECT_DOUBLE_EQ(rest[0].at, 2.0 + 18 * c);
    EXPECT_EQ(p.next_received(), powersim::kNever);
    EXPECT_EQ(p.backlog(), 0u);
}

TEST(Pacing, CharactersQueueBehindEachOtherAndAfterAnIdleLine) {
    const std::string a = command(1), b = command(3);
    powersim::Pacer p(c);
    // Two commands in one write: the second ends 18 character times later.
    arrive(p, a + b, 0.0);
    // A third arrives in two parts, the second after the line went idle.
    arrive(p, a.substr(0, 10), 1.0);
    arrive(p, a.substr(10), 1.0 + 30 * c);
    const auto pieces = p.take_received(2.0);  // woken late: all at once, each with its own time
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].bytes, a);
    EXPECT_DOUBLE_EQ(pieces[0].at, 18 * c);
    EXPECT_EQ(pieces[1].bytes, b);
    EXPECT_DOUBLE_EQ(pieces[1].at, 36 * c);
    EXPECT_EQ(pieces[2].bytes, a);
    EXPECT_NEAR(pieces[2].at, 1.0 + 38 * c, 1e-12);
}

TEST(Pacing, ReplyCharactersGoOneACharacterTime) {
    const std::string wire(60, 'x');
    powersim::Pacer p(c);
    p.send(reply(wire, 0.010), 1.0);  // 10 ms after the command was received
    const double begin = 1.010;
    EXPECT_DOUBLE_EQ(p.next_due(), begin + c);
    std::vector<double> times;
    for (double t = 0.99; t < begin + 70 * c; t += c / 3) times.push_back(t);
    const std::vector<std::size_t> gone = release(p, times);
    for (std::size_t i = 0; i < times.size(); ++i) {
        // Never more than the characters whose time has passed by then, and
        // never fewer (the schedule does not slip).
        const double line = (times[i] - begin) / c;
        const std::size_t allowed =
            line < 0 ? 0 : std::min<std::size_t>(60, std::size_t(line + 1e-6));
        EXPECT_EQ(gone[i], allowed) << "at " << times[i];
    }
    EXPECT_FALSE(p.sending());
}

TEST(Pacing, LateWakeCatchesUpWithoutShiftingTheSchedule) {
    powersim::Pacer p(c);
    p.send(reply(std::string(40, 'x')), 0.0);
    // Woken 10.5 character times in: the 10 whose time has passed go together.
    EXPECT_EQ(release(p, {10.5 * c}), std::vector<std::size_t>{10});
    EXPECT_DOUBLE_EQ(p.next_due(), 11 * c);
    // A write that took only part of them: the rest stay due.
    EXPECT_EQ(p.due(20 * c).size(), 10u);
    p.sent(4);
    EXPECT_EQ(p.due(20 * c).size(), 6u);
}

TEST(Pacing, PiecesPauseAfterTheLineAndRepliesWaitForIt) {
    powersim::Pacer p(c);
    // A reply split in two with a 40 ms pause, then a reply to a command that
    // came while the first was still going out.
    p.send(
        {powersim::Chunk{0.0, std::string(10, 'a')}, powersim::Chunk{0.040, std::string(10, 'b')}},
        0.0);
    p.send(reply(std::string(5, 'c')), 0.001);
    EXPECT_EQ(release(p, {10 * c}), std::vector<std::size_t>{10});
    EXPECT_DOUBLE_EQ(p.next_due(), 10 * c + 0.040 + c);
    EXPECT_EQ(release(p, {10 * c + 0.040 + 10 * c}), std::vector<std::size_t>{10});
    // The third starts where the second ended.
    EXPECT_DOUBLE_EQ(p.next_due(), 20 * c + 0.040 + c);
}

TEST(Pacing, WithoutPaceEverythingGoesAtItsTime) {
    powersim::Pacer p(0.0);
    const std::string cmd = command();
    arrive(p, cmd, 5.0);
    const auto pieces = p.take_received(5.0);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_DOUBLE_EQ(pieces[0].at, 5.0);
    p.send(reply(std::string(300, 'x'), 0.02), 5.0);
    EXPECT_TRUE(p.due(5.019).empty());
    EXPECT_EQ(p.due(5.02).size(), 300u);
}

// A garbage fault of 100,000 characters on every reply, and a host that
// sends a command every second (its time-out) for 110 s: the line hears no
// command while a reply is still to go, so the queue never holds more than
// one reply, whether the host reads (at 9600 baud the reply takes 104 s; the
// command after it is heard) or reads nothing (a full pty: none is heard).
TEST(Pacing, AHostThatKeepsSendingCannotGrowTheReplyQueue) {
    const std::size_t noise = 100000;
    powersim::LineScenario scenario;
    std::string error;
    ASSERT_TRUE(powersim::parse_line_scenario(
        R"({"faults": [{"kind": "garbage", "text": ")" + std::string(noise, '#') + R"("}]})",
        scenario, error))
        << error;
    struct Case {
        const char* what;
        double char_time;
        bool host_reads;
        uint64_t replies;
    };
    const Case cases[] = {{"paced at 9600 baud, the host reads", c, true, 2},
                          {"not paced, the host reads nothing", 0.0, false, 1}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        powersim::Line line(scenario);
        powersim::Pacer p(k.char_time);
        std::size_t most = 0;
        for (int step = 0; step <= 11000; ++step) {  // 10 ms steps
            const double t = step * 0.01;
            if (step % 100 == 0) arrive(p, command(), t);
            if (k.host_reads) p.sent(p.due(t).size());
            powersim::take_commands(line, p, t);
            most = std::max(most, p.queued());
        }
        EXPECT_GE(most, noise);
        EXPECT_LE(most, noise + yd::kMaxFrameChars);
        EXPECT_EQ(line.unit(1)->replies(), k.replies);
    }
}

}  // namespace
