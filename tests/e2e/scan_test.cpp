// SPDX-License-Identifier: Apache-2.0
// devhost scan on a ptybus at 19200 baud with units at 2, 7 and 200: it
// finds them at that speed alone, with their maker information; sends
// nothing on a line where another master is polling unless forced; tells
// two units at one address as a clash; keeps to its stated bound on a line
// that chatters; interrupted, tells only what it asked; and the command it
// says to run next polls what it found, or on a shared line sends nothing.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "e2e/devhost_run.h"
#include "e2e/pty_bus.h"
#include "protocol/yd1363.h"
#include "sys/tty.h"

namespace {

using e2e::Result;

// devhost with `args`, sent `sig` (by its pid) once its standard error has
// `when`: its standard output and error, and its exit status.
Result signalled(const std::vector<std::string>& args, const std::string& when, int sig) {
    Result r;
    std::vector<std::string> all{e2e::devhost_cmd()};
    all.insert(all.end(), args.begin(), args.end());
    sys::ChildOptions options;
    options.capture_stderr = true;
    options.own_group = false;
    sys::Child child;
    std::string error;
    if (!child.start(all, error, options)) {
        r.err = error;
        return r;
    }
    // Only a safety net against a hang.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    pollfd fds[2] = {{child.out_fd(), POLLIN, 0}, {child.err_fd(), POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    bool sent = false;
    for (int open = 2; open > 0 && std::chrono::steady_clock::now() < limit;) {
        if (::poll(fds, 2, 200) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, std::size_t(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open;
            }
        }
        if (!sent && r.err.find(when) != std::string::npos) sent = ::kill(child.pid(), sig) == 0;
    }
    r.timed_out = !sent || fds[0].fd >= 0 || fds[1].fd >= 0;
    if (r.timed_out) child.stop();
    while (!child.reap()) ::usleep(1000);
    r.status = child.exit_code();
    return r;
}

// Writes `text` on `port` at 19200 baud every `every` until it is destroyed:
// another master, or a line that chatters.
class Talker {
public:
    Talker(const std::string& port, std::string text, std::chrono::milliseconds first,
           std::chrono::milliseconds every) {
        bool tty = false;
        fd_ = sys::open_line(port, 19200, false, tty, error);
        if (fd_ < 0) return;
        thread_ = std::thread([this, text, first, every] {
            std::this_thread::sleep_for(first);
            while (!stop_.load()) {
                // A full buffer is a line that talks less.
                if (::write(fd_, text.data(), text.size()) < 0 && errno != EAGAIN) break;
                std::this_thread::sleep_for(every);
            }
        });
    }
    ~Talker() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    std::string error;

private:
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One powersim plays the three units on end 0 of a bus at 19200 baud;
// devhost scans from end 1; end 2 is free for another master.
class Scan : public ::testing::Test {
protected:
    void SetUp() override {
        if (!e2e::have_powersim()) GTEST_SKIP() << "no powersim built";
        ASSERT_TRUE(bus.start({"--ends", "3", "--baud", "19200", "--links", dir.path()}));
        ASSERT_EQ(bus.ends.size(), 3u);
        const std::string scenario = dir.file("units.json", R"({"units": [
            {"address": 2, "maker": {"device": "rect-a", "version": [2, 5], "name": "Acme Power"}},
            {"address": 7, "version": "0x21"},
            {"address": 200, "maker": {"device": "dc-200", "name": "Mirvak"}}]})");
        std::string error;
        ASSERT_TRUE(start_sim(sim, bus.ends[0], scenario, error)) << error;
        // powersim drops what came before it opened its port.
        ASSERT_TRUE(e2e::answered_on(bus.ends[2], 2, 19200)) << "powersim never answered";
    }
    // powersim at the bus's speed on `end`.
    static bool start_sim(sys::Child& child, const std::string& end, const std::string& scenario,
                          std::string& error) {
        sys::ChildOptions quiet;
        quiet.capture_stdout = false;
        return child.start(
            {e2e::powersim_cmd(), "--port", end, "--baud", "19200", "--scenario", scenario}, error,
            quiet);
    }
    void TearDown() override {
        sim.stop();
        report = bus.stop();
    }
    // A reply time-out that a loaded machine does not reach, for the units
    // that do answer; the others each cost it once a speed.
    std::vector<std::string> scan(std::vector<std::string> more) {
        std::vector<std::string> args{"scan", "--port", bus.ends[1], "--timeout-ms", "1500"};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    e2e::ScratchDir dir;
    e2e::PtyBus bus;
    sys::Child sim;
    std::string report;
};

TEST_F(Scan, FindsTheUnitsAtTheBusSpeedAlone) {
    const Result r = e2e::devhost(scan({"--baud", "9600,19200,38400", "--address", "1-2,7,200",
                                        "--listen-ms", "300", "--format", "jsonl"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.bad_lines.empty()) << r.bad_lines[0];
    const auto units = r.of("unit");
    ASSERT_EQ(units.size(), 3u) << r.out << r.err;
    struct Want {
        int address;
        const char* version;
        const char* device;
        const char* software;
        const char* maker;
    };
    const Want want[] = {{2, "0x20", "rect-a", "2.5", "Acme Power"},
                         {7, "0x21", "powersim", "1.0", "mirvak"},
                         {200, "0x20", "dc-200", "1.0", "Mirvak"}};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(want[i].address);
        const Json::Value& u = units[i];
        EXPECT_EQ(u["baud"].asInt(), 19200);
        EXPECT_EQ(u["address"].asInt(), want[i].address);
        EXPECT_EQ(u["version"].asString(), want[i].version);
        EXPECT_EQ(u["reported_address"].asInt(), want[i].address);
        EXPECT_EQ(u["device"].asString(), want[i].device);
        EXPECT_EQ(u["software"].asString(), want[i].software);
        EXPECT_EQ(u["maker"].asString(), want[i].maker);
        EXPECT_GE(u["latency_ms"].asDouble(), 0);
    }
    const auto done = r.of("done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_TRUE(done[0]["complete"].asBool());
    EXPECT_EQ(done[0]["probes"].asInt(), 12);
    EXPECT_NE(r.err.find("scanning 3 speeds x 4 addresses: at most "), std::string::npos) << r.err;
    // The bus garbled what the scan sent at 9600 and 38400 baud.
    const std::string counts = bus.counters();
    EXPECT_GT(e2e::bus_count(counts, 1, "off_speed"), 0) << counts;
    EXPECT_EQ(e2e::bus_count(counts, 0, "off_speed"), 0) << counts;

    // The table, at the bus's speed alone.
    const Result t =
        e2e::devhost(scan({"--baud", "19200", "--address", "7", "--listen-ms", "300"}));
    ASSERT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.out.substr(0, t.out.find('\n')),
              "baud   address  version  reports  device    software  maker   latency");
    EXPECT_EQ(t.out.substr(t.out.find('\n') + 1, 62),
              "19200  7        0x21     7        powersim  1.0       mirvak  ");
    const Result none =
        e2e::devhost(scan({"--baud", "9600", "--address", "2,3", "--listen-ms", "0"}));
    ASSERT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out, "no unit answered at 9600 baud, addresses 2-3\n");
}

// The words of a command line the scan printed, its program left out (the
// test runs its own devhost: under an emulator, a wrapper). The scan quotes
// only words that need it, and the bus's paths need none.
std::vector<std::string> words_after_program(const std::string& command) {
    std::vector<std::string> out;
    std::size_t from = command.find(' ');
    while (from != std::string::npos) {
        const std::size_t end = command.find(' ', from + 1);
        out.push_back(command.substr(from + 1, end == std::string::npos ? end : end - from - 1));
        from = end;
    }
    return out;
}

// The line after `heading` in `text`, without its indent; "" if none.
std::string line_after(const std::string& text, const std::string& heading) {
    const std::size_t at = text.find(heading + "\n");
    if (at == std::string::npos) return "";
    const std::size_t from = text.find_first_not_of(' ', at + heading.size() + 1);
    return text.substr(from, text.find('\n', from) - from);
}

// One unit: the command after the table polls it by its options; two: the
// settings the jsonl names poll both. Each publishes a round of each unit.
TEST_F(Scan, TheCommandItPrintsPollsWhatItFound) {
    const Result one =
        e2e::devhost(scan({"--baud", "9600,19200", "--address", "2", "--listen-ms", "0"}));
    ASSERT_EQ(one.status, 0) << one.err;
    const std::string command = line_after(one.out, "to poll it:");
    EXPECT_NE(command.find(" --port " + bus.ends[1] + " --baud 19200 --address 2"),
              std::string::npos)
        << one.out;
    std::vector<std::string> args = words_after_program(command);
    args.insert(args.end(), {"--rounds", "1", "--format", "jsonl", "--plugin-log", "/dev/null"});
    const Result polled = e2e::devhost(args);
    EXPECT_EQ(polled.status, 0) << polled.err;
    EXPECT_EQ(polled.of("publish").size(), 1u) << polled.err;

    const Result two = e2e::devhost(
        scan({"--baud", "19200", "--address", "2,200", "--listen-ms", "0", "--format", "jsonl"}));
    ASSERT_EQ(two.status, 0) << two.err;
    const auto done = two.of("done");
    ASSERT_EQ(done.size(), 1u) << two.out;
    ASSERT_EQ(done[0]["next"].size(), 1u) << two.out;
    const Json::Value& step = done[0]["next"][0];
    EXPECT_EQ(step["command"].asString().substr(step["command"].asString().find(' ')),
              " --settings units.json");
    const std::string settings = dir.file("units.json", Json::FastWriter().write(step["settings"]));
    const Result both = e2e::devhost({"--settings", settings, "--rounds", "1", "--format", "jsonl",
                                      "--plugin-log", "/dev/null"});
    EXPECT_EQ(both.status, 0) << both.err;
    std::set<int> addresses;
    for (const Json::Value& p : both.of("publish")) addresses.insert(p["unit_number"].asInt());
    EXPECT_EQ(addresses, (std::set<int>{1, 2})) << both.err;
}

// A unit at 9 answers 2 s after each command, the scan gives it 100 ms: its
// reply comes while a later address is asked (the 51 after it take the
// scan some 6 s), and is told as late.
TEST_F(Scan, AReplyAfterItsTimeOutIsToldAsLate) {
    const std::string scenario = dir.file("slow.json", R"({"address": 9, "reply_delay_ms": 2000})");
    sys::Child slow;
    std::string error;
    ASSERT_TRUE(start_sim(slow, bus.ends[2], scenario, error)) << error;
    ASSERT_TRUE(e2e::answered_on(bus.ends[1], 9, 19200)) << "the slow unit never answered";
    const Result r =
        e2e::devhost({"scan", "--port", bus.ends[1], "--baud", "19200", "--address", "9-60",
                      "--timeout-ms", "100", "--listen-ms", "0", "--format", "jsonl"});
    slow.stop();
    ASSERT_EQ(r.status, 0) << r.err;
    const auto late = r.of("late");
    ASSERT_FALSE(late.empty()) << r.out << r.err;
    EXPECT_EQ(late[0]["address"].asInt(), 9);
    EXPECT_TRUE(r.of("unit").empty()) << r.out;
    EXPECT_NE(r.err.find("a reply from address 9 at 19200 baud came after its time-out"),
              std::string::npos)
        << r.err;
}

// Another master polls address 2 from end 2 every 3 s, its first command
// 1 s after the scan starts: the scan's listen hears it, says what it heard
// and sends nothing; forced, it scans. A master that begins while the scan
// runs stops it.
TEST_F(Scan, SendsNothingWhereAMasterPollsEveryFewSeconds) {
    using std::chrono::milliseconds;
    const std::string command = yd::encode(0x20, 2, 0x41, 0x42, nullptr, 0);
    const std::string before = bus.counters();
    Result r, forced;
    std::string after;
    {
        Talker master(bus.ends[2], command, milliseconds(1000), milliseconds(3000));
        ASSERT_TRUE(master.ok()) << master.error;
        r = e2e::devhost(scan({"--baud", "19200", "--address", "2", "--listen-ms", "5000"}));
        after = bus.counters();
    }
    {
        Talker master(bus.ends[2], command, milliseconds(1000), milliseconds(3000));
        forced = e2e::devhost(
            scan({"--baud", "19200", "--address", "2", "--listen-ms", "5000", "--force"}));
    }
    const std::string forced_after = bus.counters();
    // A master that begins while the scan runs (it has some 3.6 s of
    // addresses to ask) stops it.
    Result begun;
    {
        Talker master(bus.ends[2], command, milliseconds(1000), milliseconds(500));
        begun = e2e::devhost({"scan", "--port", bus.ends[1], "--baud", "19200", "--address",
                              "1,3-31", "--timeout-ms", "100", "--listen-ms", "0"});
    }

    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("listening on " + bus.ends[1] +
                         " at 19200 baud for 5.0 s before sending anything"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("commands to addresses 2; "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("another master is polling " + bus.ends[1] +
                         "; nothing sent (--force scans anyway)"),
              std::string::npos)
        << r.err;
    // What runs beside the master sends nothing: the monitor and the shadow.
    const std::string listen =
        line_after(r.out, "to listen to the master's exchanges, sending nothing:");
    EXPECT_EQ(listen.substr(listen.find(' ')), " monitor --port " + bus.ends[1] + " --baud 19200")
        << r.out;
    EXPECT_NE(r.out.find(" monitor --shadow --port " + bus.ends[1] + " --baud 19200 --address 2\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(e2e::bus_count(after, 1, "wrote"), e2e::bus_count(before, 1, "wrote")) << after;

    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_NE(forced.err.find("scanning anyway (--force)"), std::string::npos) << forced.err;
    EXPECT_GT(e2e::bus_count(forced_after, 1, "wrote"), e2e::bus_count(after, 1, "wrote"))
        << forced_after;
    // Forced, it found the unit; polling it waits for the master to be off.
    EXPECT_NE(forced.out.find(" monitor --shadow --port "), std::string::npos) << forced.out;
    EXPECT_NE(line_after(forced.out, "to poll it, once the other master is off the line:")
                  .find(" --port " + bus.ends[1] + " --baud 19200 --address 2"),
              std::string::npos)
        << forced.out;

    EXPECT_EQ(begun.status, 1) << begun.err;
    EXPECT_NE(begun.err.find("a command to address 2 that this scan did not send: another master "
                             "began polling " +
                             bus.ends[1] + "; scan stopped"),
              std::string::npos)
        << begun.err;
    EXPECT_NE(begun.out.find("scan stopped before it asked 19200 baud, "), std::string::npos)
        << begun.out;
}

// A second unit at address 7 on end 2 (it also plays 9, to show it is up).
// With no delay the two replies to each command to 7 collide on the bus;
// 60 ms later they come one after the other (and the two units then take
// each other's replies for commands, so each case is one scan of 7). The scan
// tells a probable address clash either way, not that no unit answered nor
// a unit at 7.
TEST_F(Scan, TwoUnitsAtOneAddressAreToldAsAClash) {
    for (const int delay_ms : {0, 60}) {
        SCOPED_TRACE(delay_ms);
        const std::string scenario =
            dir.file("twin" + std::to_string(delay_ms) + ".json",
                     R"({"units": [{"address": 7, "reply_delay_ms": )" + std::to_string(delay_ms) +
                         R"(}, {"address": 9}]})");
        sys::Child twin;
        std::string error;
        ASSERT_TRUE(start_sim(twin, bus.ends[2], scenario, error)) << error;
        ASSERT_TRUE(e2e::answered_on(bus.ends[1], 9, 19200)) << "the twin never answered";
        // One scan a case: a clash once apart leaves the line busy.
        const bool table = delay_ms == 0;
        std::vector<std::string> args{"--baud", "19200", "--address", "7", "--listen-ms", "0"};
        if (!table) args.insert(args.end(), {"--format", "jsonl"});
        const Result r = e2e::devhost(scan(args));
        twin.stop();
        ASSERT_EQ(r.status, 0) << r.err;
        if (table) {
            // One line, the clash.
            EXPECT_NE(r.out.find("from address 7 at 19200 baud"), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
            EXPECT_NE(r.out.find("): probably two units at one address\n"), std::string::npos)
                << r.out;
            continue;
        }
        const auto garbled = r.of("garbled");
        ASSERT_EQ(garbled.size(), 1u) << r.out;
        EXPECT_EQ(garbled[0]["probable_cause"].asString(), "address clash");
        EXPECT_TRUE(garbled[0]["after_reply"].asBool()) << r.out;
        EXPECT_TRUE(r.of("unit").empty()) << r.out;
    }
}

// A line that sends '~' every millisecond (an endless run of SOI) from
// end 2: every command gives up at its limit, so the scan ends within the
// bound it stated (checked with a wide margin), and the garbling is told as
// the line's, not as clashes.
TEST_F(Scan, AChatteringLineKeepsTheStatedBound) {
    using std::chrono::milliseconds;
    Result r;
    {
        Talker chatter(bus.ends[2], "~", milliseconds(0), milliseconds(1));
        ASSERT_TRUE(chatter.ok()) << chatter.error;
        r = e2e::devhost(
            {"scan", "--port", bus.ends[1], "--baud", "9600,19200", "--address", "1-8,200",
             "--timeout-ms", "100", "--listen-ms", "0", "--format", "jsonl"},
            60);
    }
    ASSERT_EQ(r.status, 0) << r.err;
    const auto scanning = r.of("scanning");
    const auto done = r.of("done");
    ASSERT_EQ(scanning.size(), 1u) << r.out;
    ASSERT_EQ(done.size(), 1u) << r.out;
    EXPECT_TRUE(done[0]["complete"].asBool());
    const double bound = scanning[0]["at_most_s"].asDouble() +
                         done[0]["found"].asDouble() * scanning[0]["more_each_unit_s"].asDouble();
    EXPECT_LT(done[0]["seconds"].asDouble(), bound + 5) << r.err;
    const auto garbled = r.of("garbled");
    EXPECT_FALSE(garbled.empty()) << r.out;
    for (const Json::Value& g : garbled)
        EXPECT_EQ(g["probable_cause"].asString(), "line not quiet") << r.out;
}

// ^C while the unit at 2 is found: the scan prints what answered, names
// what it did not ask, and exits 130; SIGTERM while it listens (the default
// listen, said up front): nothing sent, 143.
TEST_F(Scan, AnInterruptedScanTellsOnlyWhatItAsked) {
    const Result r =
        signalled(scan({"--baud", "19200,38400", "--address", "1-2,7,200", "--listen-ms", "0"}),
                  "a unit at address 2, 19200 baud", SIGINT);
    ASSERT_FALSE(r.timed_out) << r.err;
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
              "baud   address  version  reports  device  software  maker       latency")
        << r.out;
    EXPECT_NE(r.out.find("\n19200  2        0x20     2        rect-a  2.5       Acme Power  "),
              std::string::npos)
        << r.out;
    // The 38400 baud addresses each wait 1.5 s: the signal comes before
    // the last of them.
    EXPECT_NE(r.out.find("scan interrupted (SIGINT) before it asked "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("38400 baud, address"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(", 200\nto poll it:\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("no unit answered"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("interrupted (SIGINT) at "), std::string::npos) << r.err;

    const std::string before = bus.counters();
    const Result l = signalled({"scan", "--port", bus.ends[1]}, "before sending anything", SIGTERM);
    ASSERT_FALSE(l.timed_out) << l.err;
    EXPECT_EQ(l.status, 143) << l.err;
    EXPECT_NE(l.err.find("at 1200 baud for 12 s before sending anything: a master polling at "
                         "least that often is heard"),
              std::string::npos)
        << l.err;
    // What it heard may include a late answer to the scan before it.
    EXPECT_NE(l.err.find("terminated (SIGTERM) while listening: heard "), std::string::npos)
        << l.err;
    EXPECT_EQ(l.out, "");
    EXPECT_EQ(e2e::bus_count(bus.counters(), 1, "wrote"), e2e::bus_count(before, 1, "wrote"));
}

}  // namespace
