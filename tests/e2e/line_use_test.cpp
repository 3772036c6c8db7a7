// SPDX-License-Identifier: Apache-2.0
// devhost on a line as the field has it, end to end: an adapter that echoes
// devhost's commands, a port another devhost holds, a unit that answers no
// command form devhost asks, and standard error for long runs (the time on
// each line, --quiet).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>

#include "e2e/devhost_run.h"
#include "sys/child.h"
#include "sys/tty.h"

namespace {

using e2e::Result;

std::vector<std::string> with_sim(std::vector<std::string> args) {
    args.insert(args.end(), {"--powersim", e2e::powersim_cmd()});
    return args;
}

// How many times `what` is in `text`.
std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// powersim on its own pseudo-terminal, stopped by its pid; `path` names the
// pty once started.
struct Simulator {
    sys::Child child;
    std::string path;
    bool start(std::string& error) {
        if (!child.start({e2e::powersim_cmd(), "--pty"}, error)) return false;
        char c = 0;
        pollfd p{child.out_fd(), POLLIN, 0};
        while (::poll(&p, 1, 60000) > 0 && ::read(child.out_fd(), &c, 1) == 1 && c != '\n')
            path += c;
        return !path.empty();
    }
};

// A two-wire adapter that hears its own writes, between devhost (on the
// slave of `host`) and powersim: what devhost writes comes straight back to
// it and goes on to powersim; powersim's answers go to devhost.
class EchoingAdapter {
public:
    bool start(std::string& error) {
        bool tty = false;
        if (!host_.open(error) || !sim_.start(error)) return false;
        sim_fd_ = sys::open_line(sim_.path, 9600, false, tty, error);
        if (sim_fd_ < 0) return false;
        thread_ = std::thread([this] { relay(); });
        return true;
    }
    ~EchoingAdapter() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (sim_fd_ >= 0) ::close(sim_fd_);
    }
    const std::string& port() const { return host_.path(); }

private:
    static void put(int fd, const char* data, ssize_t n) {
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(fd, data + done, std::size_t(n - done));
            if (w > 0) done += w;
            pollfd p{fd, POLLOUT, 0};
            if (w <= 0 && ::poll(&p, 1, 1000) <= 0) return;
        }
    }
    void relay() {
        pollfd fds[2] = {{host_.master(), POLLIN, 0}, {sim_fd_, POLLIN, 0}};
        while (!stop_) {
            if (::poll(fds, 2, 50) <= 0) continue;
            char buf[512];
            if (fds[0].revents & POLLIN) {
                const ssize_t n = ::read(host_.master(), buf, sizeof buf);
                put(host_.master(), buf, n);  // the echo, before any answer
                put(sim_fd_, buf, n);
            }
            if (fds[1].revents & POLLIN) put(host_.master(), buf, ::read(sim_fd_, buf, sizeof buf));
        }
    }
    sys::Pty host_;
    Simulator sim_;
    int sim_fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The echo of each command is dropped: said once for the port when nothing
// expects it, quietly with --echo; either way no error and every round.
TEST(LineUse, AnEchoingAdapterIsRecognisedAndItsEchoesDropped) {
    EchoingAdapter adapter;
    std::string error;
    ASSERT_TRUE(adapter.start(error)) << error;
    const std::string said = "devhost: the adapter on " + adapter.port() + " echoes what devhost sends";
    for (bool expected : {false, true}) {
        SCOPED_TRACE(expected ? "--echo" : "no setting");
        std::vector<std::string> args{"--port", adapter.port(), "--rounds", "2"};
        if (expected) args.push_back("--echo");
        const Result r = e2e::devhost(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.of("publish").size(), 2u) << r.err;
        EXPECT_TRUE(r.of("error").empty()) << r.out;
        EXPECT_EQ(count(r.err, said), expected ? 0u : 1u) << r.err;
    }
}

// A second devhost on a port the first holds is refused at once, naming the
// first, with the status of a port that does not open; the first goes on.
TEST(LineUse, ASecondDevhostOnATakenPortIsRefusedNamingTheHolder) {
    Simulator sim;
    std::string error;
    ASSERT_TRUE(sim.start(error)) << error;
    Result second;
    pid_t holder = -1;
    e2e::Watch w;
    w.on_output = [&](pid_t pid, const std::string& out) {
        if (holder > 0 || out.find("{\"event\":\"publish\"") == std::string::npos) return;
        holder = pid;
        second = e2e::devhost({"--port", sim.path, "--rounds", "1"}, 120);
        ::kill(pid, SIGTERM);
    };
    const Result first = e2e::devhost_watched({"--port", sim.path, "--seconds", "200"}, w);
    ASSERT_GT(holder, 0) << first.err;
    EXPECT_EQ(second.status, 1) << second.err;
    EXPECT_NE(second.err.find("devhost: unit 1: cannot open " + sim.path +
                              ": the port is in use (held by pid " + std::to_string(holder) + " ("),
              std::string::npos)
        << second.err;
    EXPECT_TRUE(second.events.empty()) << second.out;
    EXPECT_EQ(first.status, 128 + SIGTERM) << first.err;
    EXPECT_TRUE(first.of("error").empty()) << first.out;
}

// A unit that refuses every fixed-point command: one line says why, and
// --rounds ends the run, failed, once the unit has had its tries. Each of
// devhost's lines on standard error (a pipe here) starts with the time.
TEST(LineUse, AUnitThatCompletesNoRoundSaysWhyAndTheRunEnds) {
    e2e::ScratchDir dir;
    const std::string scenario = dir.file("float.json", R"({"forms": "float"})");
    const Result r = e2e::devhost(with_sim({"--simulate", scenario, "--rounds", "2"}));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(r.of("publish").empty());
    EXPECT_EQ(r.of("error").size(), 10u) << r.out;
    EXPECT_EQ(count(r.err, "devhost: unit 1 (data id 1) completed no round in 10 tries: every 40/42 was "
                           "refused with RTN 0x04 (CID2 invalid); the unit may not support "
                           "this command form\n"),
              1u)
        << r.err;
    EXPECT_NE(r.err.find("given up after 10 tries without a round"), std::string::npos) << r.err;
    std::istringstream lines(r.err);
    for (std::string l; std::getline(lines, l);) {
        if (l.find("devhost: ") != std::string::npos) {
            EXPECT_EQ(e2e::without_time(l).rfind("devhost: ", 0), 0u) << l;
        }
    }
}

// --quiet leaves the summary and drops the notes (the plug-in's version, the
// unit's port, each round's line).
TEST(LineUse, QuietKeepsOnlyTheSummary) {
    e2e::ScratchDir dir;
    for (bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "--quiet" : "not quiet");
        std::vector<std::string> args = with_sim({"--rounds", "1", "--format", "table",
                                                  "--output", dir.path("table.txt")});
        if (quiet) args.push_back("--quiet");
        const Result r = e2e::devhost(args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::size_t own = 0;
        std::istringstream lines(r.err);
        for (std::string l; std::getline(lines, l);)
            own += e2e::without_time(l).rfind("devhost: ", 0) == 0;
        EXPECT_EQ(own == 2, quiet) << r.err;  // "stopped after ..." and the unit's line
        EXPECT_NE(r.err.find("devhost: stopped after"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("devhost: plug-in ") == std::string::npos, quiet) << r.err;
        EXPECT_EQ(r.err.find("devhost: unit 1 (data id 1): round 1,") == std::string::npos, quiet) << r.err;
    }
    // jsonl on standard output: the plug-in's lines would share standard
    // error with devhost's; --quiet drops them.
    for (bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "jsonl, --quiet" : "jsonl");
        std::vector<std::string> args = with_sim({"--rounds", "1"});
        if (quiet) args.push_back("--quiet");
        const Result r = e2e::devhost(args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::size_t others = 0;
        std::istringstream lines(r.err);
        for (std::string l; std::getline(lines, l);)
            others += e2e::without_time(l).rfind("devhost: ", 0) != 0;
        EXPECT_EQ(others == 0, quiet) << r.err;
    }
}

}  // namespace
