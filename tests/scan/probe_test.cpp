// SPDX-License-Identifier: Apache-2.0
// What a scan asks and what it takes for an answer: the addresses and
// speeds a user names, the maker information's common layout, and one
// command's wait for its reply on a line the test feeds (an echo, another
// unit's frame, noise, a reply that is slow to finish).
#include "devhost/scan/probe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ScanOptions, AddressesAndSpeeds) {
    struct Case {
        const char* text;
        std::vector<int> addresses;  // empty: refused
    };
    const Case addresses[] = {
        {"1-4", {1, 2, 3, 4}},
        {"200,7,2", {2, 7, 200}},
        {"1-3,2-4,254", {1, 2, 3, 4, 254}},
        {"9", {9}},
        {"0", {}},
        {"255", {}},
        {"5-3", {}},
        {"1-", {}},
        {"1,,2", {}},
        {"", {}},
        {"x", {}},
        {"1-2-3", {}},
    };
    for (const Case& c : addresses) {
        SCOPED_TRACE(c.text);
        std::vector<int> out;
        std::string error;
        EXPECT_EQ(scan::parse_addresses(c.text, out, error), !c.addresses.empty());
        if (c.addresses.empty())
            EXPECT_NE(error.find("no address from 1 to 254"), std::string::npos) << error;
        else
            EXPECT_EQ(out, c.addresses);
    }
    EXPECT_EQ(scan::address_text({1, 2, 3, 7, 9, 10, 200}), "1-3, 7, 9-10, 200");

    std::vector<long> bauds;
    std::string error;
    EXPECT_TRUE(scan::parse_bauds("19200,9600,19200", bauds, error));
    EXPECT_EQ(bauds, (std::vector<long>{19200, 9600}));
    for (const char* bad : {"9601", "9600,", "", "fast"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(scan::parse_bauds(bad, bauds, error));
        EXPECT_NE(error.find("is not one of 300,"), std::string::npos) << error;
    }
}

// A command of 18 characters and its reply of 18 at 9600 baud: 37.5 ms on
// the line, and the unit's turnaround on top for the reply to begin. Whatever
// the line brings, the command gives up once a reply begun that late would
// have had its own line time and one pause (the turnaround and two
// characters). A unit found costs its two questions, each asked twice at
// worst.
TEST(ScanOptions, WaitsFollowTheSpeed) {
    const double c9600 = 10 / 9600.0;
    EXPECT_NEAR(scan::reply_wait(9600, 18, 18, 0.1), 0.1375, 1e-9);
    EXPECT_NEAR(scan::reply_gap(9600, 0.1), 0.1 + 2 * c9600, 1e-9);
    const double limit9600 = 0.1375 + 18 * c9600 + 0.1 + 2 * c9600;
    const double limit19200 = 0.11875 + 9 * c9600 + 0.1 + c9600;
    EXPECT_NEAR(scan::reply_limit(9600, 18, 18, 0.1), limit9600, 1e-9);
    EXPECT_NEAR(scan::scan_bound({9600, 19200}, 10, 0.1), 10 * limit9600 + 10 * limit19200, 1e-9);
    const double maker9600 = (18 + 82) * c9600 + 0.1 + 82 * c9600 + 0.1 + 2 * c9600;
    EXPECT_NEAR(scan::unit_bound({9600, 19200}, 0.1), 2 * (limit9600 + maker9600), 1e-9);
}

TEST(ScanMaker, TheCommonLayoutOnly) {
    std::vector<uint8_t> info;
    for (char c : std::string("rect-a    ")) info.push_back(uint8_t(c));  // 0..9 device name
    info.push_back(3);                                                    // 10 software version
    info.push_back(14);                                                   // 11
    const std::string maker = "Acme Power";
    for (char c : maker) info.push_back(uint8_t(c));  // 12..31 maker name,
    info.resize(32, 0);                               // padded with zeros
    scan::MakerInfo m;
    ASSERT_TRUE(scan::decode_maker(info, m));
    EXPECT_EQ(m.device, "rect-a");
    EXPECT_EQ(m.version[0], 3);
    EXPECT_EQ(m.version[1], 14);
    EXPECT_EQ(m.maker, "Acme Power");
    info.push_back(0);
    EXPECT_FALSE(scan::decode_maker(info, m));
    EXPECT_FALSE(scan::decode_maker({}, m));
}

// The 0x4F command to address 2, written at t = 0; its 18 characters take
// 10 ms on the line (as if at 18000 baud), it waits 100 ms for a reply to
// begin, 20 ms for each pause inside one, and 150 ms at most.
struct Line {
    yd::Frame command;
    scan::Exchange ex;
    explicit Line(bool any_address = false)
        : command(make_command()), ex(command, 0, 0.010, 0.100, 0.020, 0.150, any_address) {}
    static yd::Frame make_command() {
        yd::Frame f;
        f.adr = 2;
        f.cid1 = scan::kScanGroup;
        f.code = scan::kGetVersion;
        return f;
    }
    scan::Exchange::State feed(const std::string& text, double t) {
        return ex.feed(reinterpret_cast<const uint8_t*>(text.data()), text.size(), t);
    }
};

std::string reply(uint8_t ver, uint8_t adr, uint8_t cid1, uint8_t rtn) {
    return yd::encode(ver, adr, cid1, rtn, nullptr, 0);
}

TEST(ScanExchange, TheReplyIsTheAddressedUnitsFrameAndNothingElse) {
    using State = scan::Exchange::State;
    Line line;
    // The adapter's echo of the command, another unit's reply, another
    // group's, noise and a spoilt frame: none of them is the reply.
    EXPECT_FALSE(line.ex.echoed());
    EXPECT_EQ(line.feed(yd::encode(line.command), 0.011), State::Waiting);
    EXPECT_TRUE(line.ex.echoed());
    EXPECT_EQ(line.feed(reply(0x20, 7, 0x40, 0x00), 0.012), State::Waiting);
    EXPECT_EQ(line.feed(reply(0x20, 2, 0x41, 0x00), 0.013), State::Waiting);
    EXPECT_EQ(line.feed("\xC3\xC9", 0.014), State::Waiting);
    std::string spoilt = reply(0x20, 2, 0x40, 0x00);
    spoilt[3] = '9';
    EXPECT_EQ(line.feed(spoilt, 0.015), State::Waiting);
    EXPECT_EQ(line.ex.others().size(), 2u);
    EXPECT_EQ(line.ex.noise(), 2 + spoilt.size());
    EXPECT_EQ(line.ex.bad_frames(), 1u);
    EXPECT_EQ(line.ex.early_noise(), 0u);
    // A VER error from the addressed unit shows that it is there; its VER is
    // its version. The latency runs from the command's end to the SOI.
    const std::string answer = reply(0x21, 2, 0x40, 0x01);
    EXPECT_EQ(line.feed(answer.substr(0, 5), 0.030), State::Waiting);
    EXPECT_EQ(line.feed(answer.substr(5), 0.031), State::Replied);
    EXPECT_EQ(line.ex.reply().ver, 0x21);
    EXPECT_EQ(line.ex.reply().code, 0x01);
    EXPECT_NEAR(line.ex.latency(), 0.020, 1e-9);
}

TEST(ScanExchange, SilenceTimesOutAndAReplyUnderWayIsWaitedFor) {
    using State = scan::Exchange::State;
    {
        Line line;
        EXPECT_DOUBLE_EQ(line.ex.deadline(), 0.100);
        EXPECT_EQ(line.ex.tick(0.099), State::Waiting);
        EXPECT_EQ(line.ex.tick(0.100), State::TimedOut);
        // What comes after is not taken.
        EXPECT_EQ(line.feed(reply(0x20, 2, 0x40, 0x00), 0.2), State::TimedOut);
    }
    {
        // A reply begun before the wait ran out is given its pauses.
        Line line;
        const std::string answer = reply(0x20, 2, 0x40, 0x00);
        line.feed(answer.substr(0, 4), 0.095);
        EXPECT_DOUBLE_EQ(line.ex.deadline(), 0.115);
        EXPECT_EQ(line.ex.tick(0.105), State::Waiting);
        line.feed(answer.substr(4, 4), 0.110);
        EXPECT_EQ(line.ex.tick(0.125), State::Waiting);
        EXPECT_EQ(line.feed(answer.substr(8), 0.126), State::Replied);
    }
    {
        // A reply that stops half way is given up one pause after.
        Line line;
        line.feed(reply(0x20, 2, 0x40, 0x00).substr(0, 6), 0.090);
        EXPECT_EQ(line.ex.tick(0.105), State::Waiting);
        EXPECT_EQ(line.ex.tick(0.110), State::TimedOut);
    }
    {
        // The address query's reply is taken from any address: it names the
        // unit's own.
        Line line(true);
        EXPECT_EQ(line.feed(reply(0x20, 9, 0x40, 0x00), 0.03), State::Replied);
        EXPECT_EQ(line.ex.reply().adr, 9);
    }
}

// Chatter, an endless run of SOI, a frame that never ends, a reply that
// trickles in just within its pauses: the command gives up at its limit all
// the same. Characters heard while the command itself was on the line are
// told apart: no unit could have been answering yet.
TEST(ScanExchange, WhateverComesItGivesUpAtItsLimit) {
    using State = scan::Exchange::State;
    const std::string answer = reply(0x20, 2, 0x40, 0x00);
    struct Case {
        const char* what;
        std::string pattern;  // repeated, one character every `every` s
        double every;
        double from;
        bool early;  // characters while the command was on the line
    };
    const Case cases[] = {
        {"~ every ms", "~", 0.001, 0.001, true},
        {"a frame that never ends", "~" + std::string(5000, '2'), 0.001, 0.011, false},
        {"a reply 19 ms a character", answer, 0.019, 0.090, false},
        {"garbled characters after the command", "\xFE\xBF", 0.001, 0.011, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Line line;
        double t = c.from;
        for (std::size_t i = 0; t < 1.0 && line.ex.tick(t) == State::Waiting; ++i, t += c.every) {
            EXPECT_LE(line.ex.deadline(), 0.150);
            line.feed(std::string(1, c.pattern[i % c.pattern.size()]), t);
        }
        EXPECT_EQ(line.ex.state(), State::TimedOut);
        EXPECT_LE(t, 0.150 + c.every);
        EXPECT_GT(line.ex.noise(), 0u);
        EXPECT_EQ(line.ex.early_noise() > 0, c.early);
    }
}

}  // namespace
