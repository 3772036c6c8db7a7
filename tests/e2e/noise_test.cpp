// SPDX-License-Identifier: Apache-2.0
// A line as a site has it, end to end: a doubled reply, a "~" in noise
// before a good reply, a reply late past its time-out, noise in the
// turnaround and another master's burst, each from powersim on a ptybus
// line polled by devhost. Every record is the model's, no round is lost,
// the errors are the ones the fault makes, and devhost talks over nobody
// (the bus counts no collision). Then the line a unit that completes no
// round had, named in devhost's words.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e/devhost_run.h"
#include "e2e/pty_bus.h"
#include "sys/child.h"

namespace {

using e2e::bus_count;
using e2e::PtyBus;
using e2e::Result;

// A slow line, so that the faults' timing (a reply still on the line at
// its time-out, a burst right after a reply) holds under an emulator on a
// loaded machine: a character takes 4.2 ms.
constexpr int kBaud = 2400;
constexpr int kTimeoutMs = 1500;

// A record's values, without the time it was taken.
Json::Value values_of(const Json::Value& publish) {
    Json::Value f = publish["fields"];
    f.removeMember("time");
    return f;
}

long count_with(const std::vector<Json::Value>& errors, const std::string& what) {
    long n = 0;
    for (const Json::Value& e : errors)
        if (e["reason"].asString().find(what) != std::string::npos) ++n;
    return n;
}

std::string reasons(const std::vector<Json::Value>& errors) {
    std::string all;
    for (const Json::Value& e : errors) all += e["reason"].asString() + "\n";
    return all;
}

class Noise : public ::testing::Test {
protected:
    void SetUp() override {
        if (!e2e::have_powersim()) GTEST_SKIP() << "no powersim built";
    }

    // devhost on end 1 of a bus at kBaud polls powersim on end 0 for
    // `rounds` rounds; the bus's counters at the end in `report`.
    Result on_bus(const std::string& faults, int rounds, std::string& report) {
        PtyBus bus;
        EXPECT_TRUE(bus.start({"--ends", "2", "--baud", std::to_string(kBaud)}));
        if (bus.ends.size() != 2) return {};
        const std::string scenario =
            dir.file("unit.json", R"({"reply_delay_ms": 20, "faults": [)" + faults + "]}");
        sys::Child sim;
        sys::ChildOptions quiet;
        quiet.capture_stdout = false;
        std::string error;
        EXPECT_TRUE(sim.start({e2e::powersim_cmd(), "--port", bus.ends[0], "--baud",
                               std::to_string(kBaud), "--scenario", scenario},
                              error, quiet))
            << error;
        // powersim drops what came before it opened its port.
        EXPECT_TRUE(e2e::answered_on(bus.ends[1], 1, kBaud));
        // The quiet time before a command outlasts a stall of the bus itself:
        // ptybus is a process, and on a loaded machine it can fall behind the
        // line it models by more than the two character times devhost waits
        // by default, which a real line never does.
        const std::string settings =
            dir.file("units.json", R"([{"port": ")" + bus.ends[1] + R"(", "baud_rate": )" +
                                       std::to_string(kBaud) + R"(, "response_timeout_ms": )" +
                                       std::to_string(kTimeoutMs) + R"(, "turnaround_ms": 100}])");
        const Result r = e2e::devhost(
            {"--settings", settings, "--rounds", std::to_string(rounds), "--seconds", "300"});
        sim.stop();
        report = bus.stop();
        ::unlink(scenario.c_str());
        ::unlink(settings.c_str());
        return r;
    }

    e2e::ScratchDir dir;
};

TEST_F(Noise, LineFaultsKeepTheRecordsAndDevhostTalksOverNobody) {
    // At kBaud the command 40/42 takes 83 ms to cross and its reply 292 ms:
    // delayed by kTimeoutMs - 300 ms, the reply is on the line from about
    // 220 ms before its time-out to 70 ms after it.
    const std::string late = std::to_string(kTimeoutMs - 300);
    const std::string copy = "frame from ADR 0x01 (CID1 0x40)", held = "held back";
    const struct Case {
        const char* what;
        std::string faults;
        // What the fault may cost: each error names one of `reasons`, at
        // most `max_errors` of them, and at most `max_timeouts` time-outs.
        std::vector<std::string> reasons;
        long max_errors;
        long max_timeouts;
    } cases[] = {
        {"a clean line", "", {}, 0, 0},
        {"a doubled reply",
         R"({"kind": "doubled", "command": "40/42", "times": 1})",
         {copy, held},
         2,
         0},
        {"a doubled reply, a pause between",
         R"({"kind": "doubled", "command": "40/42", "after_ms": 30, "times": 1})",
         {copy, held},
         2,
         0},
        {"a ~ in noise before a good reply",
         R"({"kind": "garbage", "text": "#?~20!", "command": "40/43", "times": 1})",
         {"line noise"},
         1,
         0},
        {"a reply late past its time-out",
         R"({"kind": "delay", "ms": )" + late + R"(, "command": "40/42", "times": 1})",
         {"response time-out, command 40/42", held},
         2,
         1},
        {"noise in the turnaround",
         R"({"kind": "noise", "text": "\u0000~200", "after_ms": 1, "command": "40/43",
             "times": 1})",
         {"line noise"},
         1,
         0},
        {"another master's burst after a reply",
         R"({"kind": "burst", "command": "40/42", "times": 1})",
         {"frame from ADR 0x02 (CID1 0x40)", held},
         2,
         0},
    };
    Json::Value model;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string report;
        const Result r = on_bus(c.faults, 2, report);
        EXPECT_FALSE(r.timed_out);
        ASSERT_EQ(r.status, 0) << r.err;
        // No round lost, no command of a round lost: 8 exchanges, then 3.
        const auto pubs = r.of("publish", 0);
        ASSERT_EQ(pubs.size(), 2u) << r.err;
        EXPECT_EQ(pubs[0]["exchanges"].asInt(), 8) << r.err;
        EXPECT_EQ(pubs[1]["exchanges"].asInt(), 3) << r.err;
        // Every record is the model's: the clean line's (the unit's values
        // do not change).
        if (model.isNull()) model = values_of(pubs[0]);
        for (const Json::Value& p : pubs) EXPECT_EQ(values_of(p), model) << p.toStyledString();
        const auto errors = r.of("error", 0);
        EXPECT_LE(long(errors.size()), c.max_errors) << reasons(errors);
        EXPECT_LE(count_with(errors, "time-out"), c.max_timeouts) << reasons(errors);
        for (const Json::Value& e : errors) {
            long named = 0;
            for (const std::string& why : c.reasons)
                named += e["reason"].asString().find(why) != std::string::npos;
            EXPECT_EQ(named, 1) << e["reason"].asString();
        }
        // devhost never talked over the unit or the other master.
        EXPECT_NE(report.find("collisions 0"), std::string::npos) << report;
        EXPECT_EQ(bus_count(report, 1, "garbled"), 0) << report;
        EXPECT_EQ(bus_count(report, 0, "garbled"), 0) << report;
    }
}

// Where the far end answers at once (no line pace), the doubled reply is
// in devhost's read buffer with the reply: it is not the next command's.
TEST_F(Noise, DoubledReplyFromOneReadBufferIsNotTheNextReply) {
    const std::string scenario = dir.file(
        "unit.json", R"({"faults": [{"kind": "doubled", "command": "40/42", "times": 1}]})");
    sys::Child sim;
    std::string error;
    ASSERT_TRUE(sim.start({e2e::powersim_cmd(), "--pty", "--scenario", scenario}, error)) << error;
    std::string pty;
    char ch = 0;
    for (pollfd p{sim.out_fd(), POLLIN, 0};
         ::poll(&p, 1, 60000) > 0 && ::read(sim.out_fd(), &ch, 1) == 1 && ch != '\n';)
        pty.push_back(ch);
    ASSERT_FALSE(pty.empty());
    const std::string settings = dir.file("units.json", R"({"response_timeout_ms": 20000})");
    const Result r = e2e::devhost({"--port", pty, "--settings", settings, "--rounds", "2"});
    sim.stop();
    ASSERT_EQ(r.status, 0) << r.err;
    const auto pubs = r.of("publish", 0);
    ASSERT_EQ(pubs.size(), 2u) << r.err;
    Json::Value open_switches(Json::arrayValue);
    open_switches.append(0);
    open_switches.append(0);
    for (const Json::Value& p : pubs) {
        // The unit's two switch bytes, read by 40/43 (not the AC values of
        // the copy read as switch states).
        EXPECT_EQ(p["fields"]["ac"]["airlock"], open_switches) << p["fields"]["ac"];
        EXPECT_EQ(p["fields"]["ac"]["airlock_count"].asInt(), 2) << p["fields"]["ac"];
    }
    // The copy is told as a frame that was no command's reply; the next
    // command may have waited for it.
    const auto errors = r.of("error", 0);
    EXPECT_LE(errors.size(), 2u) << reasons(errors);
    EXPECT_EQ(count_with(errors, "frame from ADR 0x01 (CID1 0x40)"), 1) << reasons(errors);
    EXPECT_EQ(count_with(errors, "time-out"), 0) << reasons(errors);
}

// A unit that completes no round is told why from what its line carried,
// and a run with a round count gives it up with exit status 1.
TEST_F(Noise, UnitWithoutARoundIsToldWhy) {
    const struct Case {
        const char* what;
        std::string scenario;  // under --simulate
        std::string said;
    } cases[] = {
        {"a silent unit", R"({"faults": [{"kind": "silence"}]})",
         "nothing at all was heard on /dev/pts/"},
        {"a unit at another address", R"({"faults": [{"kind": "wrong_address", "address": 5}]})",
         "frames came from another address (the last: frame from ADR 0x05 (CID1 0x40) while "
         "ADR 0x01 is polled): the unit may be set to another address than 1"},
        {"only bad checksums", R"({"faults": [{"kind": "bad_checksum"}]})",
         "characters were heard but only frames with bad checksums: the line's speed may be "
         "wrong (9600 baud); `devhost scan --port /dev/pts/"},
        {"noise alone",
         R"({"faults": [{"kind": "truncate", "keep": 0}, {"kind": "garbage", "text": "#?!"}]})",
         "characters were heard but no whole frame: the line's speed may be wrong"},
        {"another protocol version", R"({"version": "0x21"})",
         "whole frames came in another protocol version (the last: reply VER 0x21, expected "
         "0x20): the unit answers in a version the plug-in does not speak"},
    };
    const std::string settings = dir.file("units.json", R"({"response_timeout_ms": 1000})");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string scenario = dir.file("unit.json", c.scenario);
        const Result r = e2e::devhost({"--simulate", scenario, "--settings", settings, "--rounds",
                                       "1", "--powersim", e2e::powersim_cmd()});
        ::unlink(scenario.c_str());
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("devhost: unit 1 (data id 1) completed no round in 10 tries: "),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("given up after 10 tries without a round: "), std::string::npos)
            << r.err;
    }

    // A port that never opens: given up after the same tries, not waited for.
    const Result r = e2e::devhost({"--port", dir.path("no-such-port"), "--rounds", "1"});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("given up after 10 tries without a round: its port never opened (cannot "
                         "open " +
                         dir.path("no-such-port")),
              std::string::npos)
        << r.err;
}

}  // namespace
