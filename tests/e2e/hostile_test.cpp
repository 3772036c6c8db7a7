// SPDX-License-Identifier: Apache-2.0
// devhost end to end on hostile input files: settings whose host keys are
// beyond 64 bits, nested without end, duplicated or misspelt, or that put
// two units at one address on one port (under any of its names); a directory,
// a device or an endless FIFO where a file is expected; files beyond their
// size bound and capture lines longer than any frame. Each case names the
// input, the wanted exit status and a fragment of the message, and checks
// that nothing was written: the inputs are as they were, no file appeared
// beside them, no event was published.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/devhost_run.h"
#include "sys/tty.h"

namespace {

using e2e::Inputs;
using e2e::names_in;
using e2e::Result;

// Feeds a FIFO without end (up to a bound of its own) once its reader has
// opened it; stops when the reader closes it.
class EndlessWriter {
public:
    explicit EndlessWriter(const std::string& path) : thread_([this, path] { run(path); }) {}
    ~EndlessWriter() {
        stop_ = true;
        thread_.join();
    }
    std::size_t written() const { return written_; }

private:
    void run(const std::string& path) {
        int fd = -1;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Non-blocking, so that a reader that never comes cannot hold the test.
        while (!stop_ && std::chrono::steady_clock::now() < limit) {
            fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0 || errno != ENXIO) break;
            ::usleep(5000);
        }
        if (fd < 0) return;
        const std::string block(4096, 'x');
        while (!stop_ && written_ < (64u << 20)) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            if (p.revents & (POLLERR | POLLHUP)) break;
            const ssize_t n = ::write(fd, block.data(), block.size());
            if (n < 0 && errno == EAGAIN) continue;
            if (n < 0) break;  // EPIPE: the reader has gone
            written_ += std::size_t(n);
        }
        ::close(fd);
    }

    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> written_{0};
    std::thread thread_;
};

struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string message;
};

void run_case(const Case& c, Inputs& in) {
    SCOPED_TRACE(c.what);
    const std::set<std::string> before = names_in(in.root());
    std::vector<std::string> args = c.args;
    // A run that refuses its input writes no cache.
    if (std::find(args.begin(), args.end(), "--save-cache") == args.end())
        args.insert(args.end(), {"--save-cache", in.path("saved.bin")});
    const Result r = e2e::devhost(args, 120);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(r.events.empty()) << r.out;
    EXPECT_TRUE(r.bad_lines.empty());
    std::size_t own = 0;
    std::istringstream lines(r.err);
    for (std::string l; std::getline(lines, l);) own += e2e::without_time(l).rfind("devhost: ", 0) == 0;
    EXPECT_EQ(own, 1u) << r.err;
    in.expect_untouched(before);
}

TEST(Hostile, SettingsBeyondTheirRangeOrShapeAreRefusedWithTheKeyNamed) {
    Inputs in;
    const std::string capture = e2e::data_file("two_rounds.capture");
    auto settings = [&](const char* name, const std::string& json) {
        return std::vector<std::string>{"--settings", in.file(name, json), "--replay", capture};
    };
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const Case cases[] = {
        {"integer past 64 bits", settings("a.json", R"({"address": 18446744073709551615})"), 2,
         "settings of unit 1: \"address\" must be a unit address from 1 to 254, got "
         "18446744073709551615"},
        {"1e19", settings("b.json", R"({"response_timeout_ms": 1e19})"), 2,
         "\"response_timeout_ms\" must be a time-out from 1 to 600000 ms, got 1e+19"},
        {"negative huge", settings("c.json", R"({"baud_rate": -1e19})"), 2, "\"baud_rate\""},
        {"fraction", settings("d.json", R"({"address": 1.5})"), 2, "\"address\""},
        {"digits past 64 bits", settings("e.json", R"({"address": "99999999999999999999"})"), 2,
         "got \"99999999999999999999\""},
        {"NUL in a number's text", settings("f.json", R"({"address": "1\u00002"})"), 2,
         "\"address\""},
        {"data id past 32 bits", settings("g.json", R"({"data_id": 1e19})"), 2, "\"data_id\""},
        {"line setting past 64 bits",
         settings("k.json", R"({"turnaround_ms": 18446744073709551615})"), 2,
         "\"turnaround_ms\" must be a time from 0 to 10000 ms"},
        {"baud rate past 64 bits", settings("l.json", R"({"baud_rate": 18446744073709551615})"), 2,
         "\"baud_rate\" must be one of"},
        {"nested without end", settings("h.json", deep), 2,
         "is not valid JSON: nested deeper than 64 levels"},
        {"a key twice", settings("i.json", R"({"address": 1, "address": 2})"), 2,
         "Duplicate key: 'address'"},
        {"a second document", settings("j.json", "{} {\"address\": 2}"), 2,
         "Extra non-whitespace after JSON value"},
        // Two units at one address on one line would poll one unit and
        // publish it under two data ids.
        {"two units at the default address on one line",
         settings("m.json", R"([{"port": "bus-a"}, {"port": "bus-a", "data_id": 7}])"), 2,
         "units 1 and 2 share the line bus-a but are both at address 1"},
        {"one address as a number and as text",
         settings("n.json",
                  R"([{"port": "bus-a", "address": 3}, {"port": "bus-b", "address": 3},
                      {"port": "bus-a", "address": "3"}])"),
         2, "units 1 and 3 share the line bus-a but are both at address 3"},
        {"echo neither true nor false", settings("p.json", R"({"echo": "maybe"})"), 2,
         "settings of unit 1: \"echo\" must be true or false"},
        // powersim's own reason for a scenario it would refuse, before it starts.
        {"a scenario value out of range",
         {"--simulate", in.file("count.json", R"({"rect": {"count": 900}})"), "--powersim",
          e2e::powersim_cmd()},
         2,
         "devhost: --simulate: " + in.path("count.json") + ": rect.count is out of range (0 to "
         "255)"},
        {"a scenario that is no JSON",
         {"--simulate", in.file("cut.json", R"({"rect": {)"), "--powersim", e2e::powersim_cmd()},
         2,
         "devhost: --simulate: " + in.path("cut.json") + ": the scenario is not valid JSON"},
        {"two units at one address under --simulate",
         {"--settings",
          in.file("o.json",
                  R"([{"port": "bus-a", "address": 2}, {"port": "bus-a", "address": 2}])"),
          "--simulate", "--powersim", e2e::powersim_cmd()},
         2,
         "units 1 and 2 share the line bus-a but are both at address 2"},
    };
    for (const Case& c : cases) run_case(c, in);
}

TEST(Hostile, WhatIsNoFileOrTooLongIsRefusedUnread) {
    signal(SIGPIPE, SIG_IGN);
    Inputs in;
    const std::string capture = e2e::data_file("two_rounds.capture");
    const std::string dir = in.subdir("folder");
    const std::string frame = "~20014000600A0002010100FBBE";
    // The longest frame without its CR: SOI, 12 header characters, 4095
    // INFO characters, 4 checksum characters. One more is a frame given up
    // as too long (a capture keeps it so); two more are no frame.
    const std::string longest(1 + 12 + 4095 + 4, 'A');
    const Case cases[] = {
        {"settings: a directory",
         {"--settings", dir, "--replay", capture},
         2,
         "cannot read the settings file " + dir + ": it is a directory"},
        {"settings: a device",
         {"--settings", "/dev/null", "--replay", capture},
         2,
         "cannot read the settings file /dev/null: it is a device, not a file"},
        {"settings: past 1 MiB",
         {"--settings", in.sparse("big.json", (1 << 20) + 1), "--replay", capture},
         2,
         "is larger than 1048576 bytes"},
        {"replay: a directory",
         {"--replay", dir},
         2,
         "cannot read the replay file " + dir + ": it is a directory"},
        {"replay: past 64 MiB",
         {"--replay", in.sparse("big.capture", (64 << 20) + 1)},
         2,
         "is larger than 67108864 bytes"},
        {"replay: a line longer than any frame",
         {"--replay", in.file("long.capture", "# three good lines\n" + frame + "\r\n" + longest +
                                                  "\r\n" + longest + "A\r\n" + longest +
                                                  "AA\r\n")},
         2,
         "long.capture, line 5: 4114 characters, longer than any frame (4113 without its CR)"},
        {"cache: a directory",
         {"--replay", capture, "--load-cache", dir},
         2,
         "--load-cache: cannot read " + dir + ": it is a directory"},
        {"cache: a device",
         {"--replay", capture, "--load-cache", "/dev/null"},
         2,
         "it is a device, not a file"},
        {"cache: one byte past a record",
         {"--replay", capture, "--load-cache", in.file("764.bin", std::string(764, '\0'))},
         2,
         "764.bin is larger than 763 bytes"},
    };
    for (const Case& c : cases) run_case(c, in);

    // A FIFO fed without end: read up to the bound, then refused.
    const std::string fifo = in.fifo("endless");
    EndlessWriter writer(fifo);
    run_case({"cache: an endless FIFO",
              {"--replay", capture, "--load-cache", fifo},
              2,
              "--load-cache: " + fifo + " is larger than 763 bytes"},
             in);
}

TEST(Hostile, UnknownSettingsKeysAreNamedAndTheRunGoesOn) {
    Inputs in;
    const std::string settings = in.file("typo.json", R"({
        "adress": 3, "appSetting": {"b_mod": "2", "has_ac": "1", "colour": "red"},
        "thresholdSetting": {"210600320010": {"SignalNmae": "bus", "ID": "1"}},
        "data_id": 5})");
    const Result r = e2e::devhost(
        {"--settings", settings, "--replay", e2e::data_file("two_rounds.capture")}, 120);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.of("publish").size(), 2u);
    for (const char* warning :
         {"devhost: warning: unit 1: unknown settings key \"adress\", ignored (did you mean "
          "\"address\"?)",
          "unknown settings key \"appSetting.b_mod\", ignored (did you mean "
          "\"appSetting.b_mode\"?)",
          "unknown settings key \"appSetting.colour\", ignored\n",
          "unknown settings key \"thresholdSetting.210600320010.SignalNmae\", ignored (did you "
          "mean \"thresholdSetting.210600320010.SignalName\"?)"})
        EXPECT_NE(r.err.find(warning), std::string::npos) << warning << "\n" << r.err;
    // Known keys are never warned about.
    for (const char* known : {"\"has_ac\"", "\"data_id\"", "\"appSetting\"", ".ID\""})
        EXPECT_EQ(r.err.find(known), std::string::npos) << known << "\n" << r.err;
}

TEST(Hostile, OptionValuesAndPortsAreRefusedBeforeAnythingStarts) {
    Inputs in;
    const std::string capture = e2e::data_file("two_rounds.capture");
    const std::string dir = in.subdir("folder");
    const std::string settings = in.file("settings.json", R"({"address": 1})");
    const std::string missing = in.path("no-folder/file");
    sys::Pty pty;
    std::string error;
    ASSERT_TRUE(pty.open(error)) << error;
    const std::string link = in.path("line");
    ASSERT_EQ(::symlink(pty.path().c_str(), link.c_str()), 0);
    auto replay = [&](std::vector<std::string> more) {
        more.insert(more.begin(), {"--replay", capture});
        return more;
    };
    const Case cases[] = {
        {"rounds 0", replay({"--rounds", "0"}), 2, "--rounds 0: not a whole number from 1"},
        {"rounds past 64 bits", replay({"--rounds", "99999999999999999999"}), 2, "--rounds 9999"},
        {"seconds infinite", replay({"--seconds", "1e400"}), 2, "--seconds 1e400: not a number"},
        {"seconds NaN", replay({"--seconds", "nan"}), 2, "--seconds nan"},
        {"data id past 32 bits", replay({"--data-id", "4294967296"}), 2, "--data-id 4294967296"},
        {"data id negative", replay({"--data-id", "-1"}), 2, "--data-id -1"},
        {"baud not a standard rate", replay({"--baud", "12345"}), 2,
         "--baud 12345: choose one of 300, "},
        {"baud not a number", replay({"--baud", "fast"}), 2, "--baud fast: choose one of"},
        {"address 0", replay({"--address", "0"}), 2,
         "--address 0: not a whole number from 1 to 254"},
        {"address past a byte", replay({"--address", "255"}), 2, "--address 255: not a whole"},
        {"view unknown", replay({"--view", "top"}), 2, "--view top: choose redraw or scroll"},
        {"view with jsonl", replay({"--view", "scroll", "--format", "jsonl"}), 2,
         "--view is for the table view, not --format jsonl"},
        {"view redraw off a terminal", replay({"--view", "redraw", "--format", "table"}), 2,
         "--view redraw needs the table view on a terminal"},
        {"address for several units",
         replay({"--address", "2", "--settings", in.file("two.json", R"([{}, {"address": 3}])")}),
         2, "--address is for one unit, but " + in.path("two.json") + " lists 2"},
        {"echo for several units",
         replay({"--echo", "--settings", in.file("two-echo.json", R"([{}, {"address": 3}])")}),
         2, "--echo is for one unit, but " + in.path("two-echo.json") + " lists 2"},
        {"quiet with a value", replay({"--quiet=yes"}), 2, "--quiet: takes no value"},
        {"retention negative", replay({"--db", in.path("x.db"), "--db-retention-days", "-1"}), 2,
         "--db-retention-days -1"},
        {"control code past 32 bits", replay({"--control", "4294967296:1"}), 2,
         "--control 4294967296:1: expected CODE:ARG"},
        {"control without its colon", replay({"--control", "300"}), 2, "--control 300: expected"},
        {"control bytes not hex", replay({"--control", "300:0G"}), 2, "'G' is not a hex digit"},
        {"query empty", replay({"--query", ""}), 2, "--query: needs a value"},
        // A value quoted in a message stays on its line, and no escape
        // sequence reaches the terminal.
        {"value with a newline", replay({"--rounds", "1\n2"}), 2, "--rounds 1\\x0A2: not a whole"},
        {"option with an escape", replay({"--bo\x1b[2Jgus"}), 2,
         "unknown option --bo\\x1B[2Jgus (see --help)"},
        // An empty value (a variable left unset) is refused, not taken as
        // the option's absence: no database would be a quiet loss.
        {"database named by an empty word", replay({"--db", ""}), 2, "--db: needs a value"},
        {"port with an empty value after =", {"--port=", "--trace"}, 2, "--port: needs a value"},
        {"flag with an empty value after =", replay({"--trace="}), 2, "--trace: takes no value"},
        {"a second word after a query", replay({"--query", "out_v", ""}), 2,
         "unexpected word '': every value follows its option (see --help)"},
        {"query huge", replay({"--query", std::string(100000, 'q')}), 2,
         "--query qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq...: a value's name"},
        {"output a directory", replay({"--output", dir}), 2,
         "--output: cannot write " + dir + ": it is a directory"},
        {"output in a missing folder", replay({"--output", missing}), 2,
         "--output: cannot write " + missing + ": no file can be made in"},
        {"plug-in log a directory", replay({"--plugin-log", dir}), 2, "--plugin-log: cannot write"},
        {"capture in a missing folder", replay({"--capture", missing}), 2,
         "--capture: cannot write"},
        {"saved cache in a missing folder", replay({"--save-cache", missing}), 2,
         "--save-cache: cannot write " + missing},
        {"saved cache a directory", replay({"--save-cache", dir}), 2, "it is a directory"},
        // A port mixed up with the settings would be overwritten with commands.
        {"port a regular file",
         {"--port", settings},
         2,
         "--port: " + settings + " is not a serial port or pseudo-terminal: it is a regular file"},
        {"port a directory", {"--port", dir}, 2, "it is a directory"},
        {"port a device that is no terminal",
         {"--port", "/dev/null"},
         2,
         "/dev/null is not a serial port or pseudo-terminal: it is a device that is no terminal"},
        {"settings port a regular file",
         {"--settings", in.file("port.json", R"({"port": ")" + settings + R"("})")},
         2,
         "settings of unit 1: \"port\": " + settings + " is not a serial port"},
        // One port under two names is one line.
        {"one pty under two names, one address",
         {"--settings", in.file("named.json", R"([{"port": ")" + pty.path() + R"("}, {"port": ")" +
                                                  link + R"("}])")},
         2,
         "units 1 and 2 share the line " + pty.path() + " (unit 2 names it " + link +
             ") but are both at address 1"},
        {"one pty under two names, two baud rates",
         {"--settings", in.file("speeds.json", R"([{"port": ")" + link + R"(", "address": 1},
             {"port": ")" + pty.path() + R"(", "address": 2, "baud_rate": 19200}])")},
         2,
         "units 1 and 2 share the line " + link + " (unit 2 names it " + pty.path() +
             ") but disagree on \"baud_rate\": 9600 and 19200"},
    };
    for (const Case& c : cases) run_case(c, in);
    // Root may write anywhere: the read-only folder only stops others.
    if (::geteuid() != 0) {
        const std::string ro = in.subdir("read-only");
        ASSERT_EQ(::chmod(ro.c_str(), 0500), 0);
        run_case({"saved cache in a read-only folder", replay({"--save-cache", ro + "/c.bin"}), 2,
                  "--save-cache: cannot write " + ro + "/c.bin: no file can be made in " + ro},
                 in);
    }
}

TEST(Hostile, ExtremeValuesThatAreSoundRunToTheirEnd) {
    const std::string capture = e2e::data_file("two_rounds.capture");
    struct Run {
        const char* what;
        std::vector<std::string> args;
    };
    // The largest double is no deadline at all; a data id past 31 bits is
    // whole on a 32-bit target too.
    const Run runs[] = {
        {"seconds 1e300", {"--replay", capture, "--seconds", "1e300"}},
        {"seconds the largest double",
         {"--replay", capture, "--seconds", "1.7976931348623157e308"}},
        {"seconds just past the clock", {"--replay", capture, "--seconds", "9.3e9"}},
        {"data id 4000000000", {"--replay", capture, "--data-id", "4000000000"}},
    };
    for (const Run& run : runs) {
        SCOPED_TRACE(run.what);
        const Result r = e2e::devhost(run.args, 120);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("reached"), std::string::npos) << r.err;
        const auto pubs = r.of("publish");
        ASSERT_EQ(pubs.size(), 2u) << r.err;
        EXPECT_EQ(pubs[0]["data_id"].asUInt(), run.args.back() == "4000000000" ? 4000000000u : 1u);
    }
}

TEST(Hostile, ARunThatPublishedNoPolledRoundFails) {
    Inputs in;
    // Every reply comes from address 1, the unit polls address 2.
    const Result r = e2e::devhost({"--settings", in.file("adr.json", R"({"address": 2})"),
                                   "--replay", e2e::data_file("two_rounds.capture")},
                                  120);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(r.of("publish").empty());
    EXPECT_FALSE(r.of("error").empty());
    EXPECT_NE(r.err.find("; no polled round was published"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(": 0 rounds,"), std::string::npos) << r.err;
}

// The far end of a pseudo-terminal port goes away: its number may be handed
// to another program's terminal, so devhost must not open the path again.
TEST(Hostile, APtyPortThatHangsUpEndsTheRunFailed) {
    sys::Pty pty;
    std::string error;
    ASSERT_TRUE(pty.open(error)) << error;
    bool hung_up = false;
    e2e::Watch w;
    w.limit_s = 120;
    w.on_output = [&](pid_t, const std::string& out) {
        if (!hung_up && out.find("\"event\":\"command\"") != std::string::npos) {
            pty.close();
            hung_up = true;
        }
    };
    const Result r = e2e::devhost_watched({"--port", pty.path(), "--trace"}, w);
    ASSERT_TRUE(hung_up) << r.err;
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("the line " + pty.path() + " hung up"), std::string::npos) << r.err;
    // One command went out before the hang-up, none after it.
    EXPECT_EQ(r.of("command").size(), 1u) << r.out;
}

// A port named by a link that whoever restarts the far end repoints: after
// the hang-up devhost opens the new terminal once the link has been
// replaced, even when the new pty got the lost one's number; while the same
// link still names the lost pty, the unit fails.
TEST(Hostile, ALinkedPtyPortIsOpenedAgainOnlyOnceTheLinkIsReplaced) {
    for (const bool repoint : {true, false}) {
        SCOPED_TRACE(repoint ? "link replaced" : "link left as it was");
        e2e::ScratchDir dir;
        sys::Pty first, second;
        std::string error;
        ASSERT_TRUE(first.open(error)) << error;
        const std::string link = dir.path() + "/line";
        ASSERT_EQ(::symlink(first.path().c_str(), link.c_str()), 0);
        const std::string first_path = first.path();
        enum { Polling, Lost, Answered } stage = Polling;
        std::vector<std::unique_ptr<sys::Pty>> others;
        int taken = -1;  // which of them got the lost pty's number
        std::string heard;
        e2e::Watch w;
        w.limit_s = 120;
        w.on_output = [&](pid_t pid, const std::string& out) {
            if (stage == Polling) {
                if (out.find("\"event\":\"command\"") == std::string::npos) return;
                if (repoint) {
                    // The far end goes; a new one (likely at the same number)
                    // comes, and the link is made anew.
                    first.close();
                    ::unlink(link.c_str());
                    if (!second.open(error)) return;
                    ::symlink(second.path().c_str(), link.c_str());
                } else {
                    first.close();  // the far end goes
                }
                stage = Lost;
                return;
            }
            if (!repoint && taken < 0 && out.find("lost on") != std::string::npos) {
                // devhost has let go of the pty: another program's pty takes
                // its number (the kernel hands out the lowest free one).
                for (int i = 0; i < 16 && taken < 0; ++i) {
                    others.emplace_back(new sys::Pty);
                    if (others.back()->open(error) && others.back()->path() == first_path)
                        taken = i;
                }
            }
            char buf[256];
            ssize_t n;
            while (repoint && stage == Lost && (n = ::read(second.master(), buf, sizeof buf)) > 0)
                heard.append(buf, std::size_t(n));
            if (stage == Lost && heard.find('~') != std::string::npos) {
                stage = Answered;
                ::kill(pid, SIGTERM);
            }
        };
        const Result r = e2e::devhost_watched({"--port", link, "--trace", "--seconds", "20"}, w);
        EXPECT_FALSE(r.timed_out);
        if (repoint) {
            EXPECT_EQ(stage, Answered) << r.err;
            EXPECT_EQ(r.err.find("hung up"), std::string::npos) << r.err;
        } else {
            if (taken < 0) {
                std::printf("skipped: no new pty got the lost one's number\n");
                continue;
            }
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find("hung up, and the link still names its pseudo-terminal"),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(r.of("command").size(), 1u) << r.out;
        }
    }
}

}  // namespace
