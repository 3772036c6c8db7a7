// SPDX-License-Identifier: Apache-2.0
// devhost scan on a ptybus at 19200 baud with units at 2, 7 and 200: it
// finds them at that speed alone, with their maker information, and sends
// nothing on a line where another master is polling unless forced.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "e2e/devhost_run.h"
#include "e2e/pty_bus.h"
#include "protocol/yd1363.h"
#include "sys/tty.h"

namespace {

using e2e::Result;

// One powersim plays the three units on end 0 of a bus at 19200 baud;
// devhost scans from end 1; end 2 is free for another master.
class Scan : public ::testing::Test {
protected:
    void SetUp() override {
        if (!e2e::have_powersim()) GTEST_SKIP() << "no powersim built";
        ASSERT_TRUE(bus.start({"--ends", "3", "--baud", "19200", "--links", dir.path()}));
        ASSERT_EQ(bus.ends.size(), 3u);
        const std::string scenario = dir.file("units.json", R"({"units": [
            {"address": 2, "maker": {"device": "rect-a", "version": [2, 5], "name": "Acme Power"}},
            {"address": 7, "version": "0x21"},
            {"address": 200, "maker": {"device": "dc-200", "name": "Mirvak"}}]})");
        std::string error;
        ASSERT_TRUE(start_sim(sim, bus.ends[0], scenario, error)) << error;
        // powersim drops what came before it opened its port.
        ASSERT_TRUE(e2e::answered_on(bus.ends[2], 2, 19200)) << "powersim never answered";
    }
    // powersim at the bus's speed on `end`.
    static bool start_sim(sys::Child& child, const std::string& end, const std::string& scenario,
                          std::string& error) {
        sys::ChildOptions quiet;
        quiet.capture_stdout = false;
        return child.start(
            {e2e::powersim_cmd(), "--port", end, "--baud", "19200", "--scenario", scenario}, error,
            quiet);
    }
    void TearDown() override {
        sim.stop();
        report = bus.stop();
    }
    // A reply time-out that a loaded machine does not reach, for the units
    // that do answer; the others each cost it once a speed.
    std::vector<std::string> scan(std::vector<std::string> more) {
        std::vector<std::string> args{"scan", "--port", bus.ends[1], "--timeout-ms", "1500"};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    e2e::ScratchDir dir;
    e2e::PtyBus bus;
    sys::Child sim;
    std::string report;
};

TEST_F(Scan, FindsTheUnitsAtTheBusSpeedAlone) {
    const Result r = e2e::devhost(scan({"--baud", "9600,19200,38400", "--address", "1-2,7,200",
                                        "--listen-ms", "300", "--format", "jsonl"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.bad_lines.empty()) << r.bad_lines[0];
    const auto units = r.of("unit");
    ASSERT_EQ(units.size(), 3u) << r.out << r.err;
    struct Want {
        int address;
        const char* version;
        const char* device;
        const char* software;
        const char* maker;
    };
    const Want want[] = {{2, "0x20", "rect-a", "2.5", "Acme Power"},
                         {7, "0x21", "powersim", "1.0", "mirvak"},
                         {200, "0x20", "dc-200", "1.0", "Mirvak"}};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(want[i].address);
        const Json::Value& u = units[i];
        EXPECT_EQ(u["baud"].asInt(), 19200);
        EXPECT_EQ(u["address"].asInt(), want[i].address);
        EXPECT_EQ(u["version"].asString(), want[i].version);
        EXPECT_EQ(u["reported_address"].asInt(), want[i].address);
        EXPECT_EQ(u["device"].asString(), want[i].device);
        EXPECT_EQ(u["software"].asString(), want[i].software);
        EXPECT_EQ(u["maker"].asString(), want[i].maker);
        EXPECT_GE(u["latency_ms"].asDouble(), 0);
    }
    const auto done = r.of("done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_TRUE(done[0]["complete"].asBool());
    EXPECT_EQ(done[0]["probes"].asInt(), 12);
    EXPECT_NE(r.err.find("scanning 3 speeds x 4 addresses: at most "), std::string::npos) << r.err;
    // The bus garbled what the scan sent at 9600 and 38400 baud.
    const std::string counts = bus.counters();
    EXPECT_GT(e2e::bus_count(counts, 1, "off_speed"), 0) << counts;
    EXPECT_EQ(e2e::bus_count(counts, 0, "off_speed"), 0) << counts;

    // The table, at the bus's speed alone.
    const Result t = e2e::devhost(scan({"--baud", "19200", "--address", "7", "--listen-ms", "300"}));
    ASSERT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.out.substr(0, t.out.find('\n')),
              "baud   address  version  reports  device    software  maker   latency");
    EXPECT_EQ(t.out.substr(t.out.find('\n') + 1, 62),
              "19200  7        0x21     7        powersim  1.0       mirvak  ");
    const Result none =
        e2e::devhost(scan({"--baud", "9600", "--address", "2,3", "--listen-ms", "0"}));
    ASSERT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out, "no unit answered at 9600 baud, addresses 2-3\n");
}

// A unit at 9 answers 400 ms after each command, the scan gives it 100 ms:
// its reply comes while a later address is asked, and is told as late.
TEST_F(Scan, AReplyAfterItsTimeOutIsToldAsLate) {
    const std::string scenario = dir.file("slow.json", R"({"address": 9, "reply_delay_ms": 400})");
    sys::Child slow;
    std::string error;
    ASSERT_TRUE(start_sim(slow, bus.ends[2], scenario, error)) << error;
    ASSERT_TRUE(e2e::answered_on(bus.ends[1], 9, 19200)) << "the slow unit never answered";
    const Result r = e2e::devhost({"scan", "--port", bus.ends[1], "--baud", "19200", "--address",
                                   "9-30", "--timeout-ms", "100", "--listen-ms", "0", "--format",
                                   "jsonl"});
    slow.stop();
    ASSERT_EQ(r.status, 0) << r.err;
    const auto late = r.of("late");
    ASSERT_FALSE(late.empty()) << r.out << r.err;
    EXPECT_EQ(late[0]["address"].asInt(), 9);
    EXPECT_TRUE(r.of("unit").empty()) << r.out;
    EXPECT_NE(r.err.find("a reply from address 9 at 19200 baud came after its time-out"),
              std::string::npos)
        << r.err;
}

// Another master polls address 2 from end 2 every 50 ms: the scan hears it,
// says so and sends nothing; forced, it scans.
TEST_F(Scan, SendsNothingOnABusyLineUnlessForced) {
    std::string error;
    bool tty = false;
    const int master = sys::open_line(bus.ends[2], 19200, false, tty, error);
    ASSERT_GE(master, 0) << error;
    std::atomic<bool> stop{false};
    std::thread poller([&] {
        const std::string command = yd::encode(0x20, 2, 0x41, 0x42, nullptr, 0);
        while (!stop.load()) {
            if (::write(master, command.data(), command.size()) < 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const std::string before = bus.counters();
    const Result r =
        e2e::devhost(scan({"--baud", "19200", "--address", "2", "--listen-ms", "1000"}));
    const std::string after = bus.counters();
    const Result forced = e2e::devhost(
        scan({"--baud", "19200", "--address", "2", "--listen-ms", "1000", "--force"}));
    const std::string forced_after = bus.counters();
    stop.store(true);
    poller.join();
    ::close(master);

    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("commands to addresses 2; "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("another master is polling " + bus.ends[1] +
                         "; nothing sent (--force scans anyway)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(e2e::bus_count(after, 1, "wrote"), e2e::bus_count(before, 1, "wrote")) << after;

    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_NE(forced.err.find("scanning anyway (--force)"), std::string::npos) << forced.err;
    EXPECT_GT(e2e::bus_count(forced_after, 1, "wrote"), e2e::bus_count(after, 1, "wrote"))
        << forced_after;
}

}  // namespace
