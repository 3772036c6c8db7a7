// SPDX-License-Identifier: Apache-2.0
// Several units on one line, end to end: one powersim serving every address
// on one pty, replies routed by address, a silent unit costing the other at
// most one time-out a round, line settings judged at start-up, a unit alone
// at its own address, a shared line over a real tty pair against
// `powersim --port`, and --capture then --replay of a faulty shared line.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/devhost_run.h"
#include "e2e/pty_bus.h"
#include "protocol/yd1363.h"
#include "sys/child.h"
#include "sys/tty.h"

namespace {

using e2e::answered_on;
using e2e::bus_count;
using e2e::PtyBus;
using e2e::Result;

// The simulator named, so that a build given in the environment is used too.
std::vector<std::string> with_sim(std::vector<std::string> args) {
    args.push_back("--powersim");
    args.push_back(e2e::powersim_cmd());
    return args;
}

// A frame that came with no command outstanding or too early to answer one
// (on hand when the command went out, or begun before it could have crossed
// the line), and a command it held back, are kept in a capture as comments
// only: a replay writes only what answered a command, so it cannot show them
// again. Whether a late frame is early for the next command is the live
// line's timing.
bool replayable(const std::string& reason) {
    return reason.find("with no command outstanding") == std::string::npos &&
           reason.find(" was on hand when command ") == std::string::npos &&
           reason.find(" began before command ") == std::string::npos &&
           reason.find(" held back: ") == std::string::npos;
}

void expect_clean(const Result& r) {
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(r.bad_lines.empty()) << "not jsonl: " << r.bad_lines[0];
}

// A reply time-out that no load reaches, for the tests that count errors:
// under an emulator on a busy machine a reply may take longer than the
// default second.
constexpr int kPatientMs = 20000;

// Units at `addresses` on the port "bus-a" (a name only: under --simulate
// and --replay nothing opens it), each with the reply time-out `timeout_ms`
// (0: the default).
std::string shared_settings(const std::vector<int>& addresses, const std::string& more = "",
                            int timeout_ms = 0) {
    const std::string timeout =
        timeout_ms > 0 ? R"(, "response_timeout_ms": )" + std::to_string(timeout_ms) : "";
    std::string s = "[";
    for (std::size_t i = 0; i < addresses.size(); ++i)
        s += std::string(i ? "," : "") + R"({"port": "bus-a", "address": )" +
             std::to_string(addresses[i]) + R"(, "data_id": )" + std::to_string(101 + i) + timeout +
             (i == 0 ? more : "") + "}";
    return s + "]";
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// Whether `child`, which is ending, has ended and been reaped within a
// minute. Under an emulator its main thread shows as a zombie while other
// threads still exit, and cannot be reaped until they have.
bool reaped(sys::Child& child) {
    if (!e2e::ends_within(child.pid(), 60)) return false;
    for (int i = 0; i < 3000; ++i) {
        if (child.reap()) return true;
        ::usleep(20000);
    }
    return false;
}

class SharedLine : public ::testing::Test {
protected:
    void SetUp() override {
        if (!e2e::have_powersim()) GTEST_SKIP() << "no powersim built";
    }
    e2e::ScratchDir dir;
};

// Each unit's record holds its own simulated unit's values: the rectifiers'
// common value tells them apart. One simulator serves the line.
TEST_F(SharedLine, UnitsAtTheirAddressesPublishTheirOwnRecords) {
    const std::vector<std::vector<int>> lines{{1, 3}, {2, 7, 254}};
    for (const auto& addresses : lines) {
        SCOPED_TRACE(addresses.size());
        std::string units;
        for (std::size_t i = 0; i < addresses.size(); ++i)
            units += std::string(i ? "," : "") + R"({"address": )" + std::to_string(addresses[i]) +
                     R"(, "rect": {"common": )" + std::to_string(50 + i) + "}}";
        const std::string scenario = dir.file("line.json", R"({"units": [)" + units + "]}");
        const std::string settings =
            dir.file("units.json", shared_settings(addresses, "", kPatientMs));
        const Result r = e2e::devhost(
            with_sim({"--settings", settings, "--simulate", scenario, "--rounds", "2"}));
        expect_clean(r);
        ASSERT_EQ(r.status, 0) << r.err;
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            SCOPED_TRACE(i);
            const auto pubs = r.of("publish", int(i));
            ASSERT_EQ(pubs.size(), 2u) << r.err;
            EXPECT_EQ(pubs[1]["fields"]["rc"]["common"].asFloat(), float(50 + i));
            EXPECT_TRUE(r.of("error", int(i)).empty()) << r.err;
            EXPECT_NE(r.err.find("address " + std::to_string(addresses[i]) + "):"),
                      std::string::npos)
                << r.err;
        }
        EXPECT_EQ(count_of(r.err, "(powersim, pid"), addresses.size()) << r.err;  // one line
        std::set<std::string> pids;
        for (auto p = r.err.find("pid "); p != std::string::npos; p = r.err.find("pid ", p + 1))
            pids.insert(r.err.substr(p, r.err.find(')', p) - p));
        EXPECT_EQ(pids.size(), 1u) << r.err;
    }
}

// A whole frame from ADR 0x09 before the second reply of unit 1: reported
// with its address and CID1, and the command still gets its reply.
TEST_F(SharedLine, StrayFrameIsReportedAndTheCommandCompletes) {
    const std::string stray = yd::encode(0x20, 0x09, 0x40, 0x00, nullptr, 0) + "\\r";
    const std::string scenario = dir.file(
        "line.json",
        R"({"units": [{"address": 1, "faults": [{"kind": "garbage", "reply": 2, "text": ")" +
            stray + R"("}]}, {"address": 2}]})");
    const std::string settings = dir.file("units.json", shared_settings({1, 2}, "", kPatientMs));
    const Result r =
        e2e::devhost(with_sim({"--settings", settings, "--simulate", scenario, "--rounds", "2"}));
    expect_clean(r);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto errors = r.of("error", 0);
    ASSERT_EQ(errors.size(), 1u) << r.err;
    EXPECT_EQ(errors[0]["reason"].asString(),
              "frame from ADR 0x09 (CID1 0x40) while ADR 0x01 is polled; ignored");
    const auto pubs = r.of("publish", 0);
    ASSERT_EQ(pubs.size(), 2u);
    EXPECT_EQ(pubs[0]["exchanges"].asInt(), 8);  // the first round lost no reply
    EXPECT_TRUE(r.of("error", 1).empty());
}

// Unit 2 answers none of its first six commands. A round holds the line, so
// each of unit 1's rounds waits for at most one of unit 2's time-outs. The
// run ends by its rounds, not by the clock: two of each unit's, the last
// of unit 2's after its silence.
TEST_F(SharedLine, SilentUnitCostsTheOtherAtMostOneTimeOutARound) {
    const std::string scenario = dir.file(
        "line.json",
        R"({"units": [{"address": 1}, {"address": 2, "faults": [{"kind": "silence", "times": 6}]}]})");
    const std::string settings = dir.file(
        "units.json", R"([{"port": "bus-a", "address": 1, "response_timeout_ms": )" +
                          std::to_string(kPatientMs) +
                          R"(}, {"port": "bus-a", "address": 2, "response_timeout_ms": 400}])");
    const Result r = e2e::devhost(
        with_sim({"--settings", settings, "--simulate", scenario, "--rounds", "2", "--trace"}));
    expect_clean(r);
    ASSERT_EQ(r.status, 0) << r.err;
    int rounds = 0, timeouts_in_round = 0, worst = 0;
    bool in_round = false;
    for (const auto& e : r.events) {
        const std::string ev = e["event"].asString();
        const int unit = e["unit"].asInt();
        if (unit == 0 && ev == "command" && !in_round) {
            in_round = true;
            timeouts_in_round = 0;
        }
        if (unit == 1 && ev == "error" && in_round) ++timeouts_in_round;
        if (unit == 0 && ev == "publish") {
            in_round = false;
            ++rounds;
            worst = std::max(worst, timeouts_in_round);
        }
    }
    EXPECT_GE(rounds, 2) << r.err;
    EXPECT_LE(worst, 1) << r.err;
    EXPECT_FALSE(r.of("error", 1).empty());
    EXPECT_TRUE(r.of("error", 0).empty()) << r.err;
}

TEST_F(SharedLine, LineSettingsAreJudgedAtStartUp) {
    struct Case {
        const char* what;
        std::string settings;
        std::string message;
    };
    const Case cases[] = {
        {"baud rates differ",
         R"([{"port": "bus-a", "baud_rate": 9600}, {"port": "bus-b"}, {"port": "bus-a", "address": 2, "baud_rate": 19200}])",
         "units 1 and 3 share the line bus-a but disagree on \"baud_rate\": 9600 and 19200"},
        {"turnaround out of range", R"([{"port": "bus-a", "turnaround_ms": -1}])",
         "settings of unit 1: \"turnaround_ms\" must be a time from 0 to 10000 ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Result r = e2e::devhost(
            with_sim({"--settings", dir.file("units.json", c.settings), "--simulate"}));
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("powersim, pid"), std::string::npos) << r.err;
    }
    // An unwritable capture is refused before anything starts.
    const Result r = e2e::devhost(
        with_sim({"--simulate", "--capture", dir.path("no-such-folder/cap"), "--rounds", "1"}));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--capture: cannot write"), std::string::npos) << r.err;
}

// A unit alone gets its own simulator at its own address.
TEST_F(SharedLine, UnitAloneAtAddressThreeUnderSimulate) {
    const std::string settings = dir.file(
        "unit.json", R"({"address": 3, "appSetting": {"b_mode": "2"}, "response_timeout_ms": )" +
                         std::to_string(kPatientMs) + "}");
    const Result r =
        e2e::devhost(with_sim({"--settings", settings, "--simulate", "--rounds", "2"}));
    expect_clean(r);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.of("publish").size(), 2u);
    EXPECT_TRUE(r.of("error").empty()) << r.err;
}

// Two ptys joined by the test stand in for an RS-485 line: devhost polls two
// units on one end as a real port, `powersim --port` serves the other end.
TEST_F(SharedLine, SharedPortAgainstPowersimOnATty) {
    sys::Pty host_end, unit_end;
    std::string error;
    ASSERT_TRUE(host_end.open(error)) << error;
    ASSERT_TRUE(unit_end.open(error)) << error;
    std::atomic<bool> stop{false};
    std::thread wire([&] {
        const int a = host_end.master(), b = unit_end.master();
        char buf[512];
        while (!stop) {
            pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
            if (::poll(p, 2, 50) <= 0) continue;
            for (int k = 0; k < 2; ++k) {
                if (!(p[k].revents & POLLIN)) continue;
                const ssize_t n = ::read(p[k].fd, buf, sizeof buf);
                if (n > 0 && ::write(k == 0 ? b : a, buf, std::size_t(n)) != n) return;
            }
        }
    });
    const std::string scenario = dir.file(
        "line.json",
        R"({"units": [{"address": 4, "rect": {"common": 51}}, {"address": 5, "rect": {"common": 52}}]})");
    sys::Child sim;
    ASSERT_TRUE(
        sim.start({e2e::powersim_cmd(), "--port", unit_end.path(), "--scenario", scenario}, error))
        << error;
    // powersim drops what came before it opened its port: devhost starts
    // once a command of the test's has been answered (sent again until then).
    EXPECT_TRUE(answered_on(host_end.path(), 4)) << "powersim never served " << unit_end.path();
    const std::string timeout = R"(, "response_timeout_ms": )" + std::to_string(kPatientMs);
    const std::string settings =
        dir.file("units.json", R"([{"port": ")" + host_end.path() + R"(", "address": 4)" + timeout +
                                   R"(}, {"port": ")" + host_end.path() + R"(", "address": 5)" +
                                   timeout + "}]");
    // Bounded: a simulator that could not serve leaves the port silent.
    const Result r = e2e::devhost({"--settings", settings, "--rounds", "2", "--seconds", "60"});
    sim.stop();
    stop = true;
    wire.join();
    expect_clean(r);
    ASSERT_EQ(r.status, 0) << r.err;
    for (int unit = 0; unit < 2; ++unit) {
        const auto pubs = r.of("publish", unit);
        ASSERT_EQ(pubs.size(), 2u) << r.err;
        EXPECT_EQ(pubs[1]["fields"]["rc"]["common"].asFloat(), float(51 + unit));
    }
    EXPECT_TRUE(r.of("error").empty()) << r.err;
}

// A faulty shared line (a frame from the wrong address, a bad checksum, a
// silent spell, a cut-off reply, a noise frame holding a newline and
// trailing blanks)
// captured, then replayed with the same settings: the same records (time
// bytes aside), alarms and errors.
TEST_F(SharedLine, CaptureThenReplayReproducesAFaultyLine) {
    const std::string scenario = dir.file("line.json", R"({"duration": 12, "units": [
      {"address": 1, "events": [{"at": 4, "set": {"ac.inputs.*.a": 0, "ac.inputs.*.b": 0, "ac.inputs.*.c": 0}}],
       "faults": [{"kind": "wrong_address", "address": 3, "reply": 4}, {"kind": "bad_checksum", "reply": 6},
                  {"kind": "garbage", "text": "~20\n01 \t\r", "reply": 9}]},
      {"address": 3, "rect": {"common": 54.0},
       "faults": [{"kind": "silence", "from": 5, "to": 7}, {"kind": "truncate", "reply": 3}]}]})");
    const std::string settings =
        dir.file("units.json", shared_settings({1, 3}, R"(, "appSetting": {"b_mode": "2"},
          "hostThresholds": {"220600140010": {"level": 1}})"));
    const std::string capture = dir.path("line.capture");
    const Result live = e2e::devhost(
        with_sim({"--settings", settings, "--simulate", scenario, "--capture", capture}));
    expect_clean(live);
    ASSERT_EQ(live.status, 0) << live.err;
    const Result replay = e2e::devhost({"--settings", settings, "--replay", capture});
    expect_clean(replay);
    ASSERT_EQ(replay.status, 0) << replay.err;

    auto digest = [](const Result& r) {
        std::map<int, std::vector<std::string>> out;
        Json::StreamWriterBuilder w;
        w["indentation"] = "";
        for (const auto& e : r.events) {
            const std::string ev = e["event"].asString();
            Json::Value v;
            if (ev == "publish") {
                v = e["fields"];
                v.removeMember("time");
            } else if (ev == "alarm") {
                v = e;
                v.removeMember("t");
                v.removeMember("time");
            } else if (ev == "error") {
                if (!replayable(e["reason"].asString())) continue;
                v = e["reason"];
            } else {
                continue;
            }
            out[e["unit"].asInt()].push_back(ev + " " + Json::writeString(w, v));
        }
        return out;
    };
    const auto a = digest(live), b = digest(replay);
    EXPECT_EQ(a, b);
    for (int unit = 0; unit < 2; ++unit) EXPECT_FALSE(live.of("publish", unit).empty());
    // The faults did happen.
    EXPECT_FALSE(live.of("error", 0).empty());
    EXPECT_FALSE(live.of("error", 1).empty());
    EXPECT_NE(live.out.find("\"started\":true"), std::string::npos);
    EXPECT_NE(live.out.find("bad frame: not hex"), std::string::npos);
}

// A unit that ends with its command on the wire (its part of the capture is
// used up) gives the shared line back: the other unit's round goes on.
TEST_F(SharedLine, AUnitThatEndsMidCommandFreesTheLine) {
    const std::string capture = dir.file("other.capture", R"(# nothing for unit 1
#! unit 1 adr 0x03 40/42
~200340009034000255F055F055F013880055F055F055F013880003E803E803E8F29D
#! unit 1 adr 0x03 40/43
~20034000600A0002000000FBBE
#! unit 1 adr 0x03 40/44
~20034000C0220002000000000000000000000000000000F73E
#! unit 1 adr 0x03 41/42
~20034100E0200015180404E20004E20004E20004E200F720
#! unit 1 adr 0x03 41/43
~20034100A024000400000000000000000000000000000000F6DB
#! unit 1 adr 0x03 41/44
~20034100B01400040000000000000000F9DB
#! unit 1 adr 0x03 42/42
~200342008026000114E613880209C409C40303E805DC09C400F59F
#! unit 1 adr 0x03 42/44
~20034200600A0001000000FBBD
)");
    const std::string settings = dir.file("units.json", shared_settings({1, 3}));
    const Result r = e2e::devhost({"--settings", settings, "--replay", capture}, 60);
    expect_clean(r);
    EXPECT_EQ(r.of("publish", 0).size(), 0u);
    EXPECT_EQ(r.of("publish", 1).size(), 1u) << r.err;
    EXPECT_NE(r.err.find("unit 2 (data id 102, "), std::string::npos);
}

// Noise too long to be a frame is captured as far as the frame layer read it
// (one character past the longest frame), and the capture replays to the
// same refusal. At 9600 baud the noise takes some 4.5 s on the line; the
// run ends with its first round, however long a loaded machine takes.
TEST_F(SharedLine, ACaptureKeepsAFrameGivenUpAsTooLong) {
    const std::string scenario = dir.file("noise.json", R"({"duration": 120, "faults": [
      {"kind": "garbage", "text": "~)" + std::string(4200, '0') + R"(", "reply": 3}]})");
    const std::string settings =
        dir.file("unit.json",
                 R"({"port": "bus-a", "response_timeout_ms": )" + std::to_string(kPatientMs) + "}");
    const std::string capture = dir.path("noise.capture");
    const Result live = e2e::devhost(
        with_sim({"--settings", settings, "--simulate", scenario, "--capture", capture, "--rounds",
                  "1"}));
    ASSERT_EQ(live.status, 0) << live.err;
    const Result replay = e2e::devhost({"--settings", settings, "--replay", capture});
    ASSERT_EQ(replay.status, 0) << replay.err;
    auto reasons = [](const Result& r) {
        std::vector<std::string> out;
        for (const auto& e : r.of("error"))
            if (replayable(e["reason"].asString())) out.push_back(e["reason"].asString());
        return out;
    };
    EXPECT_EQ(reasons(live), reasons(replay));
    EXPECT_NE(live.out.find("bad frame: frame too long"), std::string::npos) << live.out;
}

// Reads what comes on `fd` until `count` characters have come or a minute
// has passed in silence.
std::string read_count(int fd, std::size_t count) {
    std::string in;
    pollfd p{fd, POLLIN, 0};
    while (in.size() < count && ::poll(&p, 1, 60000) > 0) {
        char buf[256];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) in.append(buf, std::size_t(n));
    }
    return in;
}

// The bus on its own: links named in the caller's folder, every character to
// every end and back to its writer with --echo, two writers at once garbled
// and counted, and nothing left behind.
TEST_F(SharedLine, PtyBusCarriesEchoesGarblesAndCleansUp) {
    PtyBus bus;
    // 300 baud: two writes the test makes one after the other overlap on the
    // bus for about a second, however loaded the machine.
    ASSERT_TRUE(bus.start({"--ends", "3", "--baud", "300", "--echo", "--links", dir.path()}));
    ASSERT_EQ(bus.ends.size(), 3u);
    EXPECT_EQ(bus.ends[2], dir.path("end2"));
    int fd[3];
    for (int i = 0; i < 3; ++i) {
        std::string error;
        bool tty = false;
        fd[i] = sys::open_line(bus.ends[std::size_t(i)], 300, false, tty, error);
        ASSERT_GE(fd[i], 0) << error;
    }
    const std::string frame = yd::encode(0x20, 2, 0x40, 0x4F, nullptr, 0);
    ASSERT_EQ(::write(fd[0], frame.data(), frame.size()), ssize_t(frame.size()));
    EXPECT_EQ(read_count(fd[1], frame.size()), frame);
    EXPECT_EQ(read_count(fd[2], frame.size()), frame);
    EXPECT_EQ(read_count(fd[0], frame.size()), frame);  // the echo
    std::string report = bus.counters();
    EXPECT_EQ(bus_count(report, 0, "wrote"), long(frame.size())) << report;
    EXPECT_EQ(bus_count(report, 2, "wrote"), 0) << report;
    EXPECT_EQ(bus_count(report, 1, "heard"), long(frame.size())) << report;
    EXPECT_NE(report.find("collisions 0"), std::string::npos) << report;

    const std::string a(30, 'A'), b(30, 'B');
    ASSERT_EQ(::write(fd[0], a.data(), a.size()), ssize_t(a.size()));
    ASSERT_EQ(::write(fd[1], b.data(), b.size()), ssize_t(b.size()));
    // The line carries one character at a time: end 2 hears the stretch of
    // overlap once (garbled), not both writers' characters.
    std::string heard = read_count(fd[2], 30);
    for (pollfd p{fd[2], POLLIN, 0}; ::poll(&p, 1, 3000) > 0;) {
        char buf[64];
        const ssize_t n = ::read(fd[2], buf, sizeof buf);
        if (n <= 0) break;
        heard.append(buf, std::size_t(n));
    }
    EXPECT_GE(heard.size(), 30u);
    EXPECT_LT(heard.size(), 60u);
    EXPECT_NE(std::count_if(heard.begin(), heard.end(), [](char c) { return uint8_t(c) & 0x80; }),
              0);
    report = bus.stop();
    EXPECT_TRUE(bus.succeeded());
    EXPECT_NE(report.find("collisions 1"), std::string::npos) << report;
    EXPECT_GT(bus_count(report, 0, "garbled"), 0) << report;
    EXPECT_GT(bus_count(report, 1, "garbled"), 0) << report;
    for (int f : fd) ::close(f);
    EXPECT_TRUE(dir.names().empty());
}

// Two powersim processes at addresses 2 and 7 and devhost, each on its own
// end of the bus, as on a site: devhost's settings name one port for both.
TEST_F(SharedLine, PowersimsOnAPtyBusPolledByDevhost) {
    PtyBus bus;
    ASSERT_TRUE(bus.start({"--ends", "3", "--links", dir.path()}));
    ASSERT_EQ(bus.ends.size(), 3u);
    std::string error;
    sys::Child sims[2];
    const int addresses[2] = {2, 7};
    for (int i = 0; i < 2; ++i) {
        const std::string scenario = dir.file(
            "unit" + std::to_string(i) + ".json",
            R"({"address": )" + std::to_string(addresses[i]) + R"(, "rect": {"common": )" +
                std::to_string(51 + i) + R"(}, "faults": [{"kind": "bad_checksum", "reply": 2}]})");
        sys::ChildOptions quiet;
        quiet.capture_stdout = false;
        ASSERT_TRUE(sims[i].start(
            {e2e::powersim_cmd(), "--port", bus.ends[std::size_t(i)], "--scenario", scenario},
            error, quiet))
            << error;
    }
    // powersim drops what came before it opened its port.
    for (int address : addresses)
        EXPECT_TRUE(answered_on(bus.ends[2], uint8_t(address))) << "no unit at " << address;
    std::string text = shared_settings({2, 7}, "", kPatientMs);
    for (auto p = text.find("bus-a"); p != std::string::npos; p = text.find("bus-a"))
        text.replace(p, 5, bus.ends[2]);
    const std::string port_settings = dir.file("units.json", text);
    const Result r = e2e::devhost({"--settings", port_settings, "--rounds", "3", "--seconds", "120"});
    for (sys::Child& sim : sims) sim.stop();
    const std::string report = bus.stop();
    expect_clean(r);
    ASSERT_EQ(r.status, 0) << r.err;
    for (int unit = 0; unit < 2; ++unit) {
        SCOPED_TRACE(unit);
        const auto pubs = r.of("publish", unit);
        ASSERT_EQ(pubs.size(), 3u) << r.err;
        EXPECT_EQ(pubs.back()["fields"]["rc"]["common"].asFloat(), float(51 + unit));
        // Each unit's spoilt second reply is one error of its own.
        EXPECT_EQ(r.of("error", unit).size(), 1u) << r.err;
        EXPECT_GT(bus_count(report, unit, "wrote"), 0) << report;
    }
}

// A command's outcome as devhost traced it and as the monitor heard it:
// "reply 0x00 INFO", "rtn 0x06", "bad frame", "time-out".
struct Traced {
    std::string command;  // "0x40 0x42 01"
    std::string outcome;
    bool operator==(const Traced& o) const { return command == o.command && outcome == o.outcome; }
};
std::ostream& operator<<(std::ostream& os, const Traced& t) {
    return os << t.command << " -> " << t.outcome;
}

// devhost's own trace, by unit: each command with the reply or error that
// ended it (the line carries one command at a time, so the next reply or
// error of its unit ends it).
std::map<int, std::vector<Traced>> devhost_trace(const Result& r) {
    std::map<int, std::vector<Traced>> out;
    for (const Json::Value& e : r.events) {
        const std::string ev = e["event"].asString();
        std::vector<Traced>& unit = out[e["unit"].asInt()];
        if (ev == "command") {
            unit.push_back({e["cid1"].asString() + " " + e["cid2"].asString() + " " +
                            e["info"].asString(), ""});
        } else if ((ev == "reply" || ev == "error") && !unit.empty() &&
                   unit.back().outcome.empty()) {
            const std::string reason = e["reason"].asString();
            const auto rtn = reason.find("RTN 0x");
            unit.back().outcome =
                ev == "reply" ? "reply " + e["rtn"].asString() + " " + e["info"].asString()
                : rtn != std::string::npos  ? "rtn " + reason.substr(rtn + 4, 4)
                : reason.rfind("bad frame", 0) == 0 ? "bad frame"
                : reason.find("time-out") != std::string::npos ? "time-out"
                                                                : reason;
        }
    }
    return out;
}

// The monitor's exchanges, by address, in the same terms.
std::map<int, std::vector<Traced>> monitor_trace(const std::vector<Json::Value>& events) {
    std::map<int, std::vector<Traced>> out;
    for (const Json::Value& e : events) {
        if (e["event"].asString() != "exchange") continue;
        Traced t{e["cid1"].asString() + " " + e["cid2"].asString() + " " + e["info"].asString(), ""};
        const std::string failure = e["failure"].asString();
        t.outcome = !e["replied"].asBool()          ? (failure.rfind("bad frame", 0) == 0 ? "bad frame" : failure)
                    : e["rtn"].asString() == "0x00" ? "reply 0x00 " + e["reply_info"].asString()
                                                    : "rtn " + e["rtn"].asString();
        out[e["address"].asInt()].push_back(t);
    }
    return out;
}

// Whether the bus has put on end `listener` every character that the ends
// before it (`writers` of them) wrote, within a minute.
bool delivered_to(PtyBus& bus, int listener, int writers) {
    for (int tries = 0; tries < 600; ++tries) {
        const std::string report = bus.counters();
        long wrote = 0;
        for (int end = 0; end < writers; ++end) wrote += bus_count(report, end, "wrote");
        if (bus_count(report, listener, "heard") >= wrote) return true;
        ::usleep(100000);
    }
    return false;
}

// devhost polls powersims at 2 and 7 across the bus, with faults (a spoilt
// checksum, an error return, a silent reply, noise), while `devhost monitor`
// listens on a fourth end: its exchanges are devhost's trace one for one,
// its counts devhost's summary, its decoded values the published ones, and
// its end of the bus wrote nothing.
TEST_F(SharedLine, MonitorHearsWhatDevhostTraces) {
    PtyBus bus;
    ASSERT_TRUE(bus.start({"--ends", "4", "--links", dir.path()}));
    ASSERT_EQ(bus.ends.size(), 4u);
    const std::string faults[2] = {
        R"([{"kind": "bad_checksum", "reply": 2}, {"kind": "rtn", "code": "0x06", "reply": 4}])",
        R"([{"kind": "silence", "reply": 3}, {"kind": "garbage", "reply": 5}])"};
    const int addresses[2] = {2, 7};
    sys::Child sims[2];
    std::string error;
    for (int i = 0; i < 2; ++i) {
        const std::string scenario = dir.file(
            "unit" + std::to_string(i) + ".json",
            R"({"address": )" + std::to_string(addresses[i]) + R"(, "rect": {"common": )" +
                std::to_string(51 + i) + R"(}, "faults": )" + faults[i] + "}");
        sys::ChildOptions quiet;
        quiet.capture_stdout = false;
        ASSERT_TRUE(sims[i].start(
            {e2e::powersim_cmd(), "--port", bus.ends[std::size_t(i)], "--scenario", scenario},
            error, quiet))
            << error;
    }
    // The probes' replies are the units' first: the faults count them.
    for (int address : addresses)
        ASSERT_TRUE(answered_on(bus.ends[2], uint8_t(address))) << "no unit at " << address;

    // The monitor's time-out is longer than devhost's: a command it gives up
    // is one that the next command followed.
    sys::Child monitor;
    const std::string heard_capture = dir.path("heard.capture"), own_capture = dir.path("own.capture");
    ASSERT_TRUE(monitor.start({e2e::devhost_cmd(), "monitor", "--port", bus.ends[3], "--stats", "0",
                               "--timeout-ms", "600000", "--capture", heard_capture},
                              error))
        << error;
    std::string heard;
    auto read_more = [&](int patience_ms) {
        pollfd p{monitor.out_fd(), POLLIN, 0};
        char buf[4096];
        if (::poll(&p, 1, patience_ms) <= 0) return false;
        const ssize_t n = ::read(monitor.out_fd(), buf, sizeof buf);
        if (n <= 0) return false;
        heard.append(buf, std::size_t(n));
        return true;
    };
    while (heard.find("\"listening\"") == std::string::npos)
        ASSERT_TRUE(read_more(60000)) << "the monitor never listened: " << heard;

    const std::string settings = dir.file(
        "units.json", R"([{"port": ")" + bus.ends[2] + R"(", "address": 2, "response_timeout_ms": )" +
                          std::to_string(kPatientMs) + R"(}, {"port": ")" + bus.ends[2] +
                          R"(", "address": 7, "response_timeout_ms": 3000}])");
    const Result r = e2e::devhost(
        {"--settings", settings, "--rounds", "2", "--trace", "--capture", own_capture});
    // Stopped right after devhost's last reply, once the bus has put it on
    // the monitor's end: what waits there is the monitor's to read.
    ASSERT_TRUE(delivered_to(bus, 3, 3)) << bus.counters();
    ASSERT_EQ(::kill(monitor.pid(), SIGTERM), 0);
    while (read_more(60000)) {
    }
    // Its output closed: it is ending by itself.
    ASSERT_TRUE(reaped(monitor));
    for (sys::Child& sim : sims) sim.stop();
    const std::string report = bus.stop();
    expect_clean(r);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(monitor.exit_code(), 128 + SIGTERM) << monitor.how_ended();

    std::vector<Json::Value> events;
    Json::CharReaderBuilder builder;
    std::istringstream lines(heard);
    for (std::string line; std::getline(lines, line);) {
        Json::Value v;
        std::string why;
        std::istringstream one(line);
        ASSERT_TRUE(Json::parseFromStream(builder, one, &v, &why)) << line;
        events.push_back(v);
    }
    const auto traced = devhost_trace(r);
    const auto monitored = monitor_trace(events);
    // Every fault shows in the trace compared.
    for (const std::string kind : {"bad frame", "rtn 0x06", "time-out", "reply 0x00"}) {
        bool seen = false;
        for (const auto& [unit, list] : traced)
            for (const Traced& t : list) seen = seen || t.outcome.rfind(kind, 0) == 0;
        EXPECT_TRUE(seen) << kind;
    }
    for (int unit = 0; unit < 2; ++unit) {
        SCOPED_TRACE(unit);
        const int address = addresses[unit];
        ASSERT_TRUE(monitored.count(address)) << heard;
        EXPECT_EQ(monitored.at(address), traced.at(unit));
        // Its summary's counts are devhost's.
        const std::string counts = "address " + std::to_string(address) + "): 2 rounds, ";
        const auto at = r.err.find(counts);
        ASSERT_NE(at, std::string::npos) << r.err;
        long commands = 0, replies = 0, errors = 0;
        ASSERT_EQ(std::sscanf(r.err.c_str() + at + counts.size(),
                              "%ld commands, %ld replies, %ld errors", &commands, &replies, &errors),
                  3);
        for (const Json::Value& e : events) {
            if (e["event"].asString() != "summary" || e["address"].asInt() != address) continue;
            EXPECT_EQ(e["commands"].asInt64(), commands);
            EXPECT_EQ(e["replies"].asInt64(), replies);
            const Json::Value& kinds = e["errors"];
            EXPECT_EQ(kinds["time-out"].asInt64() + kinds["bad_frame"].asInt64() +
                          kinds["rtn"].asInt64(),
                      errors);
        }
        // The last rectifier value heard is the one published.
        double common = -1;
        for (const Json::Value& e : events)
            if (e["event"].asString() == "exchange" && e["address"].asInt() == address &&
                e["fields"].isMember("rc"))
                common = e["fields"]["rc"]["common"].asDouble();
        const auto pubs = r.of("publish", unit);
        ASSERT_FALSE(pubs.empty());
        EXPECT_EQ(common, pubs.back()["fields"]["rc"]["common"].asDouble());
    }
    EXPECT_NE(heard.find(R"("kind":"garbage","address":7)"), std::string::npos) << heard;
    EXPECT_EQ(bus_count(report, 3, "wrote"), 0) << report;
    EXPECT_GT(bus_count(report, 3, "heard"), 0) << report;

    // The capture the monitor took replays to the records (time bytes aside)
    // and errors of devhost's own capture of the run.
    const Result own = e2e::devhost({"--settings", settings, "--replay", own_capture});
    const Result passive = e2e::devhost({"--settings", settings, "--replay", heard_capture});
    expect_clean(passive);
    ASSERT_EQ(passive.status, 0) << passive.err;
    const auto outcomes = [](const Result& x, int unit) {
        std::vector<std::string> out;
        Json::StreamWriterBuilder w;
        w["indentation"] = "";
        for (const Json::Value& e : x.of("publish", unit)) {
            Json::Value fields = e["fields"];
            fields.removeMember("time");
            out.push_back(Json::writeString(w, fields));
        }
        for (const Json::Value& e : x.of("error", unit)) out.push_back(e["reason"].asString());
        return out;
    };
    for (int unit = 0; unit < 2; ++unit) {
        SCOPED_TRACE(unit);
        EXPECT_EQ(passive.of("publish", unit).size(), 2u) << passive.err;
        EXPECT_FALSE(passive.of("error", unit).empty()) << "the faults replayed";
        EXPECT_EQ(outcomes(passive, unit), outcomes(own, unit));
    }
}

}  // namespace

namespace {

using e2e::record_text;

// Units at `addresses` on `port`, patient enough for any load.
std::string bus_settings(const std::string& port, const std::vector<int>& addresses) {
    std::string s = "[";
    for (std::size_t i = 0; i < addresses.size(); ++i)
        s += std::string(i ? "," : "") + R"({"port": ")" + port + R"(", "address": )" +
             std::to_string(addresses[i]) + R"(, "response_timeout_ms": )" +
             std::to_string(kPatientMs) + "}";
    return s + "]";
}

// powersim at each address, each on its own end of `bus`, its DC voltage
// ramping so that every round's record is its own, with `faults`.
bool start_units(PtyBus& bus, const e2e::ScratchDir& dir, const std::vector<int>& addresses,
                 const std::string& faults, sys::Child* sims) {
    std::string error;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const std::string scenario = dir.file(
            "unit" + std::to_string(i) + ".json",
            R"({"address": )" + std::to_string(addresses[i]) +
                R"(, "events": [{"at": 0, "over": 120, "set": {"dc.groups.0.voltage": 46}}],
                   "faults": )" + faults + "}");
        sys::ChildOptions quiet;
        quiet.capture_stdout = false;
        if (!sims[i].start({e2e::powersim_cmd(), "--port", bus.ends[i], "--scenario", scenario},
                           error, quiet))
            return false;
    }
    for (int address : addresses)
        if (!answered_on(bus.ends[addresses.size()], uint8_t(address))) return false;
    return true;
}

}  // namespace

// devhost polls powersims at 2 and 7 across the bus while `devhost monitor
// --shadow` runs the plug-in on what it hears at another end: its records
// are devhost's, round for round (time bytes aside), the master's sequence
// is its own, and it wrote nothing.
TEST_F(SharedLine, ShadowPublishesTheMastersRecords) {
    PtyBus bus;
    ASSERT_TRUE(bus.start({"--ends", "4", "--links", dir.path()}));
    ASSERT_EQ(bus.ends.size(), 4u);
    sys::Child sims[2];
    ASSERT_TRUE(start_units(bus, dir, {2, 7}, R"([{"kind": "bad_checksum", "reply": 6}])", sims));
    const std::string heard = dir.file("heard.json", bus_settings(bus.ends[3], {2, 7}));
    const std::string polled = dir.file("polled.json", bus_settings(bus.ends[2], {2, 7}));
    Result shadow;
    std::thread listening([&] {
        shadow = e2e::devhost({"monitor", "--shadow", "--settings", heard, "--rounds", "3",
                               "--format", "jsonl", "--seconds", "200"});
    });
    // The shadow joins the master wherever its round is; the master polls
    // on past the shadow's rounds.
    const Result master = e2e::devhost({"--settings", polled, "--rounds", "6", "--format", "jsonl"});
    listening.join();
    for (sys::Child& sim : sims) sim.stop();
    const std::string report = bus.stop();
    expect_clean(shadow);
    ASSERT_EQ(master.status, 0) << master.err;
    ASSERT_EQ(shadow.status, 0) << shadow.err;
    for (int unit = 0; unit < 2; ++unit) {
        SCOPED_TRACE(unit);
        std::vector<std::string> ours, theirs;
        for (const Json::Value& e : shadow.of("publish", unit)) ours.push_back(record_text(e));
        for (const Json::Value& e : master.of("publish", unit)) theirs.push_back(record_text(e));
        ASSERT_EQ(ours.size(), 3u) << shadow.err;
        // The shadow's rounds are a run of the master's.
        const auto at = std::search(theirs.begin(), theirs.end(), ours.begin(), ours.end());
        EXPECT_NE(at, theirs.end()) << shadow.out << "\n" << master.out;
    }
    EXPECT_EQ(shadow.out.find("departs"), std::string::npos) << shadow.out;
    EXPECT_EQ(bus_count(report, 3, "wrote"), 0) << report;
}

// A master that leaves out the rectifiers' group: the shadow names the
// first command where its sequence parts from the plug-in's, once.
TEST_F(SharedLine, ShadowReportsWhereTheMastersSequenceDeparts) {
    PtyBus bus;
    ASSERT_TRUE(bus.start({"--ends", "3", "--links", dir.path()}));
    ASSERT_EQ(bus.ends.size(), 3u);
    sys::Child sims[1];
    ASSERT_TRUE(start_units(bus, dir, {2}, "[]", sims));
    const std::string heard = dir.file("heard.json", bus_settings(bus.ends[2], {2}));
    // The plug-in's round, but for the rectifiers' commands.
    const uint8_t one = 1;
    struct Command {
        uint8_t cid1, cid2;
        bool info;
    };
    const std::vector<Command> round = {
        {0x40, 0x42, true}, {0x40, 0x43, true}, {0x40, 0x44, true}, {0x42, 0x42, false},
        {0x42, 0x44, false}};
    std::atomic<bool> stop{false};
    std::thread master([&] {
        std::string error;
        bool tty = false;
        const int fd = sys::open_line(bus.ends[1], 9600, false, tty, error);
        if (fd < 0) return;
        while (!stop) {
            for (const Command& c : round) {
                const std::string frame = yd::encode(0x20, 2, c.cid1, c.cid2, c.info ? &one : nullptr,
                                                     c.info ? 1 : 0);
                if (::write(fd, frame.data(), frame.size()) != ssize_t(frame.size())) break;
                // Its reply, or five seconds of silence (a slow emulator).
                std::string in;
                pollfd p{fd, POLLIN, 0};
                while (in.find('\r') == std::string::npos && ::poll(&p, 1, 5000) > 0) {
                    char buf[512];
                    const ssize_t n = ::read(fd, buf, sizeof buf);
                    if (n <= 0) break;
                    in.append(buf, std::size_t(n));
                }
            }
        }
        ::close(fd);
    });
    const Result shadow = e2e::devhost_until(
        {"monitor", "--shadow", "--settings", heard, "--format", "jsonl", "--seconds", "200"},
        "error");
    stop = true;
    master.join();
    sims[0].stop();
    bus.stop();
    std::vector<std::string> departures;
    for (const Json::Value& e : shadow.of("error"))
        if (e["reason"].asString().find("departs") != std::string::npos)
            departures.push_back(e["reason"].asString());
    ASSERT_EQ(departures.size(), 1u) << shadow.out << shadow.err;
    EXPECT_NE(departures[0].find(", command 4: the master sent ADR 0x02 42/42, ours ADR 0x02 41/42"),
              std::string::npos)
        << departures[0];
}

// Reads a child's standard output into `heard` until `what` is in it
// `times` times; false after a minute of silence or at its end.
bool read_output_until(sys::Child& child, std::string& heard, const std::string& what,
                       std::size_t times) {
    while (count_of(heard, what) < times) {
        pollfd p{child.out_fd(), POLLIN, 0};
        char buf[4096];
        if (::poll(&p, 1, 60000) <= 0) return false;
        const ssize_t n = ::read(child.out_fd(), buf, sizeof buf);
        if (n <= 0) return false;
        heard.append(buf, std::size_t(n));
    }
    return true;
}

// `devhost monitor --settings`: a listener on each port the units name (two
// ports at their own speeds, two units on one), each event naming its port,
// and the capture naming each unit as the settings do, so that a replay with
// those settings gives each its own part.
TEST_F(SharedLine, MonitorListensToEachPortOfTheSettings) {
    sys::Pty a, b;
    std::string error;
    ASSERT_TRUE(a.open(error) && b.open(error)) << error;
    const std::string settings = dir.file(
        "units.json", R"([{"port": ")" + a.path() + R"(", "address": 2, "data_id": 11},
          {"port": ")" + b.path() + R"(", "address": 2, "data_id": 12, "baud_rate": "19200"},
          {"port": ")" + a.path() + R"(", "address": 7, "data_id": 13}])");
    const std::string capture = dir.path("lines.capture");
    sys::Child monitor;
    ASSERT_TRUE(monitor.start({e2e::devhost_cmd(), "monitor", "--settings", settings, "--stats",
                               "0", "--capture", capture},
                              error))
        << error;
    std::string heard;
    auto read_until = [&](const std::string& what, std::size_t times) {
        return read_output_until(monitor, heard, what, times);
    };
    ASSERT_TRUE(read_until("\"listening\"", 2)) << heard;
    const std::string version = yd::encode(0x20, 2, 0x40, 0x4F, nullptr, 0);
    const std::string answer = yd::encode(0x20, 2, 0x40, 0x00, nullptr, 0);
    const std::string to7 = yd::encode(0x20, 7, 0x40, 0x4F, nullptr, 0);
    const std::string on_a = version + answer + to7, on_b = version + answer;
    ASSERT_EQ(::write(a.master(), on_a.data(), on_a.size()), ssize_t(on_a.size()));
    ASSERT_EQ(::write(b.master(), on_b.data(), on_b.size()), ssize_t(on_b.size()));
    ASSERT_TRUE(read_until("\"replied\":true", 2)) << heard;
    ASSERT_EQ(::kill(monitor.pid(), SIGTERM), 0);
    read_until("\n{\"event\":\"line\"", 2);
    ASSERT_TRUE(reaped(monitor));
    EXPECT_EQ(monitor.exit_code(), 128 + SIGTERM) << monitor.how_ended();
    EXPECT_EQ(count_of(heard, R"("port":")" + a.path() + R"(","address":2,"cid1")"), 1u) << heard;
    EXPECT_EQ(count_of(heard, R"("port":")" + b.path() + R"(","address":2,"cid1")"), 1u) << heard;
    EXPECT_NE(heard.find(R"("port":")" + b.path() + R"(","baud":19200)"), std::string::npos);
    const std::string text = e2e::read_all(capture);
    for (const std::string marker : {"#! unit 0 adr 0x02 40/4F data_id 11\n",
                                     "#! unit 1 adr 0x02 40/4F data_id 12\n",
                                     "#! unit 2 adr 0x07 40/4F data_id 13\n#! none\n"})
        EXPECT_NE(text.find(marker), std::string::npos) << text;
}

// The table view: a line an exchange, the anomalies marked, and a block of
// counts per address at the end.
TEST_F(SharedLine, MonitorTableView) {
    sys::Pty line;
    std::string error;
    ASSERT_TRUE(line.open(error)) << error;
    sys::Child monitor;
    ASSERT_TRUE(monitor.start({e2e::devhost_cmd(), "monitor", "--port", line.path(), "--stats", "0",
                               "--format", "table"},
                              error))
        << error;
    // The table has no listening line: the monitor is listening once it has
    // taken the first exchange in.
    // A DC reply whose DATAFLAG says alarm data waits: news, not an error.
    const uint8_t waiting = 0x01;
    const std::string exchange = yd::encode(0x20, 2, 0x40, 0x4F, nullptr, 0) +
                                 yd::encode(0x20, 2, 0x40, 0x00, nullptr, 0) +
                                 yd::encode(0x20, 2, 0x42, 0x42, nullptr, 0) +
                                 yd::encode(0x20, 2, 0x42, 0x00, &waiting, 1) +
                                 yd::encode(0x20, 2, 0x41, 0x4F, nullptr, 0) +
                                 yd::encode(0x20, 2, 0x41, 0x04, nullptr, 0);
    std::string heard;
    for (int tries = 0; tries < 60 && heard.find("0x04 CID2 invalid") == std::string::npos; ++tries) {
        ASSERT_EQ(::write(line.master(), exchange.data(), exchange.size()), ssize_t(exchange.size()));
        pollfd p{monitor.out_fd(), POLLIN, 0};
        char buf[4096];
        if (::poll(&p, 1, 1000) > 0) {
            const ssize_t n = ::read(monitor.out_fd(), buf, sizeof buf);
            if (n > 0) heard.append(buf, std::size_t(n));
        }
    }
    ASSERT_EQ(::kill(monitor.pid(), SIGTERM), 0);
    // The summary, whole: the output until the monitor ends.
    while (read_output_until(monitor, heard, "\x01", 1)) {
    }
    ASSERT_TRUE(reaped(monitor));
    EXPECT_EQ(monitor.exit_code(), 128 + SIGTERM) << monitor.how_ended();
    EXPECT_NE(heard.find(line.path() + "  ADR 0x02 40/4F get protocol version"), std::string::npos)
        << heard;
    EXPECT_NE(heard.find("-> 0x00 normal, "), std::string::npos) << heard;
    EXPECT_NE(heard.find("! rtn ADR 0x02: RTN 0x04, CID2 invalid"), std::string::npos) << heard;
    const std::string head =
        "   ADR  commands   replies    errors   waiting  median ms    p99 ms    max ms\n   02 ";
    const auto row = heard.rfind(head);
    ASSERT_NE(row, std::string::npos) << heard;
    // Each set gives the RTN 0x04 and the DATAFLAG once (a stop may cut one).
    unsigned long long commands = 0, replies = 0, errors = 0, data_waiting = 0;
    ASSERT_EQ(std::sscanf(heard.c_str() + row + head.size(), "%llu %llu %llu %llu", &commands,
                          &replies, &errors, &data_waiting),
              4)
        << heard;
    EXPECT_GE(errors, 1u) << heard;
    EXPECT_GE(data_waiting, 1u) << heard;
    EXPECT_LE(errors, data_waiting + 1) << heard;
    EXPECT_LE(data_waiting, errors + 1) << heard;
    EXPECT_EQ(heard.find("{\"event\""), std::string::npos) << heard;
}

namespace {

// Whether `want` characters wait unread on the pty's slave side, within a
// minute.
bool waiting_on(const sys::Pty& pty, int want) {
    for (int tries = 0; tries < 600; ++tries) {
        int n = 0;
        if (::ioctl(pty.slave(), FIONREAD, &n) == 0 && n >= want) return true;
        ::usleep(100000);
    }
    return false;
}

// The monitor's peak resident memory so far, in kB; -1 when not known.
long peak_kb(pid_t pid) {
    const std::string status = e2e::read_all("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

long resident_kb(pid_t pid) {
    const std::string status = e2e::read_all("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

}  // namespace

// A monitor stopped right after the master's last reply reports it: the
// bytes already on its port at the stop are read, the exchange they
// complete goes to its output and capture before the summary, and a reply
// still under way is cut short by the stop (never a time-out). The monitor
// is held (SIGSTOP) while the bytes come, so that they are waiting when the
// stop comes, however busy the machine.
TEST_F(SharedLine, MonitorStoppedKeepsWhatWasWaiting) {
    sys::Pty line;
    std::string error;
    ASSERT_TRUE(line.open(error)) << error;
    const std::string capture = dir.path("stop.capture");
    sys::Child monitor;
    ASSERT_TRUE(monitor.start({e2e::devhost_cmd(), "monitor", "--port", line.path(), "--stats", "0",
                               "--capture", capture},
                              error))
        << error;
    std::string heard;
    ASSERT_TRUE(read_output_until(monitor, heard, "\"listening\"", 1)) << heard;
    const std::string reply = yd::encode(0x20, 2, 0x42, 0x00, nullptr, 0);
    const std::string half = yd::encode(0x20, 3, 0x42, 0x00, nullptr, 0).substr(0, 9);
    const std::string feed = yd::encode(0x20, 2, 0x42, 0x4F, nullptr, 0) + reply +
                             yd::encode(0x20, 3, 0x42, 0x4F, nullptr, 0) + half;
    ASSERT_EQ(::kill(monitor.pid(), SIGSTOP), 0);
    ASSERT_EQ(::write(line.master(), feed.data(), feed.size()), ssize_t(feed.size()));
    ASSERT_TRUE(waiting_on(line, int(feed.size())));
    ASSERT_EQ(::kill(monitor.pid(), SIGTERM), 0);
    ASSERT_EQ(::kill(monitor.pid(), SIGCONT), 0);
    read_output_until(monitor, heard, "{\"event\":\"line\"", 1);
    ASSERT_TRUE(reaped(monitor));
    EXPECT_EQ(monitor.exit_code(), 128 + SIGTERM) << monitor.how_ended();
    const auto replied = heard.find(R"("address":2,"cid1":"0x42")");
    ASSERT_NE(replied, std::string::npos) << heard;
    EXPECT_NE(heard.find(R"("replied":true,"rtn":"0x00")", replied), std::string::npos) << heard;
    EXPECT_NE(heard.find(R"("address":3,"cid1":"0x42","group":"DC distribution","cid2":"0x4F")"),
              std::string::npos)
        << heard;
    EXPECT_NE(heard.find(R"("replied":false,"failure":"stopped")"), std::string::npos) << heard;
    EXPECT_EQ(heard.find("time-out"), std::string::npos) << heard;
    EXPECT_LT(heard.find(R"("failure":"stopped")"), heard.find(R"({"event":"summary")")) << heard;
    EXPECT_NE(heard.find(R"("bytes":)" + std::to_string(feed.size())), std::string::npos) << heard;
    const std::string text = e2e::read_all(capture);
    EXPECT_NE(text.find("#! unit 0 adr 0x02 42/4F\n" + reply.substr(0, reply.size() - 1) + "\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("#! unit 1 adr 0x03 42/4F\n#! cut\n" + half + "\n"), std::string::npos)
        << text;
}

// Whatever the line carries, the monitor's memory and output stay bounded:
// a long run of garbage, then SOIs one after another (each a bad frame).
TEST_F(SharedLine, MonitorKeepsItsBoundsUnderNoise) {
    sys::Pty line;
    std::string error;
    ASSERT_TRUE(line.open(error)) << error;
    sys::Child monitor;
    ASSERT_TRUE(monitor.start(
        {e2e::devhost_cmd(), "monitor", "--port", line.path(), "--stats", "0", "--format", "jsonl"},
        error))
        << error;
    std::string heard;
    ASSERT_TRUE(read_output_until(monitor, heard, "\"listening\"", 1)) << heard;
    std::atomic<std::size_t> output{heard.size()};
    std::string tail;  // the output's last lines
    std::thread reader([&] {
        char buf[65536];
        for (ssize_t n; (n = ::read(monitor.out_fd(), buf, sizeof buf)) > 0;) {
            output += std::size_t(n);
            tail.append(buf, std::size_t(n));
            if (tail.size() > (1u << 16)) tail.erase(0, tail.size() - (1u << 15));
        }
    });
    auto feed = [&](const std::string& chunk, int times) {
        for (int i = 0; i < times; ++i)
            for (std::size_t at = 0; at < chunk.size();) {
                const ssize_t n = ::write(line.master(), chunk.data() + at, chunk.size() - at);
                pollfd p{line.master(), POLLOUT, 0};
                if (n < 0 && errno == EAGAIN && ::poll(&p, 1, 60000) > 0) continue;
                if (n <= 0) {
                    ADD_FAILURE() << "write: " << std::strerror(errno) << " after " << at;
                    return false;
                }
                at += std::size_t(n);
            }
        return true;
    };
    std::string garbage(1 << 16, '\0');
    for (std::size_t i = 0; i < garbage.size(); ++i)
        garbage[i] = char(i * 131 % 251 == 0x7E ? 0x20 : i * 131 % 251);
    const std::string sois(1 << 16, '~');
    // A little of each first, so that what the monitor keeps of each is made.
    const bool warm = feed(garbage, 1) && feed(sois, 1) && feed("\r", 1);
    const long before = resident_kb(monitor.pid());
    const bool fed = warm && feed(garbage, 256) && feed(sois, 4) && feed("\r", 1);  // 16 MB
    const long peak = peak_kb(monitor.pid());
    ::kill(monitor.pid(), SIGTERM);
    const bool ended = reaped(monitor);
    if (!ended) monitor.stop();
    reader.join();
    ASSERT_TRUE(fed && ended);
    EXPECT_EQ(monitor.exit_code(), 128 + SIGTERM) << monitor.how_ended();
    EXPECT_NE(tail.find("{\"event\":\"line\""), std::string::npos) << tail;
    // One line a second at most of each kind: some 300 000 bad frames and
    // 16 MB of garbage in well under a megabyte.
    EXPECT_LT(output.load(), std::size_t(1) << 20) << tail;
#if defined(__SANITIZE_ADDRESS__)
    (void)before;
    (void)peak;  // the sanitizer keeps freed memory resident by design
#else
    ASSERT_GT(before, 0);
    EXPECT_LT(peak - before, 8 * 1024) << before << " kB before, " << peak << " kB at the peak";
#endif
}

// A reader of its standard output that stops reading stops the monitor
// after the 5 s an output stream of devhost waits, as a failed write.
TEST_F(SharedLine, MonitorGivesUpAStalledReader) {
    sys::Pty line;
    std::string error;
    ASSERT_TRUE(line.open(error)) << error;
    sys::Child monitor;
    sys::ChildOptions both;
    both.capture_stderr = true;
    ASSERT_TRUE(monitor.start(
        {e2e::devhost_cmd(), "monitor", "--port", line.path(), "--stats", "0", "--format", "jsonl"},
        error, both))
        << error;
    std::string heard;
    ASSERT_TRUE(read_output_until(monitor, heard, "\"listening\"", 1)) << heard;
    // Exchanges enough to fill the pipe many times over, never read.
    std::string exchanges;
    for (int i = 0; i < 2000; ++i)
        exchanges += yd::encode(0x20, 2, 0x40, 0x4F, nullptr, 0) +
                     yd::encode(0x20, 2, 0x40, 0x00, nullptr, 0);
    // Written as the port takes them, until the monitor has ended.
    std::atomic<bool> ended{false};
    std::thread writer([&] {
        std::size_t at = 0;
        while (at < exchanges.size() && !ended) {
            pollfd p{line.master(), POLLOUT, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::write(line.master(), exchanges.data() + at,
                                      std::min<std::size_t>(512, exchanges.size() - at));
            if (n > 0) at += std::size_t(n);
        }
    });
    // It ends by itself.
    const bool ends = reaped(monitor);
    ended = true;
    writer.join();
    ASSERT_TRUE(ends);
    EXPECT_EQ(monitor.exit_code(), 1) << monitor.how_ended();
    std::string said;
    char buf[4096];
    for (ssize_t n; (n = ::read(monitor.err_fd(), buf, sizeof buf)) > 0;)
        said.append(buf, std::size_t(n));
    EXPECT_NE(said.find("cannot write the events"), std::string::npos) << said;
}
