// SPDX-License-Identifier: Apache-2.0
// devhost stopped while a reply is on its way: the reply already on its
// port is handled, and no further command goes on the line.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "e2e/devhost_run.h"
#include "e2e/pty_bus.h"
#include "sys/child.h"
#include "sys/tty.h"

namespace {

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// Reads `fd` until `heard` holds `what` and then an EOI; false after a
// minute of silence.
bool read_frame(int fd, std::string& heard, const std::string& what) {
    for (;;) {
        const auto at = heard.find(what);
        if (at != std::string::npos && heard.find('\r', at) != std::string::npos) return true;
        pollfd p{fd, POLLIN, 0};
        char buf[512];
        if (::poll(&p, 1, 60000) <= 0) return false;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        heard.append(buf, std::size_t(n));
    }
}

class RunStop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!e2e::have_powersim()) GTEST_SKIP() << "no powersim built";
    }
    e2e::ScratchDir dir;
};

// The unit holds its AC reply back four seconds; devhost is held (SIGSTOP)
// once it has sent the round's first command, and stopped once the reply is
// whole on the bus (the test listens on an end of its own) and on devhost's
// end. The reply is handled (no time-out, none lost), and the round's next
// command, which the plug-in writes on that reply, never goes on the line:
// devhost's end writes nothing after the stop.
TEST_F(RunStop, AReplyOnThePortIsHandledAndNoCommandFollows) {
    e2e::PtyBus bus;
    ASSERT_TRUE(bus.start({"--ends", "3", "--links", dir.path()}));
    ASSERT_EQ(bus.ends.size(), 3u);
    const std::string scenario = dir.file(
        "unit.json",
        R"({"address": 2, "faults": [{"kind": "delay", "ms": 4000, "command": "40/42"}]})");
    sys::Child sim;
    sys::ChildOptions quiet;
    quiet.capture_stdout = false;
    std::string error;
    ASSERT_TRUE(sim.start({e2e::powersim_cmd(), "--port", bus.ends[0], "--scenario", scenario},
                          error, quiet))
        << error;
    ASSERT_TRUE(e2e::answered_on(bus.ends[2], 2));
    bool tty = false;
    const int listened =
        sys::open_port(bus.ends[2], 9600, sys::PortAccess::ReadOnly, false, tty, error);
    ASSERT_GE(listened, 0) << error;
    const std::string settings =
        dir.file("settings.json", R"({"port": ")" + bus.ends[1] +
                                      R"(", "address": 2, "response_timeout_ms": 20000})");

    std::atomic<pid_t> pid{0}, held{0};
    e2e::Result run;
    std::thread polling([&] {
        e2e::Watch w;
        w.on_output = [&](pid_t p, const std::string& out) {
            pid = p;
            if (held == 0 && count_of(out, R"("event":"command")") >= 1 && ::kill(p, SIGSTOP) == 0)
                held = p;
        };
        run = e2e::devhost_watched(
            {"--settings", settings, "--trace", "--format", "jsonl", "--seconds", "200"}, w);
    });
    // The AC reply (ADR 02, CID1 40, RTN 00) whole on the bus; bounds no
    // load reaches.
    std::string heard;
    const bool whole = read_frame(listened, heard, "~20024000");
    sys::close_port(listened);
    bool delivered = false;
    long wrote = -1;
    for (int tries = 0; tries < 600 && whole && !delivered; ++tries) {
        const std::string report = bus.counters();
        wrote = e2e::bus_count(report, 1, "wrote");
        delivered = e2e::bus_count(report, 1, "heard") >= e2e::bus_count(report, 0, "wrote");
        if (!delivered) ::usleep(100000);
    }
    for (int i = 0; i < 600 && held == 0; ++i) ::usleep(100000);
    const pid_t stop = held != 0 ? held.load() : pid.load();
    if (stop != 0) ::kill(stop, SIGTERM);
    if (held != 0) ::kill(held, SIGCONT);
    polling.join();
    sim.stop();
    const std::string report = bus.stop();
    ASSERT_NE(held, 0) << run.out << run.err;
    ASSERT_TRUE(whole) << heard;
    ASSERT_TRUE(delivered) << report;
    // It ended by itself (with no round published, its status is 1).
    EXPECT_FALSE(run.timed_out) << run.err;
    EXPECT_TRUE(run.of("error").empty()) << run.out;
    ASSERT_EQ(run.of("reply").size(), 1u) << run.out;
    EXPECT_EQ(run.of("reply")[0]["cid1"].asString(), "0x40") << run.out;
    EXPECT_EQ(e2e::bus_count(report, 1, "wrote"), wrote) << report;
}

}  // namespace
