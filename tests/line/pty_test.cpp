// SPDX-License-Identifier: Apache-2.0
// The serial device over a pseudo-terminal: the test holds the master end
// and plays the unit, the device opens the slave by its path.
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <termios.h>

#include <chrono>
#include <thread>

#include "devhost/framework/host_side.h"
#include "line_bench.h"

namespace {

using line::Bytes;
using line::LineDevice;
using line::Pty;
using line::pump;
using line::reply;
using testing::ElementsAre;
using testing::HasSubstr;

std::shared_ptr<RecordingController> attach(HLXSPDevice& dev, const std::string& port) {
    auto host = std::make_shared<RecordingController>();
    Json::Value settings;
    settings["port"] = port;
    EXPECT_TRUE(dev.Init(host, 1, settings));
    return host;
}

TEST(PtyPort, OpensRaw8N1AndExchangesFrames) {
    Pty pty;
    LineDevice dev;
    auto host = attach(dev, pty.path);
    // Left in canonical mode with echo, to see the device change it.
    termios cooked;
    ASSERT_EQ(::tcgetattr(pty.slave, &cooked), 0);
    cooked.c_lflag |= ICANON | ECHO;
    cooked.c_iflag |= ICRNL;
    ASSERT_EQ(::tcsetattr(pty.slave, TCSANOW, &cooked), 0);

    ASSERT_TRUE(dev.RefreshStatus()) << hostside::last_port_error(dev);
    EXPECT_EQ(host->ports_opened, 1);
    termios tio;
    ASSERT_EQ(::tcgetattr(pty.slave, &tio), 0);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(tio.c_iflag & (ICRNL | IXON), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(tio.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB), 0u);
    EXPECT_EQ(::cfgetospeed(&tio), speed_t(B9600));
    EXPECT_EQ(::cfgetispeed(&tio), speed_t(B9600));

    // Nothing to read yet: the device does not wait for it.
    EXPECT_EQ(hostside::read_available(dev), 0);

    const unsigned char info[] = {0x01};
    ASSERT_TRUE(dev.write_pmbus_cmd(0x40, 0x42, info, 1));
    const yd::Event cmd = pty.next_command();
    ASSERT_TRUE(cmd.ok);
    EXPECT_EQ(cmd.frame.cid1, 0x40);
    EXPECT_EQ(cmd.frame.code, 0x42);
    EXPECT_EQ(cmd.frame.info, Bytes{0x01});

    // The reply in two pieces with noise before it; CR must arrive as CR.
    const std::string r = reply(0x01, 0x40, 0x00, {0x00, 0x43});
    pty.send("\xFF\x00junk" + r.substr(0, 7));
    pty.send(r.substr(7));
    ASSERT_TRUE(pump(dev, [&] { return !dev.payloads.empty(); }));
    EXPECT_EQ(dev.payloads[0], (Bytes{0x20, 0x01, 0x40, 0x00, 0x04, 0x00, 0x00, 0x43}));
    EXPECT_TRUE(host->errors.empty());
}

TEST(PtyPort, BaudRateIsApplied) {
    Pty pty;
    LineDevice dev;
    auto host = std::make_shared<RecordingController>();
    Json::Value settings;
    settings["port"] = pty.path;
    settings["baud_rate"] = 2400;
    ASSERT_TRUE(dev.Init(host, 1, settings));
    ASSERT_TRUE(dev.OpenPort());
    termios tio;
    ASSERT_EQ(::tcgetattr(pty.slave, &tio), 0);
    EXPECT_EQ(::cfgetospeed(&tio), speed_t(B2400));
}

// Reads the device's port as the host loop does (a quiet time slept
// through, else a poll for input) until a reply beyond the `before` already
// delivered has come, for at most 20 s.
void read_until_delivered(LineDevice& dev, std::size_t before) {
    using Clock = std::chrono::steady_clock;
    const auto give_up = Clock::now() + std::chrono::seconds(20);
    while (dev.payloads.size() == before && Clock::now() < give_up) {
        const auto quiet = hostside::quiet_until(dev);
        if (quiet != Clock::time_point::min()) {
            std::this_thread::sleep_until(quiet);
            if (!hostside::quiet_over(dev, Clock::now())) continue;
        } else {
            pollfd p{hostside::port_fd(dev), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
        }
        ASSERT_GE(hostside::read_available(dev), 0);
    }
}

// The unit's side of a paced exchange: once the command has crossed the
// line (`command` characters from `sent`), the reply a character at a time.
std::thread paced_unit(const Pty& pty, const std::string& r,
                       std::chrono::steady_clock::time_point sent, std::size_t command) {
    return std::thread([&pty, r, sent, command] {
        const auto char_time = std::chrono::microseconds(1042);
        for (std::size_t i = 0; i < r.size(); ++i) {
            std::this_thread::sleep_until(sent + char_time * long(command + i + 1));
            ASSERT_EQ(::write(pty.master, &r[i], 1), 1);
        }
    });
}

// Replies paced a character at a time, as a unit's line delivers them, read
// the way devhost's loop reads (the port left alone while a frame under way,
// or a reply as long as the last, cannot be whole): each is delivered whole
// and once, a long one, the same again, and a shorter one. How many reads
// and how late: bench/line_bench.
TEST(PtyPort, PacedRepliesAreDeliveredWhole) {
    using Clock = std::chrono::steady_clock;
    Pty pty;
    LineDevice dev;
    auto host = std::make_shared<RecordingController>();
    Json::Value settings;
    settings["port"] = pty.path;
    settings["response_timeout_ms"] = 600000;  // never the reason for a read
    ASSERT_TRUE(dev.Init(host, 1, settings));
    ASSERT_TRUE(dev.OpenPort());
    const Bytes info(150, 0x5A);  // 318 characters, a third of a second
    const std::string replies[] = {reply(0x01, 0x40, 0x00, info), reply(0x01, 0x40, 0x00, info),
                                   reply(0x01, 0x40, 0x00, Bytes())};
    for (const std::string& r : replies) {
        const std::size_t before = dev.payloads.size();
        ASSERT_TRUE(dev.write_pmbus_cmd(0x40, 0x42));
        const auto sent = Clock::now();
        ASSERT_TRUE(pty.next_command().ok);
        std::thread unit = paced_unit(pty, r, sent, 18);
        read_until_delivered(dev, before);
        unit.join();
        ASSERT_EQ(dev.payloads.size(), before + 1);
        const unsigned lenid = unsigned(dev.payloads.back()[4]) | unsigned(dev.payloads.back()[5])
                                                                      << 8;
        EXPECT_EQ(lenid, r.size() - 18);
    }
    EXPECT_TRUE(host->errors.empty());
}

// The device's port is a link the test points at a pseudo-terminal, so that
// a lost port can come back under the same path.
struct LinkedPort {
    sys::TempDir dir;
    std::string link;
    LinkedPort() {
        std::string error;
        EXPECT_TRUE(dir.create("line_link", error)) << error;
        link = dir.path("port");
    }
    void point_at(const std::string& target) {
        ::unlink(link.c_str());
        ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    }
};

TEST(PtyPort, PortLostOnReadIsReportedAndReopened) {
    LinkedPort port;
    auto first = std::make_unique<Pty>();
    port.point_at(first->path);
    LineDevice dev;
    auto host = attach(dev, port.link);
    ASSERT_TRUE(dev.OpenPort());
    ASSERT_TRUE(dev.write_pmbus_cmd(0x41, 0x42));

    // The unit's side goes away while the command is outstanding.
    first->close_master();
    ASSERT_TRUE(pump(dev, [&] { return !hostside::port_open(dev); }));
    ASSERT_EQ(host->errors.size(), 1u);
    EXPECT_THAT(host->errors[0], HasSubstr("serial port " + port.link + " lost on read: "));
    EXPECT_EQ(hostside::last_port_error(dev), host->errors[0]);
    EXPECT_FALSE(hostside::command_outstanding(dev));
    EXPECT_EQ(hostside::read_available(dev), -1);

    // While there is nothing to open, the gate stays shut. The link goes
    // nowhere, not to the freed pty: its number is soon another process's.
    first.reset();
    port.point_at(port.dir.path("gone"));
    EXPECT_FALSE(dev.RefreshStatus());
    EXPECT_THAT(hostside::last_port_error(dev), HasSubstr("cannot open " + port.link));

    // The port comes back: the next OpenPort takes it.
    Pty second;
    port.point_at(second.path);
    ASSERT_TRUE(dev.RefreshStatus()) << hostside::last_port_error(dev);
    EXPECT_EQ(host->ports_opened, 2);
    ASSERT_TRUE(dev.write_pmbus_cmd(0x41, 0x42));
    ASSERT_TRUE(second.next_command().ok);
    second.send(reply(0x01, 0x41, 0x00, {0x00}));
    ASSERT_TRUE(pump(dev, [&] { return !dev.payloads.empty(); }));
    EXPECT_EQ(host->errors.size(), 1u);
}

TEST(PtyPort, PortLostOnWriteIsReportedOnce) {
    Pty pty;
    LineDevice dev;
    auto host = attach(dev, pty.path);
    ASSERT_TRUE(dev.OpenPort());
    pty.close_master();
    EXPECT_FALSE(dev.write_pmbus_cmd(0x41, 0x42));
    ASSERT_EQ(host->errors.size(), 1u);
    EXPECT_THAT(host->errors[0], HasSubstr("serial port " + pty.path + " lost on write: "));
    EXPECT_FALSE(hostside::port_open(dev));
    EXPECT_FALSE(hostside::command_outstanding(dev));
}

// A whole device on the line: mirvak_419 polls the test's scripted unit.
struct ScriptedUnit : testing::Test {
    Pty pty;
    MirvakProbe dev;
    std::shared_ptr<RecordingController> host;
    std::vector<std::string> seen;  // commands as CID1/CID2

    void SetUp() override {
        host = attach(dev, pty.path);
        // Rectifiers only: the shortest round.
        dev.has_ac_ = false;
        dev.has_dc_ = false;
    }
    // Answers each command with `answer` (by default a good reply of INFO
    // 0x00) until the round ends or the device stops writing.
    void serve(const std::function<std::string(const yd::Frame&)>& answer = nullptr) {
        testing::internal::CaptureStdout();
        for (int i = 0; i < 16 && hostside::command_outstanding(dev); ++i) {
            const yd::Event cmd = pty.next_command();
            if (!cmd.ok) break;
            char name[8];
            std::snprintf(name, sizeof name, "%02X/%02X", cmd.frame.cid1, cmd.frame.code);
            seen.push_back(name);
            const std::string wire =
                answer ? answer(cmd.frame) : reply(cmd.frame.adr, cmd.frame.cid1, 0x00, {0x00});
            if (wire.empty()) break;  // silence
            const std::size_t errors = host->errors.size();
            const std::size_t commands = host->commands.size();
            pty.send(wire);
            // Until the device has written its next command, ended the
            // round, or refused the reply.
            pump(dev, [&] {
                return host->commands.size() != commands || !hostside::command_outstanding(dev) ||
                       host->errors.size() != errors;
            });
        }
        testing::internal::GetCapturedStdout();
    }
    // Lets the next round start without waiting out the pause.
    void pause_over() { dev.last_update_ -= boost::posix_time::seconds(5); }
};

TEST_F(ScriptedUnit, RoundFaultsAndRecovery) {
    ASSERT_TRUE(dev.RefreshStatus());
    serve();
    // First round, the record not yet valid: every rectifier table is read.
    EXPECT_THAT(seen, ElementsAre("41/42", "41/43", "41/44"));
    EXPECT_EQ(host->published.size(), 1u);
    EXPECT_EQ(dev.step_, 10);
    EXPECT_TRUE(host->errors.empty());

    struct Fault {
        const char* what;
        std::function<std::string(const yd::Frame&)> answer;
        std::string reason;
    };
    const Fault faults[] = {
        {"bad CHKSUM",
         [](const yd::Frame& f) {
             std::string w = reply(f.adr, f.cid1, 0x00, {0x00});
             w[w.size() - 2] = w[w.size() - 2] == 'A' ? 'B' : 'A';
             return w;
         },
         "bad frame: CHKSUM mismatch"},
        {"RTN error", [](const yd::Frame& f) { return reply(f.adr, f.cid1, 0x04, {}); },
         "unit returned RTN 0x04 (CID2 invalid) to command 41/42"},
        {"silence", [](const yd::Frame&) { return std::string(); },
         "response time-out, command 41/42"},
    };
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault.what);
        host->errors.clear();
        seen.clear();
        const std::size_t published = host->published.size();
        pause_over();
        ASSERT_TRUE(dev.RefreshStatus());
        serve(fault.answer);
        if (hostside::command_outstanding(dev)) {
            // The unit stays silent: move the deadline instead of waiting.
            HLXSPDeviceHost::of(dev).command_deadline =
                std::chrono::steady_clock::now() - std::chrono::seconds(1);
            EXPECT_TRUE(hostside::check_timeout(dev, std::chrono::steady_clock::now()));
        }
        EXPECT_THAT(seen, ElementsAre("41/42"));
        EXPECT_THAT(host->errors, ElementsAre(fault.reason));
        EXPECT_EQ(host->published.size(), published);

        // The next round recovers (the abandoned one stamped nothing, so it
        // may start at once).
        seen.clear();
        ASSERT_TRUE(dev.RefreshStatus());
        serve();
        EXPECT_THAT(seen, ElementsAre("41/42"));
        EXPECT_EQ(host->published.size(), published + 1);
        EXPECT_THAT(host->errors, ElementsAre(fault.reason));
    }

    // A frame from another address before the reply: reported, and the
    // round goes on with the reply that follows.
    host->errors.clear();
    seen.clear();
    const std::size_t published = host->published.size();
    pause_over();
    ASSERT_TRUE(dev.RefreshStatus());
    serve([](const yd::Frame& f) {
        return reply(0x09, f.cid1, 0x00, {0x00}) + reply(f.adr, f.cid1, 0x00, {0x00});
    });
    EXPECT_THAT(seen, ElementsAre("41/42"));
    EXPECT_THAT(host->errors,
                ElementsAre("frame from ADR 0x09 (CID1 0x41) while ADR 0x01 is polled; ignored"));
    EXPECT_EQ(host->published.size(), published + 1);
}

}  // namespace
