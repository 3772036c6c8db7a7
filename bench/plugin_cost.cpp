// SPDX-License-Identifier: Apache-2.0
// What the plug-in costs per steady round. Drives the built mirvak_419.so
// through plugin_driver.h (alarm mode 2, every rule on, DATAFLAGs clear, so a
// steady round is three exchanges), calling the gate at a fixed rate in real
// time, and marks the steady part of the run, from the end of the second
// round to the end of the last:
//  - for callgrind (client requests, no-ops otherwise): the counters are
//    zeroed at its start, and each cycle is dumped in two parts, "gate" (the
//    gate's calls, the one that starts the round included) and "round" (the
//    replies of the round), so that bench/plugin_cost.sh reads the
//    instructions of whole cycles;
//  - with --allocs, the counting allocator of alloc_hook.h is on during it,
//    and the allocations charged to the plug-in are printed by site.
// Figures go to standard error as "key value" lines; the plug-in's own lines
// stay on standard output.
//
//   plugin_cost_bench --plugin SO [--modules N] [--rounds K] [--gate-rate R] [--allocs]
//   plugin_cost_bench --write-capture FILE [--modules N] [--rounds K]
//
// The second form writes a capture for devhost --replay: the first round's
// eight replies, then K steady rounds of three.
#include <cxxabi.h>
#include <dlfcn.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/alloc_hook.h"
#include "bench/plugin_driver.h"
#include "protocol/yd1363.h"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(name) \
    do {                              \
    } while (0)
#endif

namespace {

struct Options {
    const char* plugin = nullptr;
    const char* capture = nullptr;
    int modules = 4;
    int rounds = 5;
    double gate_rate = 50;
    bool allocs = false;
};

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--allocs") {
            o.allocs = true;
            continue;
        }
        if (v == nullptr) return false;
        ++i;
        if (a == "--plugin")
            o.plugin = v;
        else if (a == "--write-capture")
            o.capture = v;
        else if (a == "--modules")
            o.modules = std::atoi(v);
        else if (a == "--rounds")
            o.rounds = std::atoi(v);
        else if (a == "--gate-rate")
            o.gate_rate = std::atof(v);
        else
            return false;
    }
    return (o.plugin != nullptr) != (o.capture != nullptr) && o.modules >= 0 && o.modules <= 40 &&
           o.rounds > 0 && o.gate_rate > 0;
}

int write_capture(const Options& o) {
    std::FILE* f = std::fopen(o.capture, "w");
    if (f == nullptr) {
        std::perror(o.capture);
        return 1;
    }
    std::fprintf(f, "# %d modules: a first round of eight exchanges, %d steady rounds\n", o.modules,
                 o.rounds);
    auto frame = [&](unsigned char cid1, unsigned char cid2) {
        const plugin_driver::Bytes info = plugin_driver::reply_to(cid1, cid2, o.modules);
        std::fprintf(f, "%s\n",
                     yd::encode(0x20, 0x01, cid1, 0x00, info.data(), info.size()).c_str());
    };
    const unsigned char first[][2] = {{0x40, 0x42}, {0x40, 0x43}, {0x40, 0x44}, {0x41, 0x42},
                                      {0x41, 0x43}, {0x41, 0x44}, {0x42, 0x42}, {0x42, 0x44}};
    for (const auto& c : first) frame(c[0], c[1]);
    for (int r = 0; r < o.rounds; ++r) {
        frame(0x40, 0x42);
        frame(0x41, 0x42);
        frame(0x42, 0x42);
    }
    return std::fclose(f) == 0 ? 0 : 1;
}

void add_ns(timespec& t, long ns) {
    t.tv_nsec += ns;
    while (t.tv_nsec >= 1000000000L) {
        t.tv_nsec -= 1000000000L;
        ++t.tv_sec;
    }
}

std::string function_name(const void* address) {
    Dl_info info;
    if (address == nullptr || dladdr(address, &info) == 0 || info.dli_sname == nullptr)
        return "(unnamed)";
    int status = 0;
    char* d = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    std::string name = status == 0 && d != nullptr ? d : info.dli_sname;
    std::free(d);
    return name;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: %s --plugin SO [--modules N] [--rounds K] [--gate-rate R] "
                     "[--allocs]\n       %s --write-capture FILE [--modules N] [--rounds K]\n",
                     argv[0], argv[0]);
        return 2;
    }
    if (o.capture != nullptr) return write_capture(o);

    plugin_driver::Driver driver;
    std::string error;
    if (!driver.start(o.plugin, o.modules, plugin_driver::mode2_settings(), error)) {
        std::fprintf(stderr, "plugin_cost_bench: %s\n", error.c_str());
        return 1;
    }
    alloc_hook::set_plugin(::dlsym(driver.handle(), "get_providers"));

    const long step_ns = long(1e9 / o.gate_rate);
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    constexpr int kWarmRounds = 2;  // the first round reads every table
    long gate_calls = 0;
    bool steady = false;
    while (driver.rounds() < kWarmRounds + o.rounds) {
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        add_ns(next, step_ns);
        if (steady) ++gate_calls;
        if (!driver.refresh()) continue;
        // Each cycle in two dumps: the gate's calls (the one that started
        // this round included), then the round's replies.
        if (steady) CALLGRIND_DUMP_STATS_AT("gate");
        driver.answer_round();
        if (steady) CALLGRIND_DUMP_STATS_AT("round");
        if (!steady && driver.rounds() == kWarmRounds) {
            steady = true;
            CALLGRIND_ZERO_STATS;
            alloc_hook::clear();
            alloc_hook::enable(o.allocs);
        }
    }
    alloc_hook::enable(false);

    const double k = o.rounds;
    std::fprintf(stderr, "modules %d\ngate_rate %g\nrounds %d\ngate_calls_per_round %.1f\n",
                 o.modules, o.gate_rate, o.rounds, double(gate_calls) / k);
    std::fprintf(stderr, "alarm_reports_per_round %d\n", driver.alarm_reports());
    if (o.allocs) {
        const alloc_hook::Tally p = alloc_hook::tally(alloc_hook::kPlugin);
        const alloc_hook::Tally h = alloc_hook::tally(alloc_hook::kHost);
        const alloc_hook::Tally u = alloc_hook::tally(alloc_hook::kUnknown);
        std::fprintf(stderr, "plugin_allocs_per_round %.1f\nplugin_bytes_per_round %.1f\n",
                     double(p.count) / k, double(p.bytes) / k);
        std::fprintf(stderr, "host_allocs_per_round %.1f\nunattributed_allocs_per_round %.1f\n",
                     double(h.count) / k, double(u.count) / k);
        alloc_hook::Site sites[64];
        const int n = alloc_hook::plugin_sites(sites, 64);
        for (int i = 0; i < n; ++i)
            std::fprintf(stderr, "site %.1f %.1f %s\n", double(sites[i].tally.count) / k,
                         double(sites[i].tally.bytes) / k,
                         function_name(sites[i].function).c_str());
    }
    return 0;
}
