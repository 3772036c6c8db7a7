// SPDX-License-Identifier: Apache-2.0
// The host's frame layer: commands out, replies checked against the command
// outstanding, every refusal through process_error with its reason.
#include <gmock/gmock.h>

#include "devhost/framework/host_side.h"
#include "line_bench.h"

namespace {

using line::Bytes;
using line::LineDevice;
using line::reply;
using testing::ElementsAre;

struct FrameLayer : testing::Test {
    std::shared_ptr<RecordingController> host = std::make_shared<RecordingController>();
    line::TempFile port;
    LineDevice dev;

    void SetUp() override {
        Json::Value settings;
        settings["port"] = port.path;
        ASSERT_TRUE(dev.Init(host, 1, settings)) << hostside::settings_error(dev);
        ASSERT_TRUE(dev.OpenPort()) << hostside::last_port_error(dev);
    }
    // The worked example of the line as a command: 40/43 with INFO 0x00.
    void send_40_43() {
        const unsigned char info[] = {0x00};
        ASSERT_TRUE(dev.write_pmbus_cmd(0x40, 0x43, info, 1));
    }
};

TEST_F(FrameLayer, CommandGoesOutAndIsOutstanding) {
    const auto before = std::chrono::steady_clock::now();
    send_40_43();
    EXPECT_EQ(port.contents(), "~20014043E00200FD3B\r");
    ASSERT_EQ(host->commands.size(), 1u);
    EXPECT_EQ(host->commands[0].cid1, 0x40);
    EXPECT_EQ(host->commands[0].cid2, 0x43);
    EXPECT_EQ(host->commands[0].info, Bytes{0x00});
    EXPECT_EQ(host->commands[0].wire, "~20014043E00200FD3B\r");
    EXPECT_TRUE(hostside::command_outstanding(dev));
    EXPECT_GE(HLXSPDeviceHost::of(dev).command_deadline, before + std::chrono::milliseconds(1000));
    EXPECT_LE(HLXSPDeviceHost::of(dev).command_deadline,
              std::chrono::steady_clock::now() + std::chrono::milliseconds(1000));

    // The short form carries no INFO; VER and ADR are the device's.
    Json::Value settings;
    settings["address"] = 0x12;
    ASSERT_TRUE(dev.InitSetting(settings));
    dev.ver_ = 0x21;
    ASSERT_TRUE(dev.write_pmbus_cmd(0x41, 0x42));
    EXPECT_EQ(host->commands[1].wire, yd::encode(0x21, 0x12, 0x41, 0x42, nullptr, 0));
    EXPECT_EQ(host->commands[1].wire.substr(0, 13), "~211241420000");
    EXPECT_EQ(port.contents(), host->commands[0].wire + host->commands[1].wire);
}

TEST_F(FrameLayer, GoodReplyIsLaidOutForTheDevice) {
    send_40_43();
    // Garbage first, then the reply in three pieces.
    const std::string r = reply(0x01, 0x40, 0x00, {0x11, 0x20, 0xFE});
    dev.feed("\x05noise");
    dev.feed(r.substr(0, 5));
    dev.feed(r.substr(5, 9));
    EXPECT_TRUE(dev.payloads.empty());
    dev.feed(r.substr(14));
    ASSERT_EQ(dev.payloads.size(), 1u);
    // VER, ADR, CID1, RTN; LENID 6 little-endian; INFO.
    EXPECT_EQ(dev.payloads[0], (Bytes{0x20, 0x01, 0x40, 0x00, 0x06, 0x00, 0x11, 0x20, 0xFE}));
    EXPECT_FALSE(hostside::command_outstanding(dev));
    EXPECT_TRUE(host->errors.empty());

    // A value sent as spaces reaches the device as 0x20 bytes.
    send_40_43();
    const Bytes info = {0x00, 0x00, 0x00, 0x07};
    const bool blank[] = {false, true, true, false};
    dev.feed(yd::encode_blanks(0x20, 0x01, 0x40, 0x00, info.data(), blank, info.size()));
    ASSERT_EQ(dev.payloads.size(), 2u);
    EXPECT_EQ(dev.payloads[1], (Bytes{0x20, 0x01, 0x40, 0x00, 0x08, 0x00, 0x00, 0x20, 0x20, 0x07}));
}

TEST_F(FrameLayer, EachRefusedReplyEndsTheCommandWithItsReason) {
    struct Case {
        const char* what;
        std::string wire;
        std::string reason;
    };
    std::string bad_sum = reply(0x01, 0x40, 0x00, {0x00});
    bad_sum[bad_sum.size() - 2] = bad_sum[bad_sum.size() - 2] == '0' ? '1' : '0';
    std::string bad_length = reply(0x01, 0x40, 0x00, {0x00});
    bad_length[9] = 'F';  // LCHKSUM of E002 made F
    const Case cases[] = {
        {"wrong VER", reply(0x01, 0x40, 0x00, {0x00}, 0x21), "reply VER 0x21, expected 0x20"},
        {"RTN error", reply(0x01, 0x40, 0x02, {}),
         "unit returned RTN 0x02 (CHKSUM error) to command 40/43"},
        {"RTN of the maker", reply(0x01, 0x40, 0x90, {}),
         "unit returned RTN 0x90 (defined by the unit's maker) to command 40/43"},
        {"bad CHKSUM", bad_sum, "bad frame: CHKSUM mismatch"},
        {"bad LCHKSUM", bad_length, "bad frame: LCHKSUM mismatch"},
        {"not hex", "~2001404X\r", "bad frame: not hex"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host->errors.clear();
        dev.payloads.clear();
        send_40_43();
        dev.feed(c.wire);
        EXPECT_THAT(host->errors, ElementsAre(c.reason));
        EXPECT_EQ(hostside::last_error(dev), c.reason);
        EXPECT_TRUE(dev.payloads.empty());
        EXPECT_FALSE(hostside::command_outstanding(dev));
        // The next round recovers.
        send_40_43();
        dev.feed(reply(0x01, 0x40, 0x00, {0x00}));
        EXPECT_EQ(dev.payloads.size(), 1u);
        EXPECT_THAT(host->errors, ElementsAre(c.reason));
    }
}

// A checked frame from another address, or from ours with another CID1 (a
// late answer), is reported and ignored: the command still gets its reply.
TEST_F(FrameLayer, FrameThatIsNotTheReplyIsReportedAndIgnored) {
    struct Case {
        const char* what;
        std::string wire;
        std::string reason;
    };
    const Case cases[] = {
        {"wrong ADR", reply(0x02, 0x40, 0x00, {0x00}),
         "frame from ADR 0x02 (CID1 0x40) while ADR 0x01 is polled; ignored"},
        {"wrong ADR, RTN error", reply(0x02, 0x40, 0x04, {}),
         "frame from ADR 0x02 (CID1 0x40) while ADR 0x01 is polled; ignored"},
        {"wrong CID1", reply(0x01, 0x41, 0x00, {0x00}),
         "reply CID1 0x41 from ADR 0x01 to command 40/43; ignored"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host->errors.clear();
        dev.payloads.clear();
        send_40_43();
        dev.feed(c.wire);
        EXPECT_THAT(host->errors, ElementsAre(c.reason));
        EXPECT_TRUE(dev.payloads.empty());
        EXPECT_TRUE(hostside::command_outstanding(dev));
        dev.feed(reply(0x01, 0x40, 0x00, {0x00}));
        EXPECT_EQ(dev.payloads.size(), 1u);
        EXPECT_FALSE(hostside::command_outstanding(dev));
        EXPECT_EQ(host->errors.size(), 1u);
    }
}

TEST_F(FrameLayer, ReplyWithNoCommandOutstanding) {
    dev.feed(reply(0x01, 0x40, 0x00, {0x00}));
    EXPECT_THAT(
        host->errors,
        ElementsAre("frame from ADR 0x01 (CID1 0x40) with no command outstanding; ignored"));
    EXPECT_TRUE(dev.payloads.empty());
    // A second copy of a reply already taken is refused the same way.
    send_40_43();
    dev.feed(reply(0x01, 0x40, 0x00, {0x00}) + reply(0x01, 0x40, 0x00, {0x00}));
    EXPECT_EQ(dev.payloads.size(), 1u);
    EXPECT_EQ(host->errors.size(), 2u);
}

TEST_F(FrameLayer, ReplyThatNeverComesTimesOut) {
    // A deadline no slow machine reaches: the test moves it instead.
    Json::Value settings;
    settings["response_timeout_ms"] = 600000;
    ASSERT_TRUE(dev.InitSetting(settings));
    send_40_43();
    EXPECT_FALSE(hostside::check_timeout(dev, std::chrono::steady_clock::now()));
    EXPECT_FALSE(dev.RefreshStatus());  // the gate holds while the reply may come
    // Half a reply, then nothing.
    dev.feed(reply(0x01, 0x40, 0x00, {0x00}).substr(0, 9));
    dev.expire();
    EXPECT_TRUE(dev.RefreshStatus());  // an overdue command no longer holds the gate
    EXPECT_TRUE(hostside::check_timeout(dev, std::chrono::steady_clock::now()));
    EXPECT_THAT(host->errors, ElementsAre("response time-out, command 40/43"));
    EXPECT_FALSE(hostside::command_outstanding(dev));
    EXPECT_FALSE(hostside::check_timeout(dev, std::chrono::steady_clock::now()));

    // The half reply is forgotten: the next command's reply comes through.
    send_40_43();
    dev.feed(reply(0x01, 0x40, 0x00, {0x00}));
    EXPECT_EQ(dev.payloads.size(), 1u);
    EXPECT_EQ(host->errors.size(), 1u);
}

TEST_F(FrameLayer, OverdueCommandIsReportedBeforeTheNextGoesOut) {
    send_40_43();
    dev.expire();
    // No CheckTimeout in between: the next command still ends the old one
    // through the error path.
    ASSERT_TRUE(dev.write_pmbus_cmd(0x41, 0x42));
    EXPECT_THAT(host->calls,
                ElementsAre("OpenPort", "command 40/43", "error response time-out, command 40/43",
                            "command 41/42"));
    EXPECT_TRUE(hostside::command_outstanding(dev));
}

TEST_F(FrameLayer, WhatTheDeviceDoesAfterAReply) {
    // It writes the next command: that one is outstanding, no error.
    dev.then = [](LineDevice& d) {
        d.write_pmbus_cmd(0x41, 0x42);
        return 1;
    };
    send_40_43();
    dev.feed(reply(0x01, 0x40, 0x00, {0x00}));
    EXPECT_TRUE(host->errors.empty());
    EXPECT_TRUE(hostside::command_outstanding(dev));
    EXPECT_EQ(host->commands.back().cid1, 0x41);
    dev.feed(reply(0x01, 0x40, 0x00, {0x00}));  // answers the old command, not this one
    EXPECT_THAT(host->errors,
                ElementsAre("reply CID1 0x40 from ADR 0x01 to command 41/42; ignored"));
    EXPECT_TRUE(hostside::command_outstanding(dev));
    dev.then = nullptr;
    dev.feed(reply(0x01, 0x41, 0x00, {0x00}));
    EXPECT_FALSE(hostside::command_outstanding(dev));

    // It says it awaits a reply but wrote nothing: the round is given up at
    // once, and the gate lets the next round start.
    host->errors.clear();
    dev.then = [](LineDevice&) { return 1; };
    send_40_43();
    dev.feed(reply(0x01, 0x40, 0x00, {0x00}));
    EXPECT_THAT(host->errors,
                ElementsAre("device awaits a reply but wrote no command; round abandoned"));
    EXPECT_FALSE(hostside::command_outstanding(dev));
    EXPECT_TRUE(dev.RefreshStatus());

    // The round ended (0): nothing outstanding, nothing reported.
    host->errors.clear();
    dev.then = nullptr;
    send_40_43();
    dev.feed(reply(0x01, 0x40, 0x00, {0x00}));
    EXPECT_TRUE(host->errors.empty());
    EXPECT_FALSE(hostside::command_outstanding(dev));
}

TEST_F(FrameLayer, CommandThatCannotBeSentEndsAtOnce) {
    std::vector<unsigned char> huge(yd::kMaxInfoBytes + 1, 0x00);
    EXPECT_FALSE(dev.write_pmbus_cmd(0x42, 0x48, huge.data(), int(huge.size())));
    EXPECT_THAT(host->errors,
                ElementsAre("command 42/48 not sent: INFO of 2048 bytes does not fit in a frame"));
    EXPECT_FALSE(hostside::command_outstanding(dev));
    EXPECT_EQ(port.contents(), "");

    host->errors.clear();
    dev.ClosePort();
    EXPECT_FALSE(dev.write_pmbus_cmd(0x41, 0x42));
    EXPECT_THAT(host->errors, ElementsAre("command 41/42 not sent: serial port not open"));
    EXPECT_FALSE(hostside::command_outstanding(dev));
}

}  // namespace
