// Timing of devhost against powersim paced at 9600 baud, 8N1, on a
// pseudo-terminal: (1) a steady round's wall time against the line time of
// its frames; (2) the time from a scripted AC failure to its alarm report;
// (3) devhost's CPU time for 100 rounds. Each figure is a median.
//
//   devhost_bench [--rounds N] [--runs K] [--only steady|alarm|cpu]
#include <fcntl.h>
#include <json/json.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kBaud = 9600;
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

std::string temp_file(const std::string& content) {
    char name[] = "/tmp/devhost-bench-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) return "";
    if (::write(fd, content.data(), content.size()) != ssize_t(content.size())) {
        ::close(fd);
        return "";
    }
    ::close(fd);
    return name;
}

// A child whose standard output we read.
struct Child {
    pid_t pid = -1;
    int out = -1;
    Clock::time_point started;
};

Child spawn(const std::vector<std::string>& args) {
    Child c;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return c;
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (std::string& a : copy) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    c.started = Clock::now();
    c.pid = ::fork();
    if (c.pid == 0) {
        ::dup2(p[1], STDOUT_FILENO);
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, STDERR_FILENO);  // diagnostics are not measured
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(p[1]);
    c.out = p[0];
    return c;
}

// powersim paced at 9600 baud: returns its pty path, and when its scenario
// clock started (it starts serving right after naming the pty).
bool start_powersim(const std::string& scenario, Child& sim, std::string& pty,
                    Clock::time_point& serving) {
    sim = spawn({MIRVAK_BENCH_POWERSIM, "--pty", "--pace", "--baud", "9600", "--scenario", scenario});
    std::string line;
    char ch;
    while (::read(sim.out, &ch, 1) == 1 && ch != '\n') line.push_back(ch);
    serving = Clock::now();
    pty = line;
    return !pty.empty();
}

void stop(Child& c) {
    if (c.pid > 0) {
        ::kill(c.pid, SIGTERM);
        int status = 0;
        ::waitpid(c.pid, &status, 0);
    }
    if (c.out >= 0) ::close(c.out);
    c = Child();
}

struct DevhostRun {
    std::vector<Json::Value> events;
    double cpu = 0;  // user + system seconds of devhost itself
    Clock::time_point started;
};

DevhostRun run_devhost(const std::vector<std::string>& args) {
    std::vector<std::string> all{MIRVAK_BENCH_DEVHOST, "--format", "jsonl"};
    all.insert(all.end(), args.begin(), args.end());
    Child c = spawn(all);
    DevhostRun r;
    r.started = c.started;
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(c.out, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, std::size_t(n));
    }
    ::close(c.out);
    int status = 0;
    rusage ru{};
    ::wait4(c.pid, &status, 0, &ru);
    r.cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        Json::Value v;
        if (reader->parse(line.data(), line.data() + line.size(), &v, nullptr)) r.events.push_back(v);
    }
    return r;
}

// (1) Rounds after the first: from the round's first command to its
// publication, against 10 bit times a character of every frame.
void bench_steady(int rounds) {
    const std::string scenario = temp_file("{}");
    Child sim;
    std::string pty;
    Clock::time_point serving;
    if (!start_powersim(scenario, sim, pty, serving)) {
        std::printf("steady round: powersim did not start\n");
        return;
    }
    const DevhostRun r =
        run_devhost({"--port", pty, "--rounds", std::to_string(rounds + 1), "--trace"});
    stop(sim);
    ::unlink(scenario.c_str());

    std::vector<double> wall, line, ratio, reply_ratio;
    double start = -1, chars = 0, reply_chars = 0;
    int round = 0;
    for (const Json::Value& e : r.events) {
        const std::string ev = e["event"].asString();
        if (ev == "command") {
            if (start < 0) start = e["t"].asDouble();
            chars += double(e["wire"].asString().size());
        } else if (ev == "reply") {
            // SOI, 12 header characters, INFO, 4 checksum characters, EOI.
            const double n = 18 + double(e["info"].asString().size());
            chars += n;
            reply_chars += n;
        } else if (ev == "publish") {
            if (++round > 1 && start >= 0) {
                const double w = e["t"].asDouble() - start;
                const double l = chars * kBitsPerChar / kBaud;
                wall.push_back(w);
                line.push_back(l);
                ratio.push_back(w / l);
                reply_ratio.push_back(w / (reply_chars * kBitsPerChar / kBaud));
            }
            start = -1;
            chars = reply_chars = 0;
        }
    }
    std::printf("steady round (%zu rounds): wall %.0f ms, line time of its frames %.0f ms, "
                "ratio %.2f (%.2f against the replies alone, which are paced)\n",
                wall.size(), median(wall) * 1000, median(line) * 1000, median(ratio),
                median(reply_ratio));
}

// (2) The AC inputs fail `at` seconds into the scenario; the power-cut alarm
// report (its start) comes with the next round that reads them.
void bench_alarm(int runs) {
    const double at = 4.0;
    char text[512];
    std::snprintf(text, sizeof text,
                  R"({"duration": %.1f, "events": [{"at": %.1f, "set": {"ac.inputs.*.a": 0,
                  "ac.inputs.*.b": 0, "ac.inputs.*.c": 0, "ac.inputs.*.f": 0}}]})",
                  at + 6, at);
    const std::string scenario = temp_file(text);
    std::vector<double> latency;
    for (int i = 0; i < runs; ++i) {
        Child sim;
        std::string pty;
        Clock::time_point serving;
        if (!start_powersim(scenario, sim, pty, serving)) break;
        const DevhostRun r = run_devhost({"--port", pty});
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
    ::unlink(scenario.c_str());
    std::printf("AC failure to power-cut alarm report: %.2f s (median of %zu runs; rounds start "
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
    ::unlink(scenario.c_str());
    std::printf("devhost CPU time for %d rounds: %.3f s user+system (%.1f ms a round; wall %.0f s)\n",
                rounds, r.cpu, r.cpu * 1000 / rounds, wall);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 100, runs = 5;
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--only") only = argv[i + 1];
    }
    ::signal(SIGPIPE, SIG_IGN);
    if (only.empty() || only == "steady") bench_steady(10);
    if (only.empty() || only == "alarm") bench_alarm(runs);
    if (only.empty() || only == "cpu") bench_cpu(rounds);
    return 0;
}
