// SPDX-License-Identifier: Apache-2.0
// `devhost monitor --shadow` started beside a master that has polled for a
// while: on a ptybus, devhost polls a powersim, and the shadow joins after
// the master's first rounds, when the master no longer asks what only a
// first round asks.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <sstream>
#include <thread>

#include "e2e/devhost_run.h"
#include "e2e/pty_bus.h"
#include "sys/child.h"

namespace {

using e2e::Result;

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// The record's parts that each status reply fills ("*": every element).
const std::map<std::string, std::vector<std::string>> kFilledBy = {
    {"40/43", {"ac.airlock_count", "ac.airlock", "ac.p40_43_count", "ac.p40_43"}},
    {"40/44",
     {"ac.common_alarm", "ac.acChannel.*.alarm", "ac.acChannel.*.p40_44_count",
      "ac.acChannel.*.p40_44"}},
    {"41/43", {"rc.rcChannel.*.state", "rc.rcChannel.*.p41_43_count", "rc.rcChannel.*.p41_43"}},
    {"41/44", {"rc.rcChannel.*.alarm", "rc.rcChannel.*.p41_44_count", "rc.rcChannel.*.p41_44"}},
    {"42/44",
     {"dc.alarm", "dc.alert_m_count", "dc.alert_m", "dc.alert_p_count", "dc.alert_p", "dc2.alarm",
      "dc2.alert_m_count", "dc2.alert_m", "dc2.alert_p_count", "dc2.alert_p"}},
};

void remove_path(Json::Value& v, const std::vector<std::string>& path, std::size_t i = 0) {
    if (i + 1 == path.size()) {
        if (v.isObject()) v.removeMember(path[i]);
    } else if (path[i] == "*") {
        for (Json::Value& e : v) remove_path(e, path, i + 1);
    } else if (v.isObject() && v.isMember(path[i])) {
        remove_path(v[path[i]], path, i + 1);
    }
}

// A record as published, its time bytes and the parts of `lacked` aside.
std::string record_text(const Json::Value& publish, const std::vector<std::string>& lacked) {
    Json::Value fields = publish["fields"];
    fields.removeMember("time");
    for (const std::string& command : lacked)
        for (const std::string& part : kFilledBy.at(command)) {
            std::vector<std::string> path;
            std::istringstream in(part);
            for (std::string name; std::getline(in, name, '.');) path.push_back(name);
            remove_path(fields, path);
        }
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    return Json::writeString(w, fields);
}

// A unit at address 2 on `port`, patient enough for any load.
std::string unit_settings(const std::string& port) {
    return R"({"port": ")" + port + R"(", "address": 2, "response_timeout_ms": 20000})";
}

class ShadowJoin : public ::testing::Test {
protected:
    void SetUp() override {
        if (!e2e::have_powersim()) GTEST_SKIP() << "no powersim built";
    }
    e2e::ScratchDir dir;
};

// The master has published three rounds when the shadow starts. The
// shadow publishes the master's records, round for round, but for the
// parts it says, once each, it lacks (a warning, not an error); it reports
// no departure and writes nothing on the line.
TEST_F(ShadowJoin, AShadowStartedAfterTheMastersFirstRoundsPublishesItsRecords) {
    e2e::PtyBus bus;
    ASSERT_TRUE(bus.start({"--ends", "3", "--links", dir.path()}));
    ASSERT_EQ(bus.ends.size(), 3u);
    // The DC voltage ramps, so that each round's record is its own.
    const std::string scenario = dir.file(
        "unit.json",
        R"({"address": 2, "events": [{"at": 0, "over": 300, "set": {"dc.groups.0.voltage": 46}}]})");
    sys::Child sim;
    sys::ChildOptions quiet;
    quiet.capture_stdout = false;
    std::string error;
    ASSERT_TRUE(sim.start({e2e::powersim_cmd(), "--port", bus.ends[0], "--scenario", scenario},
                          error, quiet))
        << error;
    ASSERT_TRUE(e2e::answered_on(bus.ends[1], 2));

    std::atomic<std::size_t> published{0};
    std::atomic<bool> done{false}, ended{false};
    Result master;
    std::thread polling([&] {
        e2e::Watch w;
        bool stopped = false;
        w.on_output = [&](pid_t pid, const std::string& out) {
            published = count_of(out, "{\"event\":\"publish\"");
            if (done && !stopped) stopped = ::kill(pid, SIGTERM) == 0;
        };
        master =
            e2e::devhost_watched({"--settings", dir.file("polled.json", unit_settings(bus.ends[1])),
                                  "--format", "jsonl", "--seconds", "600"},
                                 w);
        ended = true;
    });
    // A bound no load reaches; the master's rounds come every few seconds.
    for (int i = 0; i < 3000 && published < 3 && !ended; ++i) ::usleep(100000);
    Result shadow;
    if (published >= 3)
        shadow = e2e::devhost({"monitor", "--shadow", "--settings",
                               dir.file("heard.json", unit_settings(bus.ends[2])), "--rounds", "3",
                               "--format", "jsonl", "--seconds", "200"});
    done = true;
    polling.join();
    sim.stop();
    const std::string report = bus.stop();
    ASSERT_GE(published, 3u) << master.err;
    ASSERT_EQ(master.status, 128 + SIGTERM) << master.err;
    ASSERT_EQ(shadow.status, 0) << shadow.err;
    EXPECT_TRUE(shadow.bad_lines.empty());
    // No error (no departure, no time-out); what it lacks is devhost's own
    // warning, once each, and no error in its summary.
    std::string errors;
    for (const Json::Value& e : shadow.of("error")) errors += e["reason"].asString() + "\n";
    EXPECT_EQ(errors, "");
    std::vector<std::string> lacked;
    for (const auto& [command, parts] : kFilledBy) {
        const std::size_t said =
            count_of(shadow.err, "devhost: shadow: ADR 0x02: no " + command + " (");
        EXPECT_LE(said, 1u) << command << "\n" << shadow.err;
        if (said > 0) lacked.push_back(command);
    }
    EXPECT_NE(shadow.err.find(" replies, 0 errors, "), std::string::npos) << shadow.err;
    std::vector<std::string> ours, theirs;
    for (const Json::Value& e : shadow.of("publish")) ours.push_back(record_text(e, lacked));
    for (const Json::Value& e : master.of("publish")) theirs.push_back(record_text(e, lacked));
    ASSERT_EQ(ours.size(), 3u) << shadow.err;
    // The shadow's rounds are a run of the master's after its first three.
    const auto at = std::search(theirs.begin(), theirs.end(), ours.begin(), ours.end());
    ASSERT_NE(at, theirs.end()) << shadow.err << ours[0];
    EXPECT_GE(at - theirs.begin(), 3);
    EXPECT_EQ(e2e::bus_count(report, 2, "wrote"), 0) << report;
}

// Whether the bus has put on end `listener` everything that the ends before
// it wrote, asked for a minute at most.
bool delivered_to(e2e::PtyBus& bus, int listener) {
    for (int tries = 0; tries < 600; ++tries) {
        const std::string report = bus.counters();
        long wrote = 0;
        for (int end = 0; end < listener; ++end) wrote += e2e::bus_count(report, end, "wrote");
        if (e2e::bus_count(report, listener, "heard") >= wrote) return true;
        ::usleep(100000);
    }
    return false;
}

// A shadow stopped right after the master's last reply publishes the round
// that reply completes. The unit holds its DC reply back four seconds; the
// shadow is held (SIGSTOP) once it has sent its own command for it, and
// stopped only when the bus has put the reply on its end, so that the reply
// is waiting there at the stop, however busy the machine.
TEST_F(ShadowJoin, AShadowStoppedRightAfterTheMastersLastReplyPublishesItsRound) {
    e2e::PtyBus bus;
    ASSERT_TRUE(bus.start({"--ends", "3", "--links", dir.path()}));
    ASSERT_EQ(bus.ends.size(), 3u);
    const std::string scenario = dir.file(
        "unit.json",
        R"({"address": 2, "events": [{"at": 0, "over": 300, "set": {"dc.groups.0.voltage": 46}}],
                         "faults": [{"kind": "delay", "ms": 4000, "command": "42/42"}]})");
    sys::Child sim;
    sys::ChildOptions quiet;
    quiet.capture_stdout = false;
    std::string error;
    ASSERT_TRUE(sim.start({e2e::powersim_cmd(), "--port", bus.ends[0], "--scenario", scenario},
                          error, quiet))
        << error;
    ASSERT_TRUE(e2e::answered_on(bus.ends[1], 2));

    // The round's last command, traced: the second is the shadow's second
    // round's.
    const std::string dc = R"("cid1":"0x42","cid2":"0x42")";
    std::atomic<pid_t> pid{0}, held{0};
    Result shadow;
    std::thread shadowing([&] {
        e2e::Watch w;
        w.on_output = [&](pid_t p, const std::string& out) {
            pid = p;
            if (held == 0 && count_of(out, dc) >= 2 && ::kill(p, SIGSTOP) == 0) held = p;
        };
        shadow = e2e::devhost_watched({"monitor", "--shadow", "--settings",
                                       dir.file("heard.json", unit_settings(bus.ends[2])),
                                       "--trace", "--format", "jsonl", "--seconds", "200"},
                                      w);
    });
    // Its first command is out: it listens. Bounds no load reaches.
    for (int i = 0; i < 600 && pid == 0; ++i) ::usleep(100000);
    const Result master =
        e2e::devhost({"--settings", dir.file("polled.json", unit_settings(bus.ends[1])), "--rounds",
                      "2", "--format", "jsonl"});
    for (int i = 0; i < 600 && held == 0; ++i) ::usleep(100000);
    const bool delivered = delivered_to(bus, 2);
    const pid_t stop = held != 0 ? held.load() : pid.load();
    if (stop != 0) ::kill(stop, SIGTERM);
    if (held != 0) ::kill(held, SIGCONT);
    shadowing.join();
    sim.stop();
    const std::string report = bus.stop();
    ASSERT_EQ(master.status, 0) << master.err;
    ASSERT_NE(held, 0) << shadow.out << shadow.err;
    ASSERT_TRUE(delivered) << report;
    EXPECT_EQ(shadow.status, 143) << shadow.err;  // ended by its SIGTERM
    EXPECT_TRUE(shadow.bad_lines.empty());
    EXPECT_TRUE(shadow.of("error").empty()) << shadow.out;
    std::vector<std::string> ours, theirs;
    for (const Json::Value& e : shadow.of("publish")) ours.push_back(record_text(e, {}));
    for (const Json::Value& e : master.of("publish")) theirs.push_back(record_text(e, {}));
    ASSERT_EQ(theirs.size(), 2u) << master.err;
    // The last round too: its reply was waiting when the stop came.
    ASSERT_EQ(ours.size(), 2u) << shadow.err;
    EXPECT_EQ(ours, theirs) << shadow.err;
    EXPECT_EQ(e2e::bus_count(report, 2, "wrote"), 0) << report;
}

}  // namespace
