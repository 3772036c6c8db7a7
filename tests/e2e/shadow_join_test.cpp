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
// parts it says, once each, it lacks; it reports no departure and writes
// nothing on the line.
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
    // Its only errors say what it lacks, once each: no departure, no time-out.
    std::vector<std::string> lacked;
    std::string errors;
    for (const Json::Value& e : shadow.of("error")) errors += e["reason"].asString() + "\n";
    for (const auto& [command, parts] : kFilledBy) {
        const std::size_t said = count_of(errors, "ADR 0x02: no " + command + " (");
        EXPECT_LE(said, 1u) << command << "\n" << errors;
        if (said > 0) lacked.push_back(command);
    }
    EXPECT_EQ(count_of(errors, "\n"), lacked.size()) << errors;
    std::vector<std::string> ours, theirs;
    for (const Json::Value& e : shadow.of("publish")) ours.push_back(record_text(e, lacked));
    for (const Json::Value& e : master.of("publish")) theirs.push_back(record_text(e, lacked));
    ASSERT_EQ(ours.size(), 3u) << shadow.err;
    // The shadow's rounds are a run of the master's after its first three.
    const auto at = std::search(theirs.begin(), theirs.end(), ours.begin(), ours.end());
    ASSERT_NE(at, theirs.end()) << errors << ours[0];
    EXPECT_GE(at - theirs.begin(), 3);
    EXPECT_EQ(e2e::bus_count(report, 2, "wrote"), 0) << report;
}

}  // namespace
