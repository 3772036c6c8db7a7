// SPDX-License-Identifier: Apache-2.0
// The frame layer's waits on a paced line: a device's port over a
// pseudo-terminal, the unit's side written a character at a time at 9600
// baud, the port read as devhost's loop reads it. For each kind of exchange
// it prints the median reads a reply took and how long after its last
// character it was handed on, and for a run of steady replies the share
// read in one go. Not a test: `build/bench/line_bench [runs]`.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "devhost/framework/host_side.h"
#include "host/PMBusProtocol.h"
#include "protocol/yd1363.h"
#include "sys/tty.h"

namespace {

using Clock = std::chrono::steady_clock;
const auto kCharTime = std::chrono::microseconds(1042);

class Device : public PMBusProtocol {
public:
    int process_payload() override {
        ++replies;
        return 0;
    }
    int replies = 0;
};

struct Sample {
    int reads = 0;
    double late_ms = 0;  // handed on after the unit wrote its last character
};

// One exchange: the command, then the reply once the command has crossed.
bool exchange(Device& dev, int master, const std::string& r, Sample& out) {
    const int before = dev.replies;
    if (!dev.write_pmbus_cmd(0x40, 0x42)) return false;
    const auto sent = Clock::now();
    unsigned char buf[256];
    pollfd cmd{master, POLLIN, 0};
    if (::poll(&cmd, 1, 5000) <= 0 || ::read(master, buf, sizeof buf) <= 0) return false;
    Clock::time_point last{};
    std::thread unit([&] {
        for (std::size_t i = 0; i < r.size(); ++i) {
            std::this_thread::sleep_until(sent + kCharTime * long(18 + i + 1));
            if (::write(master, &r[i], 1) != 1) return;
        }
        last = Clock::now();
    });
    const auto give_up = Clock::now() + std::chrono::seconds(20);
    while (dev.replies == before && Clock::now() < give_up) {
        const auto quiet = hostside::quiet_until(dev);
        if (quiet != Clock::time_point::min()) {
            std::this_thread::sleep_until(quiet);
            if (!hostside::quiet_over(dev, Clock::now())) continue;
        } else {
            pollfd p{hostside::port_fd(dev), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
        }
        ++out.reads;
        if (hostside::read_available(dev) < 0) break;
    }
    const auto done = Clock::now();
    unit.join();
    out.late_ms = std::chrono::duration<double, std::milli>(done - last).count();
    return dev.replies == before + 1;
}

template <typename T>
T median(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? T() : v[v.size() / 2];
}

// Steady replies: the same exchange `count` times on one port, as a unit
// polled round after round answers; the reads each reply took once its
// length and lateness are learnt (the first few exchanges left out).
bool steady(const std::string& r, int count) {
    sys::Pty pty;
    std::string error;
    if (!pty.open(error)) {
        std::fprintf(stderr, "line_bench: %s\n", error.c_str());
        return false;
    }
    Device dev;
    Json::Value settings;
    settings["port"] = pty.path();
    settings["response_timeout_ms"] = 600000;
    if (!dev.Init(std::weak_ptr<HLXController>(), 1, settings) || !dev.OpenPort()) return false;
    constexpr int kLearning = 20;
    std::vector<int> reads;
    std::vector<double> late;
    for (int i = 0; i < kLearning + count; ++i) {
        Sample s;
        if (!exchange(dev, pty.master(), r, s)) {
            std::fprintf(stderr, "line_bench: a reply was not delivered\n");
            return false;
        }
        if (i < kLearning) continue;
        reads.push_back(s.reads);
        late.push_back(s.late_ms);
    }
    const auto one = std::count(reads.begin(), reads.end(), 1);
    std::printf("%-52s %8d %12.2f  (%.1f %% in one read, %d replies)\n",
                "steady replies, 98 characters", median(reads), median(late),
                100.0 * double(one) / double(reads.size()), count);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    const std::string lng =
        yd::encode(0x20, 0x01, 0x40, 0x00, std::vector<uint8_t>(150, 0x5A).data(), 150);
    const std::string mid =
        yd::encode(0x20, 0x01, 0x40, 0x00, std::vector<uint8_t>(40, 0x5A).data(), 40);
    const std::string shrt = yd::encode(0x20, 0x01, 0x40, 0x00, nullptr, 0);
    struct Kind {
        const char* name;
        std::vector<std::string> replies;  // the last one is measured
    } kinds[] = {
        {"first reply, 318 characters (no length known)", {lng}},
        {"same command again, 98 characters (length learnt)", {mid, mid}},
        {"shorter reply than the last (18 after 98)", {mid, shrt}},
    };
    std::printf("%-52s %8s %12s\n", "exchange", "reads", "late (ms)");
    for (const Kind& k : kinds) {
        std::vector<int> reads;
        std::vector<double> late;
        for (int i = 0; i < runs; ++i) {
            sys::Pty pty;
            std::string error;
            if (!pty.open(error)) {
                std::fprintf(stderr, "line_bench: %s\n", error.c_str());
                return 1;
            }
            Device dev;
            Json::Value settings;
            settings["port"] = pty.path();
            settings["response_timeout_ms"] = 600000;
            if (!dev.Init(std::weak_ptr<HLXController>(), 1, settings) || !dev.OpenPort()) return 1;
            Sample s;
            for (const std::string& r : k.replies) {
                s = Sample();
                if (!exchange(dev, pty.master(), r, s)) {
                    std::fprintf(stderr, "line_bench: a reply was not delivered\n");
                    return 1;
                }
            }
            reads.push_back(s.reads);
            late.push_back(s.late_ms);
        }
        std::printf("%-52s %8d %12.2f\n", k.name, median(reads), median(late));
    }
    return steady(mid, runs * 25) ? 0 : 1;
}
