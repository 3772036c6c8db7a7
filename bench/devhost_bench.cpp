// SPDX-License-Identifier: Apache-2.0
// Timing of devhost against powersim paced per character, 8N1, on a
// pseudo-terminal: (1) a steady round's wall time against the line time of
// all its frames, commands and replies, at 9600 and 115200 baud with 4 and 40
// rectifier modules; (2) the time from a scripted AC failure to its alarm
// report; (3) devhost's CPU time for 100 rounds (both at 9600 baud); (4)
// devhost's share of one core (all its threads), its wake-ups and reads a
// reply with 1, 16 and 64 units (or --units), each on its own powersim, over
// a window, beside a minimal floor poller of our own (one wake-up a reply)
// and, with --compare, another devhost, all at the same moment on traffic of
// the same shape, the ratios from the same run; (5) the same for 64 units as
// 8 shared lines of 8; (6) the cost of --db at 16 and 64 units, with and
// without at the same moment; (7) the export of one unit's generated week
// (make_week_db) as jsonl and as CSV; (8) 1, 4 and 8 units on one shared
// line: the time for all to complete a round, publications a minute, the
// line's utilisation. Each figure is a median. --help prints the options.
#include <dirent.h>
#include <fcntl.h>
#include <json/json.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sys/child.h"
#include "sys/temp.h"

namespace {

using Clock = std::chrono::steady_clock;

// The programs measured: the ones built beside this benchmark, unless
// --devhost/--powersim name others (an older build, for comparison).
std::string g_devhost = MIRVAK_BENCH_DEVHOST;
std::string g_powersim = MIRVAK_BENCH_POWERSIM;
// A second devhost measured beside the first (--compare), or none.
std::string g_compare;

constexpr double kBitsPerChar = 10;  // start, 8 data, stop

double seconds_since(Clock::time_point t0, Clock::time_point t) {
    return std::chrono::duration<double>(t - t0).count();
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Scenario files and devhost's outputs live in one scratch folder.
sys::TempDir& scratch() {
    static sys::TempDir dir;
    if (dir.path().empty()) {
        std::string error;
        if (!dir.create("devhost-bench", error)) std::fprintf(stderr, "%s\n", error.c_str());
    }
    return dir;
}

std::string temp_file(const std::string& content) {
    static int count = 0;
    return scratch().file("scenario-" + std::to_string(++count) + ".json", content);
}

// A child whose standard output we read; stopped by its pid.
struct Child {
    std::unique_ptr<sys::Child> proc;
    pid_t pid = -1;
    int out = -1;
    Clock::time_point started;
};

Child spawn(const std::vector<std::string>& args, bool capture_stderr = false) {
    Child c;
    c.proc = std::make_unique<sys::Child>();
    c.started = Clock::now();
    std::string error;
    sys::ChildOptions options;
    options.capture_stderr = capture_stderr;
    if (!c.proc->start(args, error, options)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return c;
    }
    c.pid = c.proc->pid();
    c.out = c.proc->out_fd();
    return c;
}

// powersim paced at `baud` (or not paced): returns its pty path, and when
// its scenario clock started (it starts serving right after naming the pty).
bool start_powersim(const std::string& scenario, Child& sim, std::string& pty,
                    Clock::time_point& serving, unsigned baud = 9600, bool pace = true) {
    std::vector<std::string> args{g_powersim,           "--pty",      "--baud",
                                  std::to_string(baud), "--scenario", scenario};
    if (pace) args.push_back("--pace");
    sim = spawn(args);
    std::string line;
    char ch;
    while (::read(sim.out, &ch, 1) == 1 && ch != '\n') line.push_back(ch);
    serving = Clock::now();
    pty = line;
    return !pty.empty();
}

void stop(Child& c) {
    if (c.proc) c.proc->stop();
    c = Child();
}

struct DevhostRun {
    std::vector<Json::Value> events;
    // When each event's line came, seconds after devhost started: finer than
    // its "t" (whole ms), since devhost flushes every line as it goes.
    std::vector<double> arrived;
    double cpu = 0;  // user + system seconds of devhost itself
    Clock::time_point started;
};

DevhostRun run_devhost(const std::vector<std::string>& args,
                       const std::string& program = g_devhost) {
    std::vector<std::string> all{program, "--format", "jsonl", "--plugin-log",
                                 scratch().path("plugin.log")};
    all.insert(all.end(), args.begin(), args.end());
    Child c = spawn(all);
    DevhostRun r;
    r.started = c.started;
    std::string out;
    std::vector<double> line_times;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(c.out, buf, sizeof buf);
        if (n <= 0) break;
        const double at = seconds_since(c.started, Clock::now());
        for (ssize_t i = 0; i < n; ++i)
            if (buf[i] == '\n') line_times.push_back(at);
        out.append(buf, std::size_t(n));
    }
    c.proc->close_out();
    int status = 0;
    rusage ru{};
    ::wait4(c.pid, &status, 0, &ru);
    c.proc.release();  // reaped here, for its rusage
    r.cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::istringstream lines(out);
    std::size_t index = 0;
    for (std::string line; std::getline(lines, line); ++index) {
        Json::Value v;
        if (!reader->parse(line.data(), line.data() + line.size(), &v, nullptr)) continue;
        r.events.push_back(v);
        r.arrived.push_back(index < line_times.size() ? line_times[index] : v["t"].asDouble());
    }
    return r;
}

// (1) Rounds after the first: from the round's first command to its
// publication, against 10 bit times a character of every frame of the round.
struct LineRatio {
    double wall = 0, line = 0, ratio = 0;  // medians; seconds
    std::size_t rounds = 0;
};

LineRatio line_ratio(unsigned baud, int modules, int rounds, bool pace = true,
                     const std::string& program = g_devhost) {
    LineRatio out;
    const std::string scenario =
        temp_file("{\"rect\": {\"count\": " + std::to_string(modules) + "}}");
    const std::string settings = temp_file("{\"baud_rate\": " + std::to_string(baud) +
                                           ", \"appSetting\": {\"b_mode\": \"2\"}}");
    Child sim;
    std::string pty;
    Clock::time_point serving;
    if (scenario.empty() || settings.empty() ||
        !start_powersim(scenario, sim, pty, serving, baud, pace))
        return out;
    const DevhostRun r = run_devhost(
        {"--port", pty, "--settings", settings, "--rounds", std::to_string(rounds + 1), "--trace"},
        program);
    stop(sim);
    std::vector<double> wall, line, ratio;
    double start = -1, chars = 0;
    int round = 0;
    for (std::size_t i = 0; i < r.events.size(); ++i) {
        const Json::Value& e = r.events[i];
        const std::string ev = e["event"].asString();
        if (ev == "command") {
            if (start < 0) start = r.arrived[i];
            chars += double(e["wire"].asString().size());
        } else if (ev == "reply") {
            // SOI, 12 header characters, INFO, 4 checksum characters, EOI.
            chars += 18 + double(e["info"].asString().size());
        } else if (ev == "publish") {
            if (++round > 1 && start >= 0) {
                const double w = r.arrived[i] - start;
                const double l = chars * kBitsPerChar / double(baud);
                wall.push_back(w);
                line.push_back(l);
                ratio.push_back(w / l);
            }
            start = -1;
            chars = 0;
        }
    }
    return LineRatio{median(wall), median(line), median(ratio), ratio.size()};
}

void bench_steady(int rounds) {
    std::printf(
        "steady round: wall time over the line time of its frames (commands and replies),\n"
        "powersim paced per character; medians of %d rounds\n",
        rounds);
    for (const unsigned baud : {9600u, 115200u}) {
        for (const int modules : {4, 40}) {
            const LineRatio r = line_ratio(baud, modules, rounds);
            if (r.rounds == 0) {
                std::printf("  %6u baud, %2d modules: no steady round\n", baud, modules);
                continue;
            }
            std::printf(
                "  %6u baud, %2d modules: wall %8.2f ms, line %8.2f ms, ratio %.3f "
                "(goal <= %.2f; %zu rounds)",
                baud, modules, r.wall * 1000, r.line * 1000, r.ratio, baud == 9600 ? 1.01 : 1.05,
                r.rounds);
            // The compared devhost right after, on the same kind of line.
            if (!g_compare.empty()) {
                const LineRatio c = line_ratio(baud, modules, rounds, true, g_compare);
                if (c.rounds > 0) std::printf("; compared: ratio %.3f", c.ratio);
            }
            std::printf("\n");
        }
    }
    // What no pace removes: devhost's and the pty's own turnaround.
    const LineRatio unpaced = line_ratio(115200, 4, rounds, false);
    std::printf(
        "  the same round unpaced, 4 modules: wall %.2f ms (the turnaround that every "
        "paced round carries too)\n",
        unpaced.wall * 1000);
    std::fflush(stdout);
}

// (2) The AC inputs fail `at` seconds into the scenario; the power-cut alarm
// report (its start) comes with the next round that reads them.
void bench_alarm(int runs) {
    const double at = 4.0;
    char text[512];
    std::snprintf(text, sizeof text,
                  R"({"duration": %.1f, "events": [{"at": %.1f, "set": {"ac.inputs.*.a": 0,
                  "ac.inputs.*.b": 0, "ac.inputs.*.c": 0, "ac.inputs.*.f": 0}}]})",
                  at + 10, at);
    const std::string scenario = temp_file(text);
    std::vector<double> latency;
    for (int i = 0; i < runs; ++i) {
        Child sim;
        std::string pty;
        Clock::time_point serving;
        if (!start_powersim(scenario, sim, pty, serving)) break;
        // devhost stops first: once the simulator is gone devhost would
        // reopen its pty's path, which may by then name someone else's pty.
        const DevhostRun r = run_devhost({"--port", pty, "--seconds", std::to_string(at + 6)});
        const Clock::time_point failure = serving + std::chrono::milliseconds(int(at * 1000));
        stop(sim);
        for (const Json::Value& e : r.events) {
            if (e["event"].asString() == "alarm" && e["id"].asString() == "220600140010" &&
                e["started"].asBool()) {
                // devhost's "t" counts from its own start.
                latency.push_back(seconds_since(failure, r.started) + e["t"].asDouble());
                break;
            }
        }
    }
    std::printf(
        "AC failure to power-cut alarm report: %.2f s (median of %zu runs; rounds start "
        "2 s apart)\n",
        median(latency), latency.size());
}

// (3) devhost's own CPU time (user + system) for N rounds.
void bench_cpu(int rounds) {
    const std::string scenario = temp_file("{}");
    Child sim;
    std::string pty;
    Clock::time_point serving;
    if (!start_powersim(scenario, sim, pty, serving)) return;
    const Clock::time_point t0 = Clock::now();
    const DevhostRun r = run_devhost({"--port", pty, "--rounds", std::to_string(rounds)});
    const double wall = seconds_since(t0, Clock::now());
    stop(sim);
    std::printf(
        "devhost CPU time for %d rounds: %.3f s user+system (%.1f ms a round; wall %.0f s)\n",
        rounds, r.cpu, r.cpu * 1000 / rounds, wall);
}

// The threads of a process now, by their ids (its main thread's is its own).
std::vector<std::string> threads(pid_t pid) {
    std::vector<std::string> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') out.push_back(dir + "/" + e->d_name);
        ::closedir(d);
    }
    if (out.empty()) out.push_back("/proc/" + std::to_string(pid));
    return out;
}

// The time on a CPU of every thread of a process, in seconds: each thread's
// scheduler time (nanoseconds), or the clock ticks of its stat where that is
// not kept (a tick is 10 ms, too coarse for a quiet process over a window).
// A thread that ended before this is read is not counted (devhost's threads
// live as long as it does).
double cpu_seconds(pid_t pid) {
    double total = 0;
    for (const std::string& task : threads(pid)) {
        std::ifstream sched(task + "/schedstat");
        double ns = 0;
        if (sched >> ns) {
            total += ns / 1e9;
            continue;
        }
        std::ifstream in(task + "/stat");
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 2));
        std::string f;
        double utime = 0, stime = 0;
        // After the name: state is field 3; utime and stime are fields 14 and 15.
        for (int i = 3; i <= 15 && fields >> f; ++i) {
            if (i == 14) utime = std::atof(f.c_str());
            if (i == 15) stime = std::atof(f.c_str());
        }
        total += (utime + stime) / double(::sysconf(_SC_CLK_TCK));
    }
    return total;
}

// Voluntary context switches of every thread: each is a thread going to
// sleep, so they count the process's wake-ups (a thread put aside by a
// busy machine is not one).
long switches(pid_t pid) {
    long total = 0;
    for (const std::string& task : threads(pid)) {
        std::ifstream in(task + "/status");
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                total += std::atol(line.substr(line.find(':') + 1).c_str());
        }
    }
    return total;
}

// The same traffic for every subject measured side by side: `lines` ptys,
// each a powersim paced at 9600 baud serving `per_line` units (addresses
// 1..per_line), and the settings that put them on devhost.
struct Units {
    std::vector<Child> sims;
    std::vector<std::string> ptys;
    std::string settings;
    bool ok = true;
};

Units start_units(int lines, int per_line, unsigned baud) {
    Units u;
    std::string text = "{}";
    if (per_line > 1) {
        text = "{\"units\": [";
        for (int a = 1; a <= per_line; ++a)
            text += (a > 1 ? ", " : "") + std::string("{\"address\": ") + std::to_string(a) +
                    ", \"rect\": {\"count\": 4}}";
        text += "]}";
    }
    const std::string scenario = temp_file(text);
    Json::Value all(Json::arrayValue);
    for (int i = 0; i < lines; ++i) {
        Child sim;
        std::string pty;
        Clock::time_point serving;
        if (!start_powersim(scenario, sim, pty, serving, baud)) {
            u.ok = false;
            return u;
        }
        for (int a = 1; a <= per_line; ++a) {
            Json::Value unit;
            unit["port"] = pty;
            unit["address"] = a;
            unit["baud_rate"] = baud;
            unit["data_id"] = 1 + i * per_line + (a - 1);
            all.append(unit);
        }
        u.ptys.push_back(pty);
        u.sims.push_back(std::move(sim));
    }
    Json::StreamWriterBuilder w;
    static int count = 0;
    u.settings =
        scratch().file("units-" + std::to_string(++count) + ".json", Json::writeString(w, all));
    return u;
}

// Reads what devhost writes until `until`, handing each line to `on_line`
// (which returns false to stop reading), and an empty line at least every
// 100 ms.
void follow(Child& c, Clock::time_point until,
            const std::function<bool(const std::string&)>& on_line) {
    std::string pending;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) return;
        pollfd p{c.out, POLLIN, 0};
        if (::poll(&p, 1, int(std::min<long long>(left.count(), 100))) <= 0) {
            if (!on_line("")) return;
            continue;
        }
        char buf[65536];
        const ssize_t n = ::read(c.out, buf, sizeof buf);
        if (n <= 0) return;
        pending.append(buf, std::size_t(n));
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;
             pending.erase(0, nl + 1))
            if (!on_line(pending.substr(0, nl))) return;
    }
}

// One exchange of a steady round, as devhost's trace shows it: the command's
// characters and the length of its reply.
struct Exchange {
    std::string wire;
    std::size_t reply_chars = 0;
};

// What the floor poller counts, in memory it shares with the benchmark.
struct FloorCounts {
    std::atomic<long> replies{0}, one_read{0}, reads{0};
};

// The floor: a minimal poller of our own on the same traffic. Each line
// starts its round at the phase devhost's line had (no stagger of its own),
// every 2 s or back to back when the round takes longer. For each exchange
// it writes the command and sleeps until the command and the reply, as long
// as the reply to the same exchange was last time, can have crossed the line
// (10 bit times a character), and the two character times of quiet before
// the next command (devhost's carrier sense, on every line), and for as
// long again as replies have been seen to end after that (learnt as devhost
// learns it). It then reads the reply in one go and sends the next command
// at once.
// A reply not yet whole is slept for by what is left of it, its last two
// characters waited for on the port. Runs in a child until killed.
class FloorPoller {
public:
    FloorPoller(const std::vector<std::string>& ptys,
                const std::vector<std::vector<Exchange>>& script, const std::vector<double>& phase,
                unsigned baud, FloorCounts& counts)
        : script_(script),
          char_time_(kBitsPerChar / double(baud)),
          gap_(chars(2)),
          counts_(counts) {
        const auto now0 = Clock::now();
        lines_.resize(ptys.size());
        for (std::size_t i = 0; i < ptys.size(); ++i) {
            Line& l = lines_[i];
            l.fd = ::open(ptys[i].c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            termios t{};
            if (l.fd >= 0 && ::tcgetattr(l.fd, &t) == 0) {
                ::cfmakeraw(&t);
                ::cfsetspeed(&t, baud == 115200 ? B115200 : B9600);
                ::tcsetattr(l.fd, TCSANOW, &t);
            }
            for (const Exchange& x : script[i]) l.learnt.push_back(x.reply_chars);
            if (script[i].empty()) l.fd = -1;
            l.round_start = l.due = now0 + std::chrono::nanoseconds(int64_t(phase[i] * 1e9));
        }
    }

    [[noreturn]] void run() {
        std::vector<pollfd> fds;
        for (;;) {
            Clock::time_point soonest = Clock::time_point::max();
            fds.clear();
            for (const Line& l : lines_) {
                if (l.fd < 0) continue;
                if (l.watching) fds.push_back({l.fd, POLLIN, 0});
                soonest = std::min(soonest, l.watching ? l.give_up : l.due);
            }
            if (soonest == Clock::time_point::max()) ::_exit(0);
            const auto wait = std::max(std::chrono::nanoseconds(0), soonest - Clock::now());
            timespec ts{time_t(wait.count() / 1000000000), long(wait.count() % 1000000000)};
            ::ppoll(fds.data(), fds.size(), &ts, nullptr);
            const auto now = Clock::now();
            std::size_t k = 0;
            for (std::size_t i = 0; i < lines_.size(); ++i) {
                Line& l = lines_[i];
                if (l.fd < 0) continue;
                const bool readable = l.watching && fds[k++].revents != 0;
                if ((l.watching && (readable || now >= l.give_up)) || (!l.watching && l.due <= now))
                    serve(i, now);
            }
        }
    }

private:
    struct Line {
        int fd = -1;
        std::size_t next = 0;  // exchange index within the round
        bool reading = false, watching = false;
        int reads = 0;
        std::string got;
        std::vector<std::size_t> learnt;  // each exchange's reply length, last time
        std::chrono::nanoseconds margin{0};
        Clock::time_point due, whole, round_start, give_up;
    };

    std::chrono::nanoseconds chars(double n) const {
        return std::chrono::nanoseconds(int64_t(n * char_time_ * 1e9));
    }

    void send(Line& l, std::size_t i, Clock::time_point now) {
        const Exchange& x = script_[i][l.next];
        if (::write(l.fd, x.wire.data(), x.wire.size()) < 0) {
            l.due = now + std::chrono::seconds(1);
            return;
        }
        l.reading = true;
        l.reads = 0;
        l.whole = now + chars(double(x.wire.size() + l.learnt[l.next]));
        l.due = l.whole + l.margin + gap_;
        l.give_up = now + std::chrono::seconds(1);
    }

    // Reads what there is; true once the reply is whole (or given up).
    bool take(Line& l, Clock::time_point now) {
        char buf[4096];
        ++l.reads;
        counts_.reads.fetch_add(1, std::memory_order_relaxed);
        for (ssize_t n; (n = ::read(l.fd, buf, sizeof buf)) > 0;) {
            l.got.append(buf, std::size_t(n));
            if (std::size_t(n) < sizeof buf) break;
        }
        return l.got.find('\r') != std::string::npos || now >= l.give_up;
    }

    void serve(std::size_t i, Clock::time_point now) {
        Line& l = lines_[i];
        if (!l.reading) return send(l, i, now);
        if (!take(l, now)) {
            const std::size_t want = l.learnt[l.next];
            const std::size_t left = want > l.got.size() ? want - l.got.size() : 0;
            l.watching = left <= 2;
            l.due = now + chars(double(left));
            return;
        }
        counts_.replies.fetch_add(1, std::memory_order_relaxed);
        if (l.reads == 1) {
            counts_.one_read.fetch_add(1, std::memory_order_relaxed);
            l.margin -= l.margin / 128;
        } else {
            const auto late = now - l.whole - gap_;
            l.margin = std::max(
                l.margin,
                std::min({late + late / 4, 2 * l.margin + std::chrono::nanoseconds(100000)}));
        }
        const std::size_t cr = l.got.find('\r');
        if (cr != std::string::npos) l.learnt[l.next] = cr + 1;
        // A reply that ended after its time: the quiet before the next
        // command counts from now.
        const bool late = l.reads > 1;
        l.watching = l.reading = false;
        l.got.clear();
        if (++l.next == script_[i].size()) {
            l.next = 0;
            l.round_start = std::max(l.round_start + std::chrono::seconds(2), now);
            l.due = l.round_start;
            return;
        }
        if (late) {
            l.due = now + gap_;
            return;
        }
        send(l, i, now);
    }

    const std::vector<std::vector<Exchange>>& script_;
    double char_time_;
    std::chrono::nanoseconds gap_;
    FloorCounts& counts_;
    std::vector<Line> lines_;
};

// What one measured process did over the window.
struct Sample {
    double share = 0, wakeups = 0, reads = 0, writes = 0;
};

// Read and write calls of a process so far (its /proc io counts).
std::pair<long, long> calls(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    long r = 0, w = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("syscr:", 0) == 0) r = std::atol(line.c_str() + 6);
        if (line.rfind("syscw:", 0) == 0) w = std::atol(line.c_str() + 6);
    }
    return {r, w};
}

Sample sample_end(pid_t pid, double cpu0, long sw0, std::pair<long, long> io0, double wall) {
    const auto io = calls(pid);
    return Sample{(cpu_seconds(pid) - cpu0) / wall * 100, double(switches(pid) - sw0) / wall,
                  double(io.first - io0.first) / wall, double(io.second - io0.second) / wall};
}

// The numbers of devhost's "--db: ... write time median A ms, 99th
// percentile B ms, longest C ms" line (--trace), if it said one.
bool db_times(const std::string& err, double& p50, double& p99, double& max) {
    const auto at = err.find("write time median ");
    return at != std::string::npos &&
           std::sscanf(err.c_str() + at,
                       "write time median %lf ms, 99th percentile %lf ms, "
                       "longest %lf ms",
                       &p50, &p99, &max) == 3;
}

// A subject of the load figures: a devhost (a program) or a floor poller.
struct Subject {
    enum class Kind { Devhost, Floor };
    std::string name;
    Kind kind = Kind::Devhost;
    std::string program;
    bool db = false;
    // Per run: share of a core, wake-ups, reads and writes a second;
    // replies a second and the share of them read in one go (the floor's
    // only: its replies are counted one by one); the store's write times.
    std::vector<double> share, wakeups, reads, writes, replies, one_read, p50, p99, max;

    Subject(std::string name_, Kind kind_, std::string program_ = "", bool db_ = false)
        : name(std::move(name_)), kind(kind_), program(std::move(program_)), db(db_) {}
};

// What the floor replays: each line's steady round (every exchange of its
// units, in order, from the trace of a devhost on the floor's own
// powersims) and when the measured devhost's line has its round, in seconds
// within the 2 s period of its first line's.
struct Script {
    std::vector<std::vector<Exchange>> per_line;
    std::vector<std::size_t> per_unit;  // exchanges in each unit's round
    std::vector<double> phase;
};

// The unit an event line names, or -1.
int unit_of(const std::string& text) {
    const auto at = text.find("\"unit\":");
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 7);
}

// Follows a devhost until every unit has published its second round. From
// a traced one (`exchanges`), each unit's second round; otherwise, when each
// line's first unit published it.
void warm_up(Child& host, int lines, int per_line, std::vector<std::vector<Exchange>>* exchanges,
             std::vector<double>* published_at) {
    const int n = lines * per_line;
    std::vector<int> published(std::size_t(n), 0);
    if (exchanges != nullptr) exchanges->assign(std::size_t(n), {});
    if (published_at != nullptr) published_at->assign(std::size_t(lines), 0);
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    int steady = 0;
    follow(host, Clock::now() + std::chrono::seconds(60 + n / 2), [&](const std::string& text) {
        Json::Value e;
        if (text.empty() || !reader->parse(text.data(), text.data() + text.size(), &e, nullptr))
            return true;
        const int u = e["unit"].asInt();
        if (u < 0 || u >= n) return true;
        const std::string ev = e["event"].asString();
        const bool second = published[std::size_t(u)] == 1;
        if (exchanges != nullptr && second && ev == "command") {
            (*exchanges)[std::size_t(u)].push_back({e["wire"].asString(), 0});
        } else if (exchanges != nullptr && second && ev == "reply" &&
                   !(*exchanges)[std::size_t(u)].empty()) {
            (*exchanges)[std::size_t(u)].back().reply_chars = 18 + e["info"].asString().size();
        } else if (ev == "publish" && ++published[std::size_t(u)] == 2) {
            ++steady;
            if (published_at != nullptr && u % per_line == 0)
                (*published_at)[std::size_t(u / per_line)] =
                    seconds_since(host.started, Clock::now());
        }
        return steady < n;
    });
    if (steady < n)
        std::printf("  (warm-up: %d of %d units had a steady round in time)\n", steady, n);
}

// The script from the traced devhost's rounds and the measured one's times.
Script make_script(const std::vector<std::vector<Exchange>>& exchanges,
                   const std::vector<double>& published_at, int per_line) {
    Script script;
    const std::size_t lines = published_at.size();
    script.per_line.assign(lines, {});
    for (std::size_t u = 0; u < exchanges.size(); ++u) {
        script.per_unit.push_back(exchanges[u].size());
        for (const Exchange& x : exchanges[u])
            script.per_line[u / std::size_t(per_line)].push_back(x);
    }
    // Every line's round is the same: its publication keeps its start's phase.
    for (std::size_t i = 0; i < lines; ++i)
        script.phase.push_back(std::fmod(published_at[i] - published_at[0] + 20.0, 2.0));
    return script;
}

// Its last words on standard error (the store's write times) as a devhost
// stops, its output drained meanwhile so that it cannot block on it.
void last_words(Child& host, Subject& subject) {
    ::kill(host.pid, SIGTERM);
    std::string err;
    char buf[4096];
    const auto give_up = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < give_up) {
        pollfd p[2] = {{host.proc->err_fd(), POLLIN, 0}, {host.out, POLLIN, 0}};
        if (::poll(p, 2, 100) <= 0) continue;
        if (p[1].revents != 0 && ::read(host.out, buf, sizeof buf) <= 0) p[1].fd = -1;
        if (p[0].revents == 0) continue;
        const ssize_t k = ::read(host.proc->err_fd(), buf, sizeof buf);
        if (k <= 0) break;
        err.append(buf, std::size_t(k));
    }
    double p50 = 0, p99 = 0, max = 0;
    if (db_times(err, p50, p99, max)) {
        subject.p50.push_back(p50);
        subject.p99.push_back(p99);
        subject.max.push_back(max);
    }
}

// One run of the load figures: every subject on traffic of its own, at the
// same moment, over `window` seconds.
void load_run(std::vector<Subject>& subjects, int run, double window, int lines, int per_line,
              unsigned baud) {
    const std::size_t count = subjects.size();
    std::vector<Units> units;
    for (std::size_t s = 0; s < count; ++s) {
        units.push_back(start_units(lines, per_line, baud));
        if (!units.back().ok) {
            std::printf("load: powersim did not start\n");
            return;
        }
    }
    // The measured devhosts write what they write at a site (no trace);
    // the floor's script comes from a traced devhost on the floor's own
    // powersims, stopped before they start.
    std::vector<Child> hosts(count);
    const auto start = [&](const std::string& program, const Units& u, bool trace, bool db) {
        std::vector<std::string> args{program,
                                      "--format",
                                      "jsonl",
                                      "--settings",
                                      u.settings,
                                      "--plugin-log",
                                      scratch().path("plugin.log")};
        if (trace) args.push_back("--trace");
        if (db) {
            const std::string file = scratch().path("load-" + std::to_string(run) + ".db");
            std::remove(file.c_str());
            args.insert(args.end(), {"--db", file});
        }
        return spawn(args, db);
    };
    std::size_t floor_units = 0;
    for (std::size_t s = 0; s < count; ++s) {
        if (subjects[s].kind == Subject::Kind::Devhost)
            hosts[s] = start(subjects[s].program, units[s], false, subjects[s].db);
        else if (subjects[s].kind == Subject::Kind::Floor)
            floor_units = s;
    }
    Child scout = start(g_devhost, units[floor_units], true, false);
    // Warm-up: every unit of every devhost has had its first (long) round
    // and a steady one.
    std::vector<std::vector<Exchange>> exchanges;
    std::vector<double> published_at;
    warm_up(scout, lines, per_line, &exchanges, nullptr);
    for (std::size_t s = 0; s < count; ++s)
        if (subjects[s].kind == Subject::Kind::Devhost)
            warm_up(hosts[s], lines, per_line, nullptr, s == 0 ? &published_at : nullptr);
    stop(scout);
    const Script script = make_script(exchanges, published_at, per_line);
    for (std::size_t u = 0; u < script.per_unit.size(); ++u)
        if (script.per_unit[u] == 0)
            std::printf("  (unit %zu: no steady round in the warm-up)\n", u);
    // The floor's counts, in memory its child shares.
    void* shared_memory = ::mmap(nullptr, sizeof(FloorCounts) * count, PROT_READ | PROT_WRITE,
                                 MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared_memory == MAP_FAILED) return;
    auto* counts = new (shared_memory) FloorCounts[count];
    const auto t0 = Clock::now();
    std::vector<double> cpu0(count);
    std::vector<long> sw0(count);
    std::vector<std::pair<long, long>> io0(count);
    std::vector<pid_t> pids(count, -1);
    for (std::size_t s = 0; s < count; ++s) {
        if (subjects[s].kind == Subject::Kind::Devhost) {
            pids[s] = hosts[s].pid;
        } else {
            std::fflush(stdout);
            const pid_t pid = ::fork();
            if (pid == 0)
                FloorPoller(units[s].ptys, script.per_line, script.phase, baud, counts[s]).run();
            pids[s] = pid;
        }
        cpu0[s] = cpu_seconds(pids[s]);
        sw0[s] = switches(pids[s]);
        io0[s] = calls(pids[s]);
    }
    // Every devhost's output is read on (so that none blocks on its pipe);
    // its replies are its units' rounds published, each of the script's
    // exchanges for the unit.
    std::vector<long> replies(count, 0);
    const auto until = t0 + std::chrono::microseconds(int64_t(window * 1e6));
    while (Clock::now() < until) {
        for (std::size_t s = 0; s < count; ++s)
            if (subjects[s].kind == Subject::Kind::Devhost)
                follow(hosts[s], std::min(until, Clock::now() + std::chrono::milliseconds(50)),
                       [&](const std::string& text) {
                           const int u = unit_of(text);
                           if (u >= 0 && std::size_t(u) < script.per_unit.size() &&
                               text.find("\"event\":\"publish\"") != std::string::npos)
                               replies[s] += long(script.per_unit[std::size_t(u)]);
                           return true;
                       });
    }
    const double wall = seconds_since(t0, Clock::now());
    for (std::size_t s = 0; s < count; ++s) {
        const Sample x = sample_end(pids[s], cpu0[s], sw0[s], io0[s], wall);
        Subject& subject = subjects[s];
        subject.share.push_back(x.share);
        subject.wakeups.push_back(x.wakeups);
        subject.reads.push_back(x.reads);
        subject.writes.push_back(x.writes);
        if (subject.kind == Subject::Kind::Devhost) {
            subject.replies.push_back(double(replies[s]) / wall);
        } else {
            const double r = double(counts[s].replies.load());
            subject.replies.push_back(r / wall);
            if (r > 0) subject.one_read.push_back(double(counts[s].one_read.load()) / r);
        }
    }
    for (std::size_t s = 0; s < count; ++s) {
        if (subjects[s].kind != Subject::Kind::Devhost && pids[s] > 0) {
            ::kill(pids[s], SIGKILL);
            ::waitpid(pids[s], nullptr, 0);
        }
        if (subjects[s].db && hosts[s].proc) last_words(hosts[s], subjects[s]);
        stop(hosts[s]);
    }
    ::munmap(shared_memory, sizeof(FloorCounts) * count);
    for (Units& u : units)
        for (Child& sim : u.sims) stop(sim);
}

void print_load(const std::vector<Subject>& subjects, int n, bool db) {
    const Subject* floor = nullptr;
    for (const Subject& s : subjects)
        if (s.kind == Subject::Kind::Floor) floor = &s;
    const double floor_share = floor != nullptr ? median(floor->share) : 0;
    for (const Subject& s : subjects) {
        const double share = median(s.share);
        const double replies = median(s.replies);
        std::printf(
            "  %-13s CPU %6.3f %% of one core, %7.1f wake-ups/s, %7.1f reads/s "
            "(%.2f a reply), %6.1f writes/s",
            s.name.c_str(), share, median(s.wakeups), median(s.reads),
            replies > 0 ? median(s.reads) / replies : 0.0, median(s.writes));
        if (!s.one_read.empty())
            std::printf(", %.1f %% of replies in one read", median(s.one_read) * 100);
        if (&s != floor && floor_share > 0) std::printf(", %.2f x the floor", share / floor_share);
        if (s.name == "compared" && median(subjects[0].share) > 0)
            std::printf(", %.2f x this devhost", share / median(subjects[0].share));
        // Per round: each unit publishes a round every 2 s.
        if (s.kind == Subject::Kind::Devhost)
            std::printf(", %.0f us CPU a round", share / 100 * 2 / n * 1e6);
        std::printf("\n");
        if (!s.p99.empty())
            std::printf(
                "  %-13s a transaction's write time: median %.2f ms, 99th percentile "
                "%.2f ms, longest %.2f ms (medians over the runs)\n",
                "", median(s.p50), median(s.p99), median(s.max));
    }
    if (db && median(subjects[1].share) > 0)
        std::printf("  --db adds %.1f %% to devhost's CPU, measured at the same moment\n",
                    (median(subjects[0].share) / median(subjects[1].share) - 1) * 100);
    std::fflush(stdout);
}

// (4) devhost's CPU share of one core (all its threads) while it polls
// `lines` ptys of `per_line` units each, every pty its own powersim, over
// `window` seconds after every unit's second round; (5) its wake-ups and
// reads a reply. Beside it, at the same moment and on traffic of the same
// shape (its own powersims): the devhost of --compare, if named, and the
// floor poller, which replays the commands that devhost's trace shows for a
// steady round; every ratio is of figures from the same run. `db` gives the
// measured devhost --db (a fresh file each run), and the compared one is
// then the same program without it.
void bench_load(int runs, double window, int lines, int per_line, unsigned baud, bool db = false) {
    using Kind = Subject::Kind;
    std::vector<Subject> subjects;
    subjects.emplace_back(db ? "devhost --db" : "devhost", Kind::Devhost, g_devhost, db);
    if (db)
        subjects.emplace_back("devhost", Kind::Devhost, g_devhost);
    else if (!g_compare.empty())
        subjects.emplace_back("compared", Kind::Devhost, g_compare);
    subjects.emplace_back("floor", Kind::Floor);
    for (int run = 0; run < runs; ++run) load_run(subjects, run, window, lines, per_line, baud);
    const int n = lines * per_line;
    std::printf("%d unit%s", n, n == 1 ? "" : "s");
    if (per_line > 1) std::printf(" as %d lines of %d", lines, per_line);
    std::printf(" at %u baud (medians of %d run%s, %.0f s windows, side by side):\n", baud, runs,
                runs == 1 ? "" : "s", window);
    print_load(subjects, n, db);
}

// (7) devhost export of one unit's week: wall time and output size, the
// output read through a pipe and dropped.
void bench_export(int runs) {
#ifdef MIRVAK_BENCH_MAKE_WEEK_DB
    const std::string db = scratch().path("week.db");
    std::remove(db.c_str());
    Child gen = spawn({MIRVAK_BENCH_MAKE_WEEK_DB, db});
    char buf[1 << 16];
    while (::read(gen.out, buf, sizeof buf) > 0) {
    }
    int status = 0;
    ::waitpid(gen.pid, &status, 0);
    gen = Child();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::printf("export: make_week_db failed\n");
        return;
    }
    for (const char* format : {"jsonl", "csv"}) {
        std::vector<double> secs;
        long long bytes = 0, lines = 0;
        for (int run = 0; run < runs; ++run) {
            Child c =
                spawn({g_devhost, "export", "--db", db, "--format", format, "--only", "history"});
            bytes = lines = 0;
            for (ssize_t n; (n = ::read(c.out, buf, sizeof buf)) > 0;) {
                bytes += n;
                lines += std::count(buf, buf + n, '\n');
            }
            ::waitpid(c.pid, &status, 0);
            secs.push_back(seconds_since(c.started, Clock::now()));
            c = Child();
        }
        const double t = median(secs);
        std::printf(
            "export %-5s of a week: %lld lines, %.0f MB in %.2f s (%.0f records/s, "
            "%.0f MB/s; median of %d runs)\n",
            format, lines, double(bytes) / 1e6, t, double(lines) / t, double(bytes) / 1e6 / t,
            runs);
        std::fflush(stdout);
    }
    std::remove(db.c_str());
#else
    (void)runs;
    std::printf("export: built without make_week_db (no SQLite)\n");
#endif
}

// (8) N units, 4 modules each, at addresses 1..N on one line that one
// powersim serves at 9600 baud, paced: after every unit's first round, over
// `window` seconds, (a) the span in which every unit completes its k-th
// round, (b) each unit's publications a minute, (c) the line's utilisation:
// the line time of all frames (commands and replies, 10 bit times a
// character) over the wall time, and over the time in which some unit's
// round is under way (from its gate opening, seen as its round's first
// command being written, queued or not, to its publication).
void bench_shared(int runs, double window, const std::vector<int>& sizes) {
    const unsigned baud = 9600;
    const std::string scenario = temp_file("{\"rect\": {\"count\": 4}}");
    std::printf(
        "units on one line, powersim paced at %u baud, 4 modules each (medians of %d run%s, "
        "%.0f s windows after every unit's first round)\n",
        baud, runs, runs == 1 ? "" : "s", window);
    for (int n : sizes) {
        Json::Value all(Json::arrayValue);
        for (int i = 0; i < n; ++i) {
            Json::Value unit;
            unit["port"] = "bench-line";
            unit["address"] = 1 + i;
            unit["data_id"] = 1 + i;
            unit["baud_rate"] = baud;
            all.append(unit);
        }
        Json::StreamWriterBuilder w;
        const std::string settings =
            scratch().file("line-" + std::to_string(n) + ".json", Json::writeString(w, all));
        std::vector<double> sweep, lap, period, busy_wall, busy_gate, fairness, per_min_lo,
            per_min_hi;
        for (int run = 0; run < runs; ++run) {
            // The first round reads every unit's configuration: 20 s is ample
            // for eight of them.
            const double warm = 8 + 3.0 * n;
            char secs[32];
            std::snprintf(secs, sizeof secs, "%.0f", warm + window);
            const DevhostRun r = run_devhost(
                {"--simulate", scenario, "--settings", settings, "--trace", "--seconds", secs});
            // Warm-up ends when the last unit publishes its first round.
            double t0 = -1, t_end = 0;
            for (std::size_t i = 0; i < r.events.size(); ++i) {
                const Json::Value& e = r.events[i];
                t_end = std::max(t_end, r.arrived[i]);
                if (e["event"].asString() == "publish" && e["round"].asInt() == 1)
                    t0 = std::max(t0, r.arrived[i]);
            }
            if (t0 < 0 || t_end <= t0) {
                std::printf("  %d unit%s: not every unit published\n", n, n == 1 ? "" : "s");
                continue;
            }
            struct Round {
                double start, end;
            };
            std::vector<std::vector<Round>> rounds(static_cast<std::size_t>(n));
            std::vector<double> open(std::size_t(n), -1);
            std::vector<int> published(std::size_t(n), 0);
            double chars = 0;
            for (std::size_t i = 0; i < r.events.size(); ++i) {
                const Json::Value& e = r.events[i];
                const double at = r.arrived[i];
                const int u = e["unit"].asInt();
                if (at < t0 || u < 0 || u >= n) continue;
                const std::string ev = e["event"].asString();
                if (ev == "command") {
                    if (open[std::size_t(u)] < 0) open[std::size_t(u)] = at;
                    chars += double(e["wire"].asString().size());
                } else if (ev == "reply") {
                    // SOI, 12 header characters, INFO, 4 checksum characters, EOI.
                    chars += 18 + double(e["info"].asString().size());
                } else if (ev == "publish") {
                    if (open[std::size_t(u)] >= 0)
                        rounds[std::size_t(u)].push_back({open[std::size_t(u)], at});
                    open[std::size_t(u)] = -1;
                    ++published[std::size_t(u)];
                }
            }
            const double wall = t_end - t0;
            const double line = chars * kBitsPerChar / double(baud);
            // The union of the rounds under way (a round still open at the
            // end counts up to the end).
            std::vector<Round> spans;
            for (int u = 0; u < n; ++u) {
                spans.insert(spans.end(), rounds[std::size_t(u)].begin(),
                             rounds[std::size_t(u)].end());
                if (open[std::size_t(u)] >= 0) spans.push_back({open[std::size_t(u)], t_end});
            }
            std::sort(spans.begin(), spans.end(),
                      [](const Round& a, const Round& b) { return a.start < b.start; });
            double gate = 0, from = -1, to = -1;
            for (const Round& s : spans) {
                if (s.start > to) {
                    if (to > from) gate += to - from;
                    from = s.start;
                    to = s.end;
                } else {
                    to = std::max(to, s.end);
                }
            }
            if (to > from) gate += to - from;
            // The k-th complete round of every unit: from the first start to
            // the last publication.
            std::size_t k_max = rounds[0].size();
            for (const auto& v : rounds) k_max = std::min(k_max, v.size());
            for (std::size_t k = 0; k < k_max; ++k) {
                double a = 1e18, b = 0;
                for (const auto& v : rounds) {
                    a = std::min(a, v[k].start);
                    b = std::max(b, v[k].end);
                }
                sweep.push_back(b - a);
            }
            for (const auto& v : rounds)
                for (std::size_t k = 1; k < v.size(); ++k)
                    period.push_back(v[k].end - v[k - 1].end);
            // One steady round of every unit, back to back: the line time of
            // an average round, times the units.
            std::size_t complete = 0;
            for (const auto& v : rounds) complete += v.size();
            if (complete > 0) lap.push_back(line / double(complete) * n);
            const auto [lo, hi] = std::minmax_element(published.begin(), published.end());
            per_min_lo.push_back(*lo * 60.0 / wall);
            per_min_hi.push_back(*hi * 60.0 / wall);
            fairness.push_back(*hi > 0 ? double(*lo) / double(*hi) : 0);
            busy_wall.push_back(line / wall * 100);
            busy_gate.push_back(gate > 0 ? line / gate * 100 : 0);
        }
        if (busy_wall.empty()) continue;
        std::printf(
            "  %d unit%s: a round of every unit back to back %.2f s of line; the k-th "
            "rounds of all units within %.2f s; a unit publishes every %.2f s, "
            "%.1f to %.1f a minute (lowest/highest %.2f, goal >= 0.90); line busy %.1f %% of "
            "the wall time, %.1f %% while a round is under way (goal >= 90 %%)\n",
            n, n == 1 ? " " : "s", median(lap), median(sweep), median(period), median(per_min_lo),
            median(per_min_hi), median(fairness), median(busy_wall), median(busy_gate));
        std::fflush(stdout);
    }
}

constexpr const char* kUsage =
    "usage: devhost_bench [--rounds N] [--runs K] [--line-rounds N] [--window S]\n"
    "                     [--load-runs K] [--units N,N,...] [--shared-window S]\n"
    "                     [--shared-runs K] [--devhost PATH] [--powersim PATH]\n"
    "                     [--compare PATH] [--bauds B,B,...]\n"
    "                     [--only steady|alarm|cpu|load|lines|idle|db|export|shared]\n"
    "  --units      the unit counts of the load figures (default 1,16,64,256)\n"
    "  --bauds      the line speeds of the load and lines figures (default 9600,115200)\n"
    "  --compare    another devhost (an older build) measured beside this one, at the\n"
    "               same moment, in the steady, load and lines figures\n"
    "  --help       this text\n";

std::vector<int> parse_sizes(const std::string& text) {
    std::vector<int> out;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ',');)
        if (std::atoi(item.c_str()) > 0) out.push_back(std::atoi(item.c_str()));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 100, runs = 5, load_runs = 3, line_rounds = 10;
    double window = 120, shared_window = 60;
    int shared_runs = 1;
    std::vector<int> sizes{1, 16, 64, 256};
    std::vector<int> bauds{9600, 115200};
    std::string only;
    for (int i = 1; i < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "devhost_bench: %s needs a value\n%s", a.c_str(), kUsage);
            return 2;
        }
        if (a == "--rounds")
            rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--runs")
            runs = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--line-rounds")
            line_rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--only")
            only = argv[i + 1];
        else if (a == "--devhost")
            g_devhost = argv[i + 1];
        else if (a == "--powersim")
            g_powersim = argv[i + 1];
        else if (a == "--compare")
            g_compare = argv[i + 1];

        else if (a == "--units")
            sizes = parse_sizes(argv[i + 1]);
        else if (a == "--bauds")
            bauds = parse_sizes(argv[i + 1]);
        else if (a == "--window")
            window = std::max(1.0, std::atof(argv[i + 1]));
        else if (a == "--shared-window")
            shared_window = std::max(1.0, std::atof(argv[i + 1]));
        else if (a == "--shared-runs")
            shared_runs = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--load-runs")
            load_runs = std::max(1, std::atoi(argv[i + 1]));
        else {
            std::fprintf(stderr, "devhost_bench: unknown option %s\n%s", a.c_str(), kUsage);
            return 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    if (only.empty() || only == "steady") bench_steady(line_rounds);
    if (only.empty() || only == "alarm") bench_alarm(runs);
    if (only.empty() || only == "cpu") bench_cpu(rounds);
    if (only.empty() || only == "load")
        for (const int baud : bauds)
            for (int n : sizes) bench_load(load_runs, window, n, 1, unsigned(baud));
    if (only.empty() || only == "lines")
        for (const int baud : bauds) bench_load(load_runs, window, 8, 8, unsigned(baud));
    if (only == "idle") bench_load(load_runs, window, 1, 1, 9600);
    if (only.empty() || only == "db")
        for (int n : {16, 64}) bench_load(load_runs, window, n, 1, 9600, true);
    if (only.empty() || only == "export") bench_export(runs);
    if (only.empty() || only == "shared") bench_shared(shared_runs, shared_window, {1, 4, 8});
    return 0;
}
