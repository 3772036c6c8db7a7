// SPDX-License-Identifier: Apache-2.0
// The powersim command as a host meets it: a child process that names its
// pseudo-terminal on standard output and answers there. Each child is
// stopped by its own process id.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "powersim/scenario.h"
#include "protocol/yd1363.h"
#include "sys/child.h"
#include "sys/temp.h"
#include "sys/tty.h"

namespace {

// Generous: the child may run under an emulator or the sanitizers.
constexpr int kPatienceMs = 30000;

class Child {
public:
    bool start(const std::vector<std::string>& args) {
        std::vector<std::string> all;
        const std::string emulator = POWERSIM_EMULATOR;
        if (!emulator.empty()) all.push_back(emulator);
        all.push_back(POWERSIM_COMMAND);
        all.insert(all.end(), args.begin(), args.end());
        sys::ChildOptions options;
        options.capture_stderr = true;
        options.own_group = false;
        std::string error;
        return child_.start(all, error, options);
    }

    // The first line of standard output, without its end.
    std::string first_line() {
        std::string text;
        while (text.find('\n') == std::string::npos)
            if (!read_some(child_.out_fd(), text)) break;
        return text.substr(0, text.find('\n'));
    }

    // Waits for the child to end (its output pipes close first) and returns
    // its exit status, or -1 when it did not exit by itself.
    int wait_exit() {
        std::string ignored;
        while (read_some(child_.out_fd(), ignored)) {
        }
        while (read_some(child_.err_fd(), errors_)) {
        }
        for (int i = 0; i < kPatienceMs && !child_.reap(); ++i) ::usleep(1000);
        return child_.ended() && child_.exit_code() < 128 ? child_.exit_code() : -1;
    }

    bool terminate() { return ::kill(child_.pid(), SIGTERM) == 0; }
    const std::string& errors() const { return errors_; }

private:
    static bool read_some(int fd, std::string& into) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kPatienceMs) <= 0) return false;
        char buf[512];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        into.append(buf, std::size_t(n));
        return true;
    }

    sys::Child child_;  // stopped by its pid if still running
    std::string errors_;
};

// A scenario file that is removed at the end of the test.
class TempScenario {
public:
    explicit TempScenario(const std::string& text) {
        std::string error;
        file_.create("powersim-test", ".json", text, error);
    }
    const std::string& path() const { return file_.path(); }

private:
    sys::TempFile file_;
};

// The pty a child named on its first line, opened raw; -1 if none.
int open_named_pty(Child& sim) {
    const std::string path = sim.first_line();
    if (path.rfind("/dev/pts/", 0) != 0) return -1;
    std::string error;
    bool is_tty = false;
    return sys::open_line(path, 9600, false, is_tty, error);
}

// One command written to the pty, one reply read back to its EOI.
std::vector<yd::Event> round_trip(int fd, const std::string& command,
                                  int patience_ms = kPatienceMs) {
    if (::write(fd, command.data(), command.size()) != ssize_t(command.size())) return {};
    std::string reply;
    while (reply.find('\r') == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, patience_ms) <= 0) break;
        char buf[256];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        reply.append(buf, std::size_t(n));
    }
    yd::Reassembler r;
    return r.feed(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
}

TEST(Command, AnswersOverItsPseudoTerminalUntilStopped) {
    TempScenario scenario(R"({"rect": {"count": 3}})");
    ASSERT_FALSE(scenario.path().empty());
    Child sim;
    ASSERT_TRUE(sim.start({"--scenario", scenario.path(), "--address", "3"}));
    const std::string path = sim.first_line();
    ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << "named: " << path;

    std::string error;
    bool is_tty = false;
    const int fd = sys::open_line(path, 9600, false, is_tty, error);
    ASSERT_GE(fd, 0) << error;
    const std::vector<yd::Event> ev = round_trip(fd, yd::encode(0x20, 3, 0x41, 0x42, nullptr, 0));
    ::close(fd);
    ASSERT_EQ(ev.size(), 1u);
    ASSERT_TRUE(ev[0].ok) << yd::to_string(ev[0].error);
    EXPECT_EQ(ev[0].frame.adr, 3);
    EXPECT_EQ(ev[0].frame.cid1, 0x41);
    EXPECT_EQ(ev[0].frame.code, 0x00);
    EXPECT_EQ(ev[0].frame.info.size(), 4u + 3 * 3);  // three modules, fixed-point

    ASSERT_TRUE(sim.terminate());
    EXPECT_EQ(sim.wait_exit(), 0) << sim.errors();
}

TEST(Command, ServesAGivenTty) {
    // A pseudo-terminal stands in for the serial port: powersim opens its
    // slave side as a tty, the test speaks on the master side.
    sys::Pty pty;
    std::string error;
    ASSERT_TRUE(pty.open(error)) << error;
    const int master = pty.master();
    const int slave = pty.slave();
    const std::string name = pty.path();
    termios tio{};

    Child sim;
    ASSERT_TRUE(sim.start({"--port", name, "--baud", "19200"}));
    // powersim prints nothing for a port and drops what came before it opened
    // it: ask until it answers. A slow child may answer an earlier ask while
    // a later one is on its way, so the replies are read as one stream and
    // the first whole one counts.
    const std::string ask = yd::encode(0x20, 1, 0x42, 0x44, nullptr, 0);
    yd::Reassembler unit;
    std::vector<yd::Event> ev;
    for (int i = 0; i < 60 && ev.empty(); ++i) {
        ASSERT_EQ(::write(master, ask.data(), ask.size()), ssize_t(ask.size()));
        pollfd p{master, POLLIN, 0};
        while (ev.empty() && ::poll(&p, 1, 500) > 0) {
            unsigned char buf[256];
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) break;
            for (const yd::Event& e : unit.feed(buf, std::size_t(n)))
                if (e.ok) ev.push_back(e);
        }
    }
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev[0].frame.cid1, 0x42);
    EXPECT_EQ(ev[0].frame.code, 0x00);
    EXPECT_EQ(::tcgetattr(slave, &tio), 0);
    EXPECT_EQ(::cfgetospeed(&tio), speed_t(B19200));

    ASSERT_TRUE(sim.terminate());
    EXPECT_EQ(sim.wait_exit(), 0) << sim.errors();
}

TEST(Command, StopsWhenTheScenarioEnds) {
    TempScenario scenario(R"({"duration": 0.2})");
    Child sim;
    ASSERT_TRUE(sim.start({"--pty", "--scenario", scenario.path()}));
    EXPECT_EQ(sim.first_line().rfind("/dev/pts/", 0), 0u);
    EXPECT_EQ(sim.wait_exit(), 0) << sim.errors();
}

TEST(Command, BadUsageAndBadScenariosExitWithTwo) {
    sys::TempDir dir;
    std::string error;
    ASSERT_TRUE(dir.create("powersim-test", error)) << error;
    const std::string units = R"({"units": [{"address": 1}, {"address": 2}]})";
    const std::string regular = dir.file("settings.json", units);
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--bogus"}, "unknown option --bogus (see --help)"},
        {{"--pty", "stray"}, "unexpected word stray: every value follows its option (see --help)"},
        {{"--address", "256"}, "--address 256: not a whole number from 0 to 255"},
        {{"--address", "99999999999999999999999"},
         "--address 99999999999999999999999: not a whole number from 0 to 255"},
        {{"--address", "-1"}, "--address -1: not a whole number from 0 to 255"},
        {{"--address=3x"}, "--address 3x: not a whole number from 0 to 255"},
        {{"--baud", "1234"}, "--baud 1234: not one of 300, 600, "},
        {{"--baud", "18446744073709551617"}, "--baud 18446744073709551617: not one of 300, "},
        {{"--pty", "--port", "/dev/null"}, "choose one of --pty and --port"},
        {{"--scenario"}, "--scenario: needs a value"},
        {{"--pace=1"}, "--pace: takes no value"},
        {{"--scenario", "/nonexistent/scenario.json"}, "cannot read /nonexistent/scenario.json"},
        {{"--scenario", dir.file("a.json", R"({"rect": {"count": "four"}})")},
         "rect.count is not a whole number"},
        // What once aborted the command or overflowed in it.
        {{"--scenario", dir.file("b.json", R"({"rect": {"count": 18446744073709551615}})")},
         "rect.count is out of range"},
        {{"--scenario", dir.file("c.json", std::string(5000, '[') + std::string(5000, ']'))},
         "nests deeper than 64 levels"},
        {{"--scenario", dir.file("d.json", R"({"clock": "-2147483648-01-01 00:00:00"})")},
         "clock is not a date and time"},
        {{"--scenario", dir.file("e.json", std::string(powersim::kMaxScenarioBytes + 1, ' '))},
         "larger than 1048576 bytes"},
        {{"--scenario", "/"}, "it is a directory"},
        {{"--scenario", regular, "--address", "3"}, "--address is for a one-unit scenario"},
        // A regular file is no port: it is never opened for writing.
        {{"--port", regular}, "is not a terminal"},
    };
    for (const auto& c : cases) {
        Child sim;
        ASSERT_TRUE(sim.start(c.args));
        EXPECT_EQ(sim.first_line(), "") << c.args[0];  // nothing on standard output
        EXPECT_EQ(sim.wait_exit(), 2) << c.args[0] << " " << c.args.back();
        EXPECT_NE(sim.errors().find(c.message), std::string::npos)
            << c.args[0] << " said: " << sim.errors();
    }
    std::string kept(4096, '\0');
    const int fd = ::open(regular.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    kept.resize(std::size_t(std::max<ssize_t>(0, ::read(fd, &kept[0], kept.size()))));
    ::close(fd);
    EXPECT_EQ(kept, units);
}

TEST(Command, Version) {
    Child sim;
    ASSERT_TRUE(sim.start({"--version"}));
    EXPECT_EQ(sim.first_line(), std::string("powersim ") + MIRVAK_VERSION);
    EXPECT_EQ(sim.wait_exit(), 0);
}

TEST(Command, ServesSeveralUnitsOnOnePty) {
    TempScenario scenario(R"({"units": [{"address": 2, "rect": {"count": 2}},
                                        {"address": 5, "rect": {"count": 6}}]})");
    Child sim;
    ASSERT_TRUE(sim.start({"--scenario", scenario.path()}));
    const int fd = open_named_pty(sim);
    ASSERT_GE(fd, 0);
    // Address 1 has no unit: had anyone answered it, that reply would come
    // first. Each of the others answers with its own module count.
    const std::string nobody = yd::encode(0x20, 1, 0x41, 0x42, nullptr, 0);
    for (const auto& [adr, modules] : {std::pair<uint8_t, std::size_t>{5, 6}, {2, 2}}) {
        const std::vector<yd::Event> ev =
            round_trip(fd, nobody + yd::encode(0x20, adr, 0x41, 0x42, nullptr, 0));
        ASSERT_EQ(ev.size(), 1u);
        ASSERT_TRUE(ev[0].ok);
        EXPECT_EQ(ev[0].frame.adr, adr);
        EXPECT_EQ(ev[0].frame.info.size(), 4u + 3 * modules);
    }
    ::close(fd);
    ASSERT_TRUE(sim.terminate());
    EXPECT_EQ(sim.wait_exit(), 0) << sim.errors();
}

TEST(Command, PacedCharactersTakeTheirLineTime) {
    // At 1200 baud a character takes 8.3 ms: the command's 18 characters and
    // the reply's cannot come back sooner than their line time. (A lower
    // bound only: the child, or this reader, may be slow.)
    Child sim;
    ASSERT_TRUE(sim.start({"--pace", "--baud", "1200"}));
    const int fd = open_named_pty(sim);
    ASSERT_GE(fd, 0);
    const std::string cmd = yd::encode(0x20, 1, 0x41, 0x42, nullptr, 0);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(::write(fd, cmd.data(), cmd.size()), ssize_t(cmd.size()));
    std::string reply;
    while (reply.find('\r') == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        ASSERT_GT(::poll(&p, 1, kPatienceMs), 0);
        char buf[512];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EAGAIN) continue;
        ASSERT_GT(n, 0);
        reply.append(buf, std::size_t(n));
    }
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(fd);
    const double line = double(cmd.size() + reply.size()) * 10 / 1200;
    EXPECT_GE(took, line * 0.99) << reply.size() << " characters";
    ASSERT_TRUE(sim.terminate());
    EXPECT_EQ(sim.wait_exit(), 0) << sim.errors();
}

}  // namespace
