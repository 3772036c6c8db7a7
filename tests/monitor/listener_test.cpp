// SPDX-License-Identifier: Apache-2.0
// The listener on a line fed by the test: commands paired with replies or
// silence, latencies from a command's end to its reply's start, and the
// anomalies, with per-address counts.
#include "devhost/passive/listener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "protocol/yd1363.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string frame(uint8_t adr, uint8_t cid1, uint8_t code, const Bytes& info = {}) {
    return yd::encode(0x20, adr, cid1, code, info.data(), info.size());
}

struct Line {
    passive::Listener listener{1.0, 10.0 / 9600};
    passive::Heard heard;
    void at(double t, const std::string& bytes) {
        listener.tick(t, heard);
        listener.feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), t, heard);
    }
    std::vector<std::string> kinds() const {
        std::vector<std::string> k;
        for (const auto& a : heard.anomalies) k.push_back(a.kind);
        return k;
    }
};

TEST(Listener, PairsCommandsWithTheirRepliesOrSilence) {
    Line line;
    line.at(0.0, frame(2, 0x41, 0x42));
    line.at(0.030, frame(2, 0x41, 0x00, {0x00, 0x01}));
    line.at(0.100, frame(7, 0x40, 0x42, {0x01}));
    line.at(0.112, frame(7, 0x40, 0x00, {0x11}));  // new switch and alarm data waiting
    line.at(0.200, frame(7, 0x42, 0x42));          // no reply: the next command comes
    line.at(0.500, frame(2, 0x42, 0x4F));
    line.at(0.510, frame(2, 0x42, 0x04));          // refused
    line.at(0.600, frame(2, 0x41, 0x43));          // no reply within the second
    line.at(1.700, frame(2, 0x40, 0x42, {0x01}));  // the listening stops first
    line.listener.finish(9, line.heard);

    const auto& x = line.heard.exchanges;
    ASSERT_EQ(x.size(), 6u);
    EXPECT_TRUE(x[0].replied);
    EXPECT_EQ(x[0].command.adr, 2);
    EXPECT_EQ(x[0].reply.info, (Bytes{0x00, 0x01}));
    EXPECT_NEAR(x[0].latency, 0.030, 1e-9);
    EXPECT_TRUE(x[1].replied);
    EXPECT_FALSE(x[2].replied);
    EXPECT_EQ(x[2].failure, "time-out");
    EXPECT_EQ(x[3].reply.code, 0x04);
    EXPECT_FALSE(x[4].replied);
    EXPECT_EQ(x[5].failure, passive::kStopped);
    EXPECT_EQ(line.kinds(),
              (std::vector<std::string>{"data_waiting", "time-out", "rtn", "time-out"}));
    const auto& two = line.listener.stats().at(2);
    EXPECT_EQ(two.commands, 4u);
    EXPECT_EQ(two.replies, 1u);  // the refusal is an error
    EXPECT_EQ(two.errors.at("time-out"), 1u);
    EXPECT_EQ(two.errors.at("rtn"), 1u);
    EXPECT_NEAR(two.latency_quantile(1.0), 0.030, 1e-9);
    EXPECT_EQ(line.listener.stats().at(7).commands, 2u);
}

TEST(Listener, FlagsWhatDoesNotBelong) {
    Line line;
    std::string spoilt = frame(2, 0x41, 0x00, {0x00});
    spoilt[spoilt.size() - 2] = spoilt[spoilt.size() - 2] == '0' ? '1' : '0';
    line.at(0.0, frame(2, 0x41, 0x42));
    line.at(0.01, "#?!noise\r\n");
    line.at(0.02, frame(9, 0x41, 0x00));  // another unit's reply
    line.at(0.03, frame(2, 0x40, 0x00));  // another group's
    line.at(0.04, spoilt);                // ends the command
    line.at(0.10, frame(7, 0x41, 0x42));
    line.at(1.50, frame(3, 0x41, 0x42));            // 7 timed out
    line.at(1.52, frame(7, 0x41, 0x00));            // 7's reply, after the next command
    line.at(1.55, std::string("\xC1\xC3\xFF", 3));  // garbled characters
    line.at(1.56, frame(3, 0x41, 0x00, {0x00}));
    line.at(2.00, frame(5, 0x42, 0x00));  // nothing asked it
    line.listener.finish(3, line.heard);
    EXPECT_EQ(line.kinds(),
              (std::vector<std::string>{"garbage", "wrong_address", "wrong_group", "bad_frame",
                                        "time-out", "late_reply", "collision", "unasked_reply"}));
    const auto& x = line.heard.exchanges;
    ASSERT_EQ(x.size(), 3u);
    EXPECT_EQ(x[0].failure, "bad frame: " + std::string(yd::to_string(yd::FrameError::Checksum)));
    EXPECT_FALSE(x[1].replied);
    EXPECT_TRUE(x[2].replied);
    EXPECT_EQ(line.heard.anomalies[0].detail.rfind("10 characters outside frames: 233f21", 0), 0u)
        << line.heard.anomalies[0].detail;
    EXPECT_EQ(line.listener.stats().at(2).errors.at("wrong_address"), 1u);
}

TEST(Listener, NamesAndUtilisation) {
    EXPECT_STREQ(passive::group_name(0x41), "rectifiers");
    EXPECT_STREQ(passive::operation_name(0x51), "get maker information");
    EXPECT_STREQ(passive::rtn_meaning(0x04), "CID2 invalid");
    EXPECT_STREQ(passive::rtn_meaning(0x90), "defined by the unit's maker");
    Line line;
    // 96 characters in one second at 9600 baud: a tenth of the line.
    line.at(0, std::string(48, 'x'));
    line.at(1, std::string(48, 'x'));
    EXPECT_NEAR(line.listener.utilisation(1), 0.1, 1e-9);
}

// A stop while a reply is under way: the exchange ends as stopped, with
// what had come of its reply for the capture, and the line is not blamed.
TEST(Listener, AStopEndsTheExchangeUnderWay) {
    Line line;
    const std::string reply = frame(2, 0x42, 0x00, {0x00, 0x01, 0x02});
    line.at(0.0, frame(2, 0x42, 0x42));
    line.at(0.02, reply.substr(0, 20));
    line.listener.finish(0.03, line.heard);
    ASSERT_EQ(line.heard.exchanges.size(), 1u);
    const passive::Exchange& x = line.heard.exchanges[0];
    EXPECT_FALSE(x.replied);
    EXPECT_EQ(x.failure, passive::kStopped);
    EXPECT_EQ(x.cut, reply.substr(0, 20));
    EXPECT_TRUE(line.heard.anomalies.empty());
    EXPECT_EQ(line.listener.partial(), "");
}

// Whatever the line carries, what is said of it is bounded: repeats of a
// kind at an address within a second are one more anomaly that counts
// them, and a run of garbage is counted whole but shown by its start.
TEST(Listener, NoiseIsCountedNotKept) {
    Line line;
    line.at(0.0, std::string(100000, 'x'));
    line.at(0.5, std::string(101, '~'));  // each SOI ends the frame before it: 100 bad frames
    EXPECT_EQ(line.listener.next_deadline(), 1.5);  // when the repeats are to be said
    line.listener.tick(1.5, line.heard);
    line.at(2.0, "\r");  // the last frame ends too, a second on
    line.listener.finish(3, line.heard);
    const auto& a = line.heard.anomalies;
    ASSERT_EQ(line.kinds(),
              (std::vector<std::string>{"garbage", "bad_frame", "bad_frame", "bad_frame"}));
    std::string shown;
    for (int i = 0; i < 32; ++i) shown += "78";  // the first 32, as hex
    EXPECT_EQ(a[0].detail, "100000 characters outside frames: " + shown + "...");
    EXPECT_EQ(a[1].count, 1u);
    EXPECT_EQ(a[2].count, 99u);
    EXPECT_EQ(a[2].t, 1.5);
    EXPECT_EQ(a[2].detail.rfind("99 more in the second from 0.500 s; the last: bad frame", 0), 0u)
        << a[2].detail;
    EXPECT_EQ(a[3].count, 1u);
    EXPECT_EQ(line.listener.noise(), 100000u);
    EXPECT_EQ(line.listener.bytes(), 100102u);
}

// The latency quantiles come from a fixed histogram: within 1 % of the
// exact nearest rank, the smallest and largest exact.
TEST(Listener, LatencyQuantilesFromAHistogram) {
    passive::LatencyHistogram h;
    EXPECT_EQ(h.quantile(0.5), 0);
    h.add(0.0301);
    for (double q : {0.0, 0.5, 1.0}) EXPECT_EQ(h.quantile(q), 0.0301);
    std::vector<double> all{0.0301};
    for (int i = 0; i < 20000; ++i) {
        // From 20 us (below the finest bin) to some 200 s, skewed.
        const double v = 2e-5 * std::pow(1.0007, double((i * 7919) % 20000));
        h.add(v);
        all.push_back(v);
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(h.count(), all.size());
    EXPECT_EQ(h.quantile(0), all.front());
    EXPECT_EQ(h.quantile(1), all.back());
    for (double q : {0.01, 0.25, 0.5, 0.9, 0.99, 0.999}) {
        SCOPED_TRACE(q);
        const double exact = all[std::size_t(std::ceil(q * double(all.size()))) - 1];
        const double got = h.quantile(q);
        if (exact < 1e-4)
            EXPECT_LT(got, 1e-4);  // the bin below 0.1 ms
        else
            EXPECT_NEAR(got, exact, exact * 0.01);
    }
}

}  // namespace
