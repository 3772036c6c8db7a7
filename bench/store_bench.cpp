// SPDX-License-Identifier: Apache-2.0
// Benchmarks of the site store (not tests: read the figures it prints).
//
//   - one round's writes, as devhost makes them (unit row, history, cache,
//     alarms, errors; one transaction), at 1 and 16 units: time per round
//     and bytes written per round;
//   - file growth per unit per day at the 2 s round pace, extrapolated from
//     the rounds written;
//   - generating one unit's week of history (what make_week_db does);
//   - on that week: opening it (the restart reads) and rounds that prune
//     a full batch of expired history each.
//
// Everything is written in a scratch folder under TMPDIR (or /tmp), removed
// at the end. `store_bench [ROUNDS]` (default 10000).
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/site_model.h"
#include "devhost/store/sqlite_db.h"
#include "devhost/store/store.h"

namespace {

using Clock = std::chrono::steady_clock;

double us_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// CPU time of the calling thread, in microseconds.
double thread_cpu_us() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

// Bytes this process has passed to write() so far.
long long written_bytes() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == "wchar:") return value;
    return -1;
}

long long file_size(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (long long)st.st_size : 0;
}

struct Stats {
    double median, p99, max;
    long over_1ms;
};

Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    Stats s{};
    s.median = v[v.size() / 2];
    s.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
    s.max = v.back();
    s.over_1ms = long(std::count_if(v.begin(), v.end(), [](double x) { return x > 1000; }));
    return s;
}

// Rounds as devhost writes them: one transaction each, every unit's row,
// history and cache, its alarms and errors.
void rounds_bench(const std::string& dir, int units, uint64_t rounds, int pause_ms = 0) {
    const std::string path = dir + "/rounds" + std::to_string(units) + ".db";
    auto st = store::Store::open(path);
    std::vector<site::AlarmTracker> trackers(static_cast<std::size_t>(units));
    const store::UnitInfo info{"mirvak_419", std::string("/dev/ttyS1"), 1};
    st->begin_round(site::kDefaultStart);
    for (int u = 1; u <= units; ++u) st->set_thresholds(u, site::demo_thresholds());
    st->commit_round();
    const long long size0 = file_size(path) + file_size(path + "-wal");
    std::vector<double> times, cpu;
    times.reserve(rounds);
    cpu.reserve(rounds);
    std::vector<site::Round> made(static_cast<std::size_t>(units));
    const long long w0 = written_bytes();
    for (uint64_t n = 0; n < rounds; ++n) {
        // Records are made before the clock starts: the device's work.
        for (int u = 1; u <= units; ++u)
            made[std::size_t(u - 1)] = site::make_round(uint32_t(u), n, site::kDefaultStart);
        const double t = site::kDefaultStart + double(n) * site::kRoundSeconds;
        const auto t0 = Clock::now();
        const double c0 = thread_cpu_us();
        st->begin_round(t);
        for (int u = 1; u <= units; ++u) {
            const site::Round& r = made[std::size_t(u - 1)];
            const auto* bytes = reinterpret_cast<const unsigned char*>(&r.record);
            st->unit_seen(u, info, t);
            if (r.frame_error) st->add_error(u, t, "timeout");
            st->add_history(u, t, int64_t(n + 1), store::Source::Poll, bytes, sizeof r.record);
            trackers[std::size_t(u - 1)].evaluate(
                r.record, [&](const store::AlarmStart& a) { st->alarm_started(u, a, t); },
                [&](const std::string& key, const std::string& text) {
                    st->alarm_ended(u, key, text, t);
                });
            st->set_cache(u, t, bytes, sizeof r.record);
        }
        if (!st->commit_round().stored) {
            std::fprintf(stderr, "store_bench: a round was not stored\n");
            std::exit(1);
        }
        times.push_back(us_since(t0));
        cpu.push_back(thread_cpu_us() - c0);
        if (pause_ms > 0) ::usleep(useconds_t(pause_ms) * 1000);
    }
    const long long bytes = written_bytes() - w0;
    st.reset();  // the last close checkpoints the log into the file
    const long long grown = file_size(path) - size0;
    const Stats s = stats(times);
    const Stats c = stats(cpu);
    std::printf(
        "rounds, %2d unit(s), %llu rounds%s: median %.0f us, p99 %.0f us, max %.0f us, "
        "%ld over 1 ms; %.1f KiB written per round\n",
        units, (unsigned long long)rounds,
        pause_ms > 0 ? (", " + std::to_string(pause_ms) + " ms apart").c_str() : " back to back",
        s.median, s.p99, s.max, s.over_1ms, double(bytes) / double(rounds) / 1024);
    std::printf("  CPU (writer thread): median %.0f us, p99 %.0f us, max %.0f us\n", c.median,
                c.p99, c.max);
    std::printf(
        "  file growth: %.0f bytes per unit per round, %.1f MB per unit per day "
        "(2 s rounds)\n",
        double(grown) / double(rounds) / units,
        double(grown) / double(rounds) / units * site::kRoundsPerDay / 1e6);
}

void week_bench(const std::string& dir) {
    const std::string path = dir + "/week.db";
    const uint64_t rounds = uint64_t(7 * site::kRoundsPerDay);
    store::Options keep;
    keep.retention_days = 8;
    auto t0 = Clock::now();
    site::Generated g;
    {
        auto st = store::Store::open(path, keep);
        g = site::generate(*st, 1, rounds, site::kDefaultStart, 1000);
    }
    const double gen_s = us_since(t0) / 1e6;
    std::printf(
        "week: %llu rounds of one unit generated in %.2f s (%.1f MB, %llu alarms, "
        "%llu errors)\n",
        (unsigned long long)g.rounds, gen_s, double(file_size(path)) / 1e6,
        (unsigned long long)g.alarms, (unsigned long long)g.errors);

    // A restart on it: open, then the two continuity reads.
    t0 = Clock::now();
    {
        auto st = store::Store::open(path, keep);
        const double open_us = us_since(t0);
        t0 = Clock::now();
        const auto cached = st->cached_record(1);
        const auto open = st->open_alarms(1);
        std::printf("week: open %.0f us, cache (%s) and open alarms (%zu) read in %.0f us\n",
                    open_us, cached ? "found" : "none", open.size(), us_since(t0));
    }

    // Retention of one day on it: the rounds that prune six days, one batch
    // each, and an ordinary round afterwards.
    store::Options day;
    day.retention_days = 1;
    auto st = store::Store::open(path, day);
    const double now = site::kDefaultStart + double(rounds) * site::kRoundSeconds;
    std::vector<double> times;
    for (int i = 0; i < 20; ++i) {
        t0 = Clock::now();
        st->begin_round(now + 2 * i);
        st->commit_round();
        times.push_back(us_since(t0));
    }
    const Stats s = stats(times);
    std::printf("prune: rounds deleting %d expired rows each: median %.0f us, max %.0f us\n",
                day.prune_batch, s.median, s.max);
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t rounds = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/store-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("store_bench: mkdtemp");
        return 1;
    }
    const std::string dir = pattern;
    std::printf("store_bench in %s\n", dir.c_str());
    try {
        for (int units : {1, 16}) rounds_bench(dir, units, rounds);
        // Rounds come 2 s apart: with a pause the log's checkpoints (every
        // ~30 rounds at 16 units) finish between rounds, as they do in a run.
        rounds_bench(dir, 16, 1500, 10);
        week_bench(dir);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "store_bench: %s\n", e.what());
    }
    ::nftw(
        dir.c_str(),
        [](const char* p, const struct stat*, int, struct FTW*) { return std::remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
    return 0;
}
