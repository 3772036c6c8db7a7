// SPDX-License-Identifier: Apache-2.0
// devhost's field tools beside a master that polls a live line, end to end
// on a ptybus: on the master's own end the monitor, the shadow and scan are
// refused, naming the master, and change nothing of its port; on an end of
// their own they work, writing nothing; the master's records and errors are
// those of a run alone; every end is left with the settings it had before
// (after a normal end, a refusal and SIGINT alike).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <thread>

#include "e2e/devhost_run.h"
#include "e2e/pty_bus.h"
#include "sys/child.h"
#include "sys/tty.h"

namespace {

using e2e::Result;

// An end's settings as a text to compare, read without taking the end.
std::string settings_of(const std::string& end) {
    const int fd = ::open(end.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios t{};
    const bool read = fd >= 0 && ::tcgetattr(fd, &t) == 0;
    if (fd >= 0) ::close(fd);
    if (!read) return "cannot read the settings of " + end;
    char text[160];
    std::snprintf(text, sizeof text, "i%x o%x c%x l%x speed %u/%u min %u time %u",
                  unsigned(t.c_iflag), unsigned(t.c_oflag), unsigned(t.c_cflag),
                  unsigned(t.c_lflag), unsigned(::cfgetispeed(&t)), unsigned(::cfgetospeed(&t)),
                  unsigned(t.c_cc[VMIN]), unsigned(t.c_cc[VTIME]));
    return text;
}

using e2e::record_text;

std::set<std::string> records_of(const Result& r) {
    std::set<std::string> out;
    for (const Json::Value& e : r.of("publish")) out.insert(record_text(e));
    return out;
}

// Whether a child of this test has `path` (a bus end, through its link)
// open: a listener that has opened its end loses nothing the bus carries
// after that.
bool held_by_a_child(const std::string& path) {
    char real[PATH_MAX];
    if (::realpath(path.c_str(), real) == nullptr) return false;
    for (const pid_t pid : e2e::children_of(::getpid())) {
        const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
        DIR* d = ::opendir(fds.c_str());
        if (d == nullptr) continue;
        bool held = false;
        while (dirent* e = ::readdir(d)) {
            char target[PATH_MAX];
            const ssize_t n =
                ::readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
            if (n > 0 && std::string(target, std::size_t(n)) == real) held = true;
        }
        ::closedir(d);
        if (held) return true;
    }
    return false;
}

// Waits (a safety net of two minutes, never a measure) until `done`.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 2400 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return done();
}

// The unit at address 2 on end 0 of a bus at 19200 baud; the master on
// end 2; end 3 a listener's own end (on a site, a second adapter on the
// pair); end 1 free for probing.
class LiveLine : public ::testing::Test {
protected:
    void SetUp() override {
        if (!e2e::have_powersim()) GTEST_SKIP() << "no powersim built";
        ASSERT_TRUE(bus.start({"--ends", "4", "--baud", "19200", "--links", dir.path()}));
        ASSERT_EQ(bus.ends.size(), 4u);
        sys::ChildOptions quiet;
        quiet.capture_stdout = false;
        std::string error;
        ASSERT_TRUE(sim.start(
            {e2e::powersim_cmd(), "--port", bus.ends[0], "--baud", "19200", "--address", "2"},
            error, quiet))
            << error;
        ASSERT_TRUE(e2e::answered_on(bus.ends[1], 2, 19200)) << "powersim never answered";
        // The master's end and the listener's as a program left them, at
        // another speed than the bus's, so that any change shows.
        for (const std::string& end : {bus.ends[2], bus.ends[3]}) {
            bool tty = false;
            const int fd = sys::open_line(end, 1200, false, tty, error);
            ASSERT_GE(fd, 0) << error;
            ::close(fd);
        }
    }
    void TearDown() override {
        sim.stop();
        bus.stop();
    }
    // Settings of one unit at address 2 on `end`.
    std::string settings(const std::string& name, const std::string& end, long baud) {
        return dir.file(name, R"([{"port": ")" + end + R"(", "address": 2, "baud_rate": )" +
                                  std::to_string(baud) + R"(, "response_timeout_ms": 20000}])");
    }

    e2e::ScratchDir dir;
    e2e::PtyBus bus;
    sys::Child sim;
};

TEST_F(LiveLine, FieldToolsBesideARunningMasterDisturbNothing) {
    const std::string& master_end = bus.ends[2];
    const std::string& own_end = bus.ends[3];
    const std::string master_found = settings_of(master_end), own_found = settings_of(own_end);
    const std::string polled = settings("polled.json", master_end, 19200);

    // The master alone, for what it publishes and the errors it has.
    const Result alone = e2e::devhost({"--settings", polled, "--rounds", "2"});
    ASSERT_EQ(alone.status, 0) << alone.err;
    ASSERT_EQ(alone.of("publish").size(), 2u) << alone.err;
    EXPECT_EQ(settings_of(master_end), master_found) << "after a normal end";

    // The shadow on its own end, started before the master (it takes the
    // plug-in's cycle from its start), and the master, until SIGINT.
    Result shadow;
    std::thread shadowing([&] {
        shadow = e2e::devhost({"monitor", "--shadow", "--settings",
                               settings("heard.json", own_end, 19200), "--rounds", "2", "--format",
                               "jsonl", "--seconds", "200"});
    });
    // The master starts once the shadow listens, so that it hears the
    // master's first round (a loaded machine may start it later).
    EXPECT_TRUE(eventually([&] { return held_by_a_child(own_end); }))
        << "the shadow never opened its end";
    std::atomic<pid_t> master_pid{-1};
    std::atomic<int> published{0};
    Result master;
    std::thread polling([&] {
        e2e::Watch w;
        w.on_output = [&](pid_t pid, const std::string& out) {
            master_pid = pid;
            int n = 0;
            for (auto at = out.find("{\"event\":\"publish\""); at != std::string::npos;
                 at = out.find("{\"event\":\"publish\"", at + 1))
                ++n;
            published = n;
        };
        master = e2e::devhost_watched({"--settings", polled, "--seconds", "400"}, w);
    });
    shadowing.join();
    EXPECT_EQ(shadow.status, 0) << shadow.err;
    EXPECT_EQ(shadow.of("publish").size(), 2u) << shadow.err;
    EXPECT_EQ(records_of(shadow), records_of(alone)) << shadow.out;
    EXPECT_EQ(settings_of(own_end), own_found) << "after the shadow";
    ASSERT_TRUE(eventually([&] { return published > 0; })) << "the master never published";
    const std::string holder =
        "the port is in use (held by pid " + std::to_string(master_pid) + " (";

    // On the master's own end, each is refused before it changes anything.
    struct Case {
        const char* tool;
        std::vector<std::string> args;
    };
    const Case refused[] = {
        {"monitor", {"monitor", "--port", master_end, "--baud", "9600", "--seconds", "30"}},
        {"shadow",
         {"monitor", "--shadow", "--settings", settings("taken.json", master_end, 9600), "--rounds",
          "1", "--seconds", "30"}},
        {"scan", {"scan", "--port", master_end, "--baud", "9600", "--address", "2"}},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.tool);
        const std::string before = settings_of(master_end);
        const Result r = e2e::devhost(c.args, 120);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("cannot open " + master_end + ": " + holder), std::string::npos)
            << r.err;
        EXPECT_TRUE(r.of("publish").empty() && r.of("exchange").empty()) << r.out;
        EXPECT_EQ(settings_of(master_end), before);
    }

    // On its own end the monitor hears the master's exchanges, and is put
    // back when SIGINT stops it.
    const std::string wrote_before = bus.counters();
    e2e::Watch until_heard;
    until_heard.on_output = [stopped = false](pid_t pid, const std::string& out) mutable {
        if (!stopped && out.find("\"replied\":true") != std::string::npos)
            stopped = ::kill(pid, SIGINT) == 0;
    };
    const Result heard = e2e::devhost_watched(
        {"monitor", "--port", own_end, "--baud", "19200", "--stats", "0", "--format", "jsonl"},
        until_heard);
    EXPECT_EQ(heard.status, 130) << heard.err;  // ended by its SIGINT
    ASSERT_FALSE(heard.of("exchange").empty()) << heard.out;
    EXPECT_EQ(heard.of("exchange")[0]["address"].asInt(), 2);
    EXPECT_EQ(settings_of(own_end), own_found) << "after SIGINT";

    // Scan on its own end hears the master and sends nothing.
    const Result scan = e2e::devhost(
        {"scan", "--port", own_end, "--baud", "19200", "--address", "2", "--listen-ms", "5000"});
    EXPECT_EQ(scan.status, 1) << scan.err;
    EXPECT_EQ(settings_of(own_end), own_found) << "after the scan";
    const std::string wrote_after = bus.counters();
    EXPECT_EQ(e2e::bus_count(wrote_after, 3, "wrote"), e2e::bus_count(wrote_before, 3, "wrote"))
        << wrote_after;

    // One more round of the master's after the last tool, then SIGINT.
    const int so_far = published;
    ASSERT_TRUE(eventually([&] { return published > so_far; })) << "the master stopped polling";
    ::kill(master_pid, SIGINT);
    polling.join();
    EXPECT_EQ(master.status, 130) << master.err;  // ended by its SIGINT
    EXPECT_EQ(master.of("error").size(), alone.of("error").size()) << master.out;
    EXPECT_EQ(records_of(master), records_of(alone)) << master.out;
    EXPECT_EQ(settings_of(master_end), master_found) << "after the master's SIGINT";
    const std::string report = bus.counters();
    EXPECT_EQ(e2e::bus_count(report, 3, "wrote"), 0) << report;
    EXPECT_EQ(report.substr(report.find("collisions")), "collisions 0\n") << report;
}

}  // namespace
