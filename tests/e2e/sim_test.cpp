// SPDX-License-Identifier: Apache-2.0
// devhost end to end against powersim on a pseudo-terminal: the demo with its
// alarms, the shape of polling rounds, control requests and queries, two
// units with a simulator each, a clean stop on SIGTERM or SIGHUP, no
// simulator outliving a killed devhost, and a killed simulator.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <regex>

#include "e2e/devhost_run.h"
#include "sys/child.h"

namespace {

using e2e::Result;

// Natively devhost finds powersim beside itself; under an emulator it runs
// it through the wrapper.
std::vector<std::string> with_sim(std::vector<std::string> args) {
    if (MIRVAK_E2E_CROSS) {
        args.push_back("--powersim");
        args.push_back(e2e::powersim_cmd());
    }
    return args;
}

std::vector<std::string> steady(std::vector<std::string> more) {
    std::vector<std::string> args{"--simulate", e2e::data_file("steady.json")};
    args.insert(args.end(), more.begin(), more.end());
    return with_sim(args);
}

// Settings with a reply time-out that no load reaches, for the tests that
// count exchanges or errors: under an emulator on a busy machine a reply
// may take longer than the default second.
std::string patient() { return e2e::data_file("patient.json"); }

// The simulators devhost ran, from its summary; each must be gone.
void expect_simulators_stopped(const Result& r, std::size_t count) {
    const std::regex pid_re("powersim, pid ([0-9]+)");
    std::size_t seen = 0;
    for (auto it = std::sregex_iterator(r.err.begin(), r.err.end(), pid_re);
         it != std::sregex_iterator(); ++it) {
        const pid_t pid = pid_t(std::stol((*it)[1]));
        ++seen;
        errno = 0;
        EXPECT_EQ(::kill(pid, 0), -1) << "powersim " << pid << " still runs";
        EXPECT_EQ(errno, ESRCH);
    }
    EXPECT_GE(seen, count) << r.err;
}

void expect_clean(const Result& r) {
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(r.bad_lines.empty()) << "not jsonl: " << r.bad_lines[0];
}

class Simulator : public ::testing::Test {
protected:
    void SetUp() override {
        if (!e2e::have_powersim()) GTEST_SKIP() << "no powersim built";
    }
};

TEST_F(Simulator, FirstRoundHasEightExchangesThenThree) {
    const Result r = e2e::devhost(steady({"--rounds", "3", "--trace", "--settings", patient()}));
    expect_clean(r);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("3 rounds published"), std::string::npos) << r.err;

    // The commands of each round, in order, up to its publication.
    std::vector<std::vector<std::string>> rounds(1);
    for (const auto& e : r.events) {
        const std::string ev = e["event"].asString();
        if (ev == "command")
            rounds.back().push_back(e["cid1"].asString().substr(2) + "/" +
                                    e["cid2"].asString().substr(2));
        if (ev == "publish") rounds.emplace_back();
    }
    ASSERT_EQ(rounds.size(), 4u);
    const std::vector<std::string> first{"40/42", "40/43", "40/44", "41/42",
                                         "41/43", "41/44", "42/42", "42/44"};
    const std::vector<std::string> steady_round{"40/42", "41/42", "42/42"};
    EXPECT_EQ(rounds[0], first);
    EXPECT_EQ(rounds[1], steady_round);
    EXPECT_EQ(rounds[2], steady_round);

    const auto pubs = r.of("publish");
    ASSERT_EQ(pubs.size(), 3u);
    EXPECT_EQ(pubs[0]["exchanges"].asInt(), 8);
    EXPECT_EQ(pubs[1]["exchanges"].asInt(), 3);
    EXPECT_EQ(pubs[2]["exchanges"].asInt(), 3);
    // powersim's healthy unit: two 220 V inputs, four modules, a 53.5 V bus.
    const Json::Value& f = pubs[2]["fields"];
    EXPECT_EQ(f["ac"]["acChannel"][1]["a"].asFloat(), 220.0f);
    EXPECT_EQ(f["rc"]["channel_count"].asInt(), 4);
    EXPECT_EQ(f["dc"]["out_v"].asFloat(), 53.5f);
    expect_simulators_stopped(r, 1);
}

// The one-unit options stand for the settings' keys, over the file's: the
// simulator answers at the address and speed the unit is polled at.
TEST_F(Simulator, BaudAndAddressOptionsSetTheUnitsLine) {
    const Result r = e2e::devhost(
        steady({"--settings", patient(), "--baud", "19200", "--address", "2", "--rounds", "1"}));
    expect_clean(r);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.of("publish").size(), 1u) << r.err;
    EXPECT_NE(r.err.find(", address 2): 1 round, "), std::string::npos) << r.err;
    expect_simulators_stopped(r, 1);
}

// The main-job command: the built-in scenario and settings.
TEST_F(Simulator, DemoRaisesAndClearsThePowerCutAndDcLowAlarms) {
    const Result r = e2e::devhost(with_sim({}));
    expect_clean(r);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("the scenario ended"), std::string::npos) << r.err;

    // Where each alarm started and ended, by event position.
    auto position = [&](const std::string& id, const char* what) {
        for (std::size_t i = 0; i < r.events.size(); ++i) {
            const Json::Value& e = r.events[i];
            if (e["event"].asString() == "alarm" && e["id"].asString() == id && e[what].asBool())
                return int(i);
        }
        return -1;
    };
    for (const char* id : {"220600140010", "210600320010"}) {
        SCOPED_TRACE(id);
        const int started = position(id, "started");
        const int ended = position(id, "ended");
        ASSERT_GE(started, 0);
        EXPECT_GT(ended, started);
    }
    // The bus sags to 46 V: low, never very low; the mains never rise too high.
    for (const char* id : {"210600330010", "210600340010", "220600120010"})
        EXPECT_EQ(position(id, "started"), -1) << id;

    for (const auto& a : r.of("alarm")) {
        if (a["id"].asString() != "220600140010" || !a["started"].asBool()) continue;
        EXPECT_EQ(a["level"].asInt(), 1);
        EXPECT_EQ(a["key"].asString(), "220600140010");
        EXPECT_EQ(a["name"].asString(), "001#48V直流系统交流输入停电告警");
        EXPECT_EQ(a["description"].asString(), "ua1:0 ub1:0 uc1:0 ua2:0 ub2:0 uc2:0");
        EXPECT_TRUE(a["active"].asBool());
        EXPECT_EQ(a["kind"].asInt(), 1);
    }

    // Each round tells one story: on mains the modules run and charge the
    // batteries; without, they are off and faulted and the batteries carry
    // the load (a discharge reads 0 in the fixed-point reply). A round
    // polled across the failure or the return may hold parts of both.
    int on_mains = 0, on_battery = 0, across = 0;
    for (const auto& p : r.of("publish")) {
        const Json::Value& f = p["fields"];
        int mains = 0, battery = 0, facts = 0;
        auto fact = [&](bool on_mains_says, bool on_battery_says) {
            mains += on_mains_says;
            battery += on_battery_says;
            ++facts;
        };
        for (const auto& in : f["ac"]["acChannel"])
            fact(in["a"].asFloat() == 220, in["a"].asFloat() == 0);
        for (const auto& m : f["rc"]["rcChannel"])
            fact(m["state"][0] == 0 && m["alarm"] == 0 && m["value"].asFloat() > 0,
                 m["state"][0] == 1 && m["alarm"] == 1 && m["value"].asFloat() == 0);
        for (const auto& i : f["dc"]["m_value"]) fact(i.asFloat() > 0, i.asFloat() == 0);
        EXPECT_EQ(f["dc"]["out_i"].asFloat(), 50.0f);
        if (mains == facts) {
            ++on_mains;
        } else if (battery == facts) {
            ++on_battery;
        } else {
            ++across;
            EXPECT_EQ(mains + battery, facts) << f.toStyledString();
        }
    }
    EXPECT_GE(on_mains, 3);
    EXPECT_GE(on_battery, 3);
    EXPECT_LE(across, 2);
    expect_simulators_stopped(r, 1);
}

TEST_F(Simulator, ControlRequestsAndQueriesAfterTheRounds) {
    const Result r = e2e::devhost(
        steady({"--rounds", "2", "--control", R"(310:{"signal_id":"006202","SetValue":"-48"})",
                "--control", "320:419500600001", "--query", "out_v", "--query", "ac", "--settings",
                patient()}));
    expect_clean(r);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto controls = r.of("control");
    ASSERT_EQ(controls.size(), 2u) << r.out;
    for (const auto& c : controls) {
        EXPECT_EQ(c["result"].asInt(), 0);
        EXPECT_TRUE(c["sent"].asBool());
        EXPECT_TRUE(c["answered"].asBool()) << c;
        EXPECT_EQ(c["readback"].asInt(), 1);
    }
    // Both were handled between the first and the second round.
    std::string order;
    for (const auto& e : r.events) {
        const std::string ev = e["event"].asString();
        if (ev == "publish" || ev == "control") order += ev[0];
    }
    EXPECT_EQ(order, "pccp");
    const auto pubs = r.of("publish");
    ASSERT_EQ(pubs.size(), 2u);
    EXPECT_EQ(pubs[1]["exchanges"].asInt(), 3);

    const auto queries = r.of("query");
    ASSERT_EQ(queries.size(), 2u);
    EXPECT_EQ(queries[0]["name"].asString(), "out_v");
    EXPECT_EQ(queries[0]["value"].asFloat(), 53.5f);
    EXPECT_EQ(queries[1]["value"].asFloat(), 0.0f);  // the mains are on
}

TEST_F(Simulator, TwoUnitsEachWithItsOwnSimulator) {
    e2e::ScratchDir dir;
    const std::string settings = dir.file("two.json",
                                          R"([{"data_id": 11, "response_timeout_ms": 20000},
            {"data_id": 12, "appSetting": {"b_mode": "1"}, "response_timeout_ms": 20000}])");
    const Result r = e2e::devhost(steady({"--settings", settings, "--rounds", "2"}));
    expect_clean(r);
    ASSERT_EQ(r.status, 0) << r.err;
    for (int unit = 0; unit < 2; ++unit) {
        SCOPED_TRACE(unit);
        const auto pubs = r.of("publish", unit);
        ASSERT_EQ(pubs.size(), 2u) << r.err;
        const unsigned id = 11 + unsigned(unit);
        EXPECT_EQ(pubs[0]["data_id"].asUInt(), id);
        EXPECT_EQ(pubs[1]["fields"]["data_id"].asUInt(), id);
        EXPECT_EQ(pubs[0]["exchanges"].asInt(), 8);
        EXPECT_EQ(pubs[1]["exchanges"].asInt(), 3);
    }
    // Unit 2 is in alarm mode 1: the input power failure rule, reported inactive.
    const auto mode1 = r.of("alarm", 1);
    ASSERT_EQ(mode1.size(), 2u);
    EXPECT_EQ(mode1[0]["key"].asString(), "PowerOff");
    EXPECT_FALSE(mode1[0]["active"].asBool());
    expect_simulators_stopped(r, 2);
}

TEST_F(Simulator, SigtermStopsCleanlyWithASummary) {
    const Result r = e2e::devhost_until(steady({}), "publish");
    expect_clean(r);
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    EXPECT_NE(r.err.find("terminated (SIGTERM)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("devhost: unit 1 (data id 1"), std::string::npos) << r.err;
    EXPECT_GE(r.of("publish").size(), 1u);
    expect_simulators_stopped(r, 1);
}

// The first publish of a watched run: `act` is called once with devhost's
// pid and the simulators it started.
e2e::Watch at_first_publish(std::function<void(pid_t, const std::vector<pid_t>&)> act) {
    e2e::Watch w;
    auto done = std::make_shared<bool>(false);
    w.on_output = [act, done](pid_t pid, const std::string& out) {
        if (*done || out.find("{\"event\":\"publish\"") == std::string::npos) return;
        *done = true;
        act(pid, e2e::children_of(pid));
    };
    return w;
}

// ^C ends a run as the shell expects of it: by SIGINT, once tidied up,
// with the summary written.
TEST_F(Simulator, SigintEndsTheRunBySigint) {
    const Result r = e2e::devhost_watched(
        steady({}),
        at_first_publish([](pid_t pid, const std::vector<pid_t>&) { ::kill(pid, SIGINT); }));
    expect_clean(r);
    EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
    EXPECT_NE(r.err.find("interrupted (SIGINT)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("devhost: unit 1 (data id 1, "), std::string::npos) << r.err;
    expect_simulators_stopped(r, 1);
}

// A unit that polled, then fell silent for the last part of the run (10
// tries in a row without a round), fails it, and the summary says so.
TEST_F(Simulator, AUnitSilentAtTheEndFailsTheRun) {
    e2e::ScratchDir dir;
    const std::string scenario =
        dir.file("quiet.json", R"({"faults": [{"kind": "silence", "from": 2}]})");
    const Result r = e2e::devhost(with_sim({"--simulate", scenario, "--seconds", "16"}));
    expect_clean(r);
    ASSERT_GE(r.of("publish").size(), 1u) << r.err;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("--seconds 16 reached; unit 1: no round in its last "), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("; silent at the end: no round in its last "), std::string::npos) << r.err;
}

// The demo's scenario lives in a temporary file only until powersim has
// read it; a terminal that closes (SIGHUP) stops the run cleanly.
TEST_F(Simulator, HangupLeavesNoSimulatorAndNoTemporaryFile) {
    e2e::ScratchDir tmp;
    std::vector<pid_t> sims;
    std::vector<std::string> files_while_running;
    e2e::Watch w = at_first_publish([&](pid_t pid, const std::vector<pid_t>& children) {
        sims = children;
        files_while_running = tmp.names();
        ::kill(pid, SIGHUP);
    });
    w.env = {"TMPDIR=" + tmp.path()};
    const Result r = e2e::devhost_watched(with_sim({}), w);
    expect_clean(r);
    EXPECT_EQ(r.status, 128 + SIGHUP) << r.err;
    EXPECT_NE(r.err.find("hung up (SIGHUP)"), std::string::npos) << r.err;
    ASSERT_EQ(sims.size(), 1u);
    errno = 0;
    EXPECT_EQ(::kill(sims[0], 0), -1) << "powersim " << sims[0] << " still runs";
    EXPECT_EQ(errno, ESRCH);
    EXPECT_TRUE(files_while_running.empty()) << files_while_running[0];
    EXPECT_TRUE(tmp.names().empty());
    expect_simulators_stopped(r, 1);
}

TEST_F(Simulator, NoSimulatorOutlivesAKilledDevhost) {
    e2e::ScratchDir dir;
    const std::string settings = dir.file("two.json", R"([{"data_id": 1}, {"data_id": 2}])");
    std::vector<pid_t> sims;
    const Result r =
        e2e::devhost_watched(steady({"--settings", settings}),
                             at_first_publish([&](pid_t pid, const std::vector<pid_t>& c) {
                                 sims = c;
                                 ::kill(pid, SIGKILL);
                             }));
    EXPECT_EQ(r.status, 128 + SIGKILL);
    ASSERT_EQ(sims.size(), 2u);
    for (pid_t sim : sims) EXPECT_TRUE(e2e::ends_within(sim, 10)) << "powersim " << sim;
}

TEST_F(Simulator, AKilledSimulatorIsAFailedSource) {
    const Result r =
        e2e::devhost_watched(steady({"--settings", patient()}),
                             at_first_publish([](pid_t, const std::vector<pid_t>& sims) {
                                 for (pid_t sim : sims) ::kill(sim, SIGKILL);
                             }));
    expect_clean(r);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("was killed by signal 9"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("the scenario ended"), std::string::npos) << r.err;
    EXPECT_TRUE(r.of("error").empty()) << "a simulator's end is no lost port: " << r.out;
}

// A second stop request does not wait for the clean stop; the simulators
// still go with devhost.
TEST_F(Simulator, ASecondSignalEndsAtOnce) {
    std::vector<pid_t> sims;
    const Result r = e2e::devhost_watched(
        steady({}), at_first_publish([&](pid_t pid, const std::vector<pid_t>& c) {
            sims = c;
            // Both pending when it runs again, so that the second comes
            // before the clean stop could be done; two different signals,
            // so that they cannot merge.
            ::kill(pid, SIGSTOP);
            ::kill(pid, SIGTERM);
            ::kill(pid, SIGINT);
            ::kill(pid, SIGCONT);
        }));
    EXPECT_TRUE(r.status == 128 + SIGTERM || r.status == 128 + SIGINT) << r.status << r.err;
    EXPECT_EQ(r.err.find("stopped after"), std::string::npos) << r.err;
    ASSERT_EQ(sims.size(), 1u);
    EXPECT_TRUE(e2e::ends_within(sims[0], 10)) << "powersim " << sims[0];
}

// powersim on a pty of its own, started by the test (the far end of a
// port devhost is given), stopped by its pid.
struct OwnSimulator {
    sys::Child child;
    std::string pty;
    bool start(std::string& error) {
        if (!child.start({e2e::powersim_cmd(), "--pty"}, error)) return false;
        char c;
        while (::read(child.out_fd(), &c, 1) == 1 && c != '\n') pty += c;
        if (pty.empty()) error = "powersim named no pty";
        return !pty.empty();
    }
};

// A restart while a unit's far end is down: its port (a link naming
// nothing yet) is reported and tried again before each round, the other
// units poll meanwhile, and the unit polls once the link is made. A unit
// that never got its port fails the run, though the others published.
TEST_F(Simulator, AUnitWhosePortIsMissingAtStartIsAwaitedWhileTheOthersPoll) {
    for (const bool comes_back : {true, false}) {
        SCOPED_TRACE(comes_back ? "the far end comes back" : "it never does");
        e2e::ScratchDir dir;
        OwnSimulator up, later;
        std::string error;
        ASSERT_TRUE(up.start(error)) << error;
        const std::string down = dir.path("down"), live = dir.path("up");
        ASSERT_EQ(::symlink(dir.path("gone").c_str(), down.c_str()), 0);
        ASSERT_EQ(::symlink(up.pty.c_str(), live.c_str()), 0);
        const std::string settings = dir.file(
            "units.json", R"([{"port": ")" + down + R"(", "data_id": 1}, {"port": ")" + live +
                              R"(", "data_id": 2}])");
        e2e::Watch w;
        auto linked = std::make_shared<bool>(false);
        w.on_output = [&, linked](pid_t pid, const std::string& out) {
            if (*linked || out.find("\"event\":\"publish\",\"t\"") == std::string::npos) return;
            *linked = true;
            if (!comes_back) {
                ::kill(pid, SIGTERM);
                return;
            }
            // The far end is back: the link is made anew.
            if (later.start(error)) {
                ::unlink(down.c_str());
                ::symlink(later.pty.c_str(), down.c_str());
            }
        };
        const std::vector<std::string> args{"--settings", settings, "--rounds", "2"};
        const Result r = e2e::devhost_watched(args, w);
        up.child.stop();
        later.child.stop();
        expect_clean(r);
        ASSERT_TRUE(*linked) << r.err;
        EXPECT_NE(r.err.find("devhost: unit 1 (data id 1): cannot open " + down), std::string::npos)
            << r.err;
        const auto errors = r.of("error", 0);
        ASSERT_FALSE(errors.empty()) << r.out;
        EXPECT_NE(errors[0]["reason"].asString().find("cannot open " + down), std::string::npos);
        EXPECT_GE(r.of("publish", 1).size(), 1u) << r.err;
        if (comes_back) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.of("publish", 0).size(), 2u) << r.err;
            EXPECT_NE(r.err.find("devhost: unit 1 (data id 1): " + down + " is open now"),
                      std::string::npos)
                << r.err;
        } else {
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_TRUE(r.of("publish", 0).empty());
            EXPECT_NE(r.err.find("; unit 1: no polled round"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("active: none; its port never opened (cannot open " + down),
                      std::string::npos)
                << r.err;
        }
    }
}

}  // namespace
