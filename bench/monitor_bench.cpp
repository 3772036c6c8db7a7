// SPDX-License-Identifier: Apache-2.0
// `devhost monitor` on a saturated line: a ptybus at 9600 and 115200 baud
// carries back-to-back exchanges (a command, then its unit's reply of 60
// INFO bytes, with no gap) that this program writes at one end, while the
// monitor listens at the other. Over a window it reads the monitor's CPU
// time (/proc/PID/stat) and its voluntary context switches (its wake-ups,
// /proc/PID/status), and prints the share of one core, the wake-ups a
// second and the exchanges it reported, each the median of the runs.
// --help prints the options.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/yd1363.h"
#include "sys/child.h"

namespace {

std::string g_devhost = MIRVAK_BENCH_DEVHOST;
std::string g_ptybus = MIRVAK_BENCH_PTYBUS;

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// CPU seconds (user + system) and voluntary switches of `pid` so far.
bool sample(pid_t pid, double& cpu, long& switches) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    // After the command's closing parenthesis: fields 3 on; utime is 14, stime 15.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    cpu = double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    switches = -1;
    for (std::string line; std::getline(status, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            switches = std::atol(line.c_str() + std::strlen("voluntary_ctxt_switches:"));
    return switches >= 0;
}

// Lines of a child's standard output until `want` starts one, or a minute.
bool wait_line(int fd, const std::string& want, std::vector<std::string>* lines) {
    std::string buffer;
    for (;;) {
        const auto nl = buffer.find('\n');
        if (nl != std::string::npos) {
            const std::string line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            if (line.rfind(want, 0) == 0 || line.find(want) != std::string::npos) return true;
            if (lines != nullptr) lines->push_back(line);
            continue;
        }
        pollfd p{fd, POLLIN, 0};
        char buf[512];
        if (::poll(&p, 1, 60000) <= 0) return false;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        buffer.append(buf, std::size_t(n));
    }
}

struct Figures {
    double core_percent = 0;
    double wakeups_per_s = 0;
    double exchanges_per_s = 0;
};

bool one_run(long baud, double window, Figures& f) {
    std::string error;
    sys::Child bus;
    if (!bus.start({g_ptybus, "--ends", "2", "--baud", std::to_string(baud)}, error)) {
        std::fprintf(stderr, "ptybus: %s\n", error.c_str());
        return false;
    }
    std::vector<std::string> ends;
    if (!wait_line(bus.out_fd(), "ready", &ends) || ends.size() != 2) return false;
    sys::Child monitor;
    if (!monitor.start({g_devhost, "monitor", "--port", ends[1], "--baud", std::to_string(baud),
                        "--stats", "0"},
                       error)) {
        std::fprintf(stderr, "devhost: %s\n", error.c_str());
        return false;
    }
    if (!wait_line(monitor.out_fd(), "\"listening\"", nullptr)) return false;
    std::atomic<long> exchanges{0};
    std::atomic<bool> stop{false};
    // The monitor's events are read as a consumer would; exchanges counted.
    std::thread reader([&] {
        char buf[8192];
        const std::string key = "\"exchange\"";
        std::string tail;
        for (;;) {
            pollfd p{monitor.out_fd(), POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) {
                if (stop) break;
                continue;
            }
            const ssize_t n = ::read(monitor.out_fd(), buf, sizeof buf);
            if (n <= 0) break;
            std::string text = tail + std::string(buf, std::size_t(n));
            for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 1))
                ++exchanges;
            tail = text.size() > key.size() ? text.substr(text.size() - key.size() + 1) : text;
        }
    });
    // The master and its unit at once: exchange after exchange, no gap.
    const int fd = ::open(ends[0].c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    std::thread writer([&] {
        std::vector<uint8_t> info(60);
        for (std::size_t i = 0; i < info.size(); ++i) info[i] = uint8_t(i * 7);
        const std::string pair = yd::encode(0x20, 2, 0x42, 0x41, nullptr, 0) +
                                 yd::encode(0x20, 2, 0x42, 0x00, info.data(), info.size());
        while (!stop && fd >= 0)
            if (::write(fd, pair.data(), pair.size()) <= 0) break;
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double cpu0 = 0, cpu1 = 0;
    long sw0 = 0, sw1 = 0;
    const long ex0 = exchanges;
    const bool ok0 = sample(monitor.pid(), cpu0, sw0);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(window));
    const bool ok1 = sample(monitor.pid(), cpu1, sw1);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long ex1 = exchanges;
    stop = true;
    monitor.stop();
    bus.stop();  // the writer's pending write fails with the bus gone
    writer.join();
    reader.join();
    if (fd >= 0) ::close(fd);
    if (!ok0 || !ok1) return false;
    f.core_percent = 100 * (cpu1 - cpu0) / took;
    f.wakeups_per_s = double(sw1 - sw0) / took;
    f.exchanges_per_s = double(ex1 - ex0) / took;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 3;
    double window = 10;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--devhost" && i + 1 < argc)
            g_devhost = argv[++i];
        else if (a == "--ptybus" && i + 1 < argc)
            g_ptybus = argv[++i];
        else if (a == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--window" && i + 1 < argc)
            window = std::max(1.0, std::atof(argv[++i]));
        else {
            std::printf(
                "usage: monitor_bench [--devhost PATH] [--ptybus PATH] [--runs N] "
                "[--window S]\n"
                "devhost monitor on a saturated ptybus at 9600 and 115200 baud: its share\n"
                "of one core, wake-ups a second and exchanges reported, medians of N runs\n"
                "(default 3) over windows of S seconds (default 10).\n");
            return a == "--help" ? 0 : 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    std::printf("%-8s %10s %12s %12s\n", "baud", "core %", "wake-ups/s", "exchanges/s");
    for (const long baud : {9600L, 115200L}) {
        std::vector<double> core, wakes, heard;
        for (int r = 0; r < runs; ++r) {
            Figures f;
            if (!one_run(baud, window, f)) {
                std::fprintf(stderr, "run %d at %ld baud failed\n", r + 1, baud);
                return 1;
            }
            core.push_back(f.core_percent);
            wakes.push_back(f.wakeups_per_s);
            heard.push_back(f.exchanges_per_s);
        }
        std::printf("%-8ld %10.2f %12.0f %12.1f\n", baud, median(core), median(wakes),
                    median(heard));
    }
    return 0;
}
