// SPDX-License-Identifier: Apache-2.0
// Several units on one line, end to end: one powersim serving every address
// on one pty, replies routed by address, a silent unit costing the other at
// most one time-out a round, line settings judged at start-up, a unit alone
// at its own address, a shared line over a real tty pair against
// `powersim --port`, and --capture then --replay of a faulty shared line.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "e2e/devhost_run.h"
#include "protocol/yd1363.h"
#include "sys/child.h"
#include "sys/tty.h"

namespace {

using e2e::Result;

// The simulator named, so that a build given in the environment is used too.
std::vector<std::string> with_sim(std::vector<std::string> args) {
    args.push_back("--powersim");
    args.push_back(e2e::powersim_cmd());
    return args;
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

// Whether a unit at `address` answers on `port`: one command, sent again
// every 2 s until a reply frame comes, for at most a minute.
bool answered_on(const std::string& port, uint8_t address) {
    std::string error;
    bool tty = false;
    const int fd = sys::open_line(port, 9600, false, tty, error);
    if (fd < 0) return false;
    const std::string command = yd::encode(0x20, address, 0x41, 0x42, nullptr, 0);
    bool answered = false;
    for (int tries = 0; tries < 30 && !answered; ++tries) {
        if (::write(fd, command.data(), command.size()) != ssize_t(command.size())) break;
        std::string in;
        pollfd p{fd, POLLIN, 0};
        while (in.find('\r') == std::string::npos && ::poll(&p, 1, 2000) > 0) {
            char buf[256];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) in.append(buf, std::size_t(n));
        }
        answered = in.find('\r') != std::string::npos;
    }
    ::close(fd);
    return answered;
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

// Unit 2 never answers. A round holds the line, so each of unit 1's rounds
// waits for at most one of unit 2's time-outs.
TEST_F(SharedLine, SilentUnitCostsTheOtherAtMostOneTimeOutARound) {
    const std::string scenario =
        dir.file("line.json",
                 R"({"units": [{"address": 1}, {"address": 2, "faults": [{"kind": "silence"}]}]})");
    const std::string settings = dir.file(
        "units.json", R"([{"port": "bus-a", "address": 1, "response_timeout_ms": )" +
                          std::to_string(kPatientMs) +
                          R"(}, {"port": "bus-a", "address": 2, "response_timeout_ms": 400}])");
    const Result r = e2e::devhost(
        with_sim({"--settings", settings, "--simulate", scenario, "--seconds", "9", "--trace"}));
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
            } else if (ev == "error") {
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
// same refusal. At 9600 baud the noise takes some 4.5 s on the line.
TEST_F(SharedLine, ACaptureKeepsAFrameGivenUpAsTooLong) {
    const std::string scenario = dir.file("noise.json", R"({"duration": 9, "faults": [
      {"kind": "garbage", "text": "~)" + std::string(4200, '0') + R"(", "reply": 3}]})");
    const std::string settings =
        dir.file("unit.json",
                 R"({"port": "bus-a", "response_timeout_ms": )" + std::to_string(kPatientMs) + "}");
    const std::string capture = dir.path("noise.capture");
    const Result live = e2e::devhost(
        with_sim({"--settings", settings, "--simulate", scenario, "--capture", capture}));
    ASSERT_EQ(live.status, 0) << live.err;
    const Result replay = e2e::devhost({"--settings", settings, "--replay", capture});
    ASSERT_EQ(replay.status, 0) << replay.err;
    auto reasons = [](const Result& r) {
        std::vector<std::string> out;
        for (const auto& e : r.of("error")) out.push_back(e["reason"].asString());
        return out;
    };
    EXPECT_EQ(reasons(live), reasons(replay));
    EXPECT_NE(live.out.find("bad frame: frame too long"), std::string::npos) << live.out;
}

}  // namespace
