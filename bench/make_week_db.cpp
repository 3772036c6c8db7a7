// SPDX-License-Identifier: Apache-2.0
// Writes a database of generated history for the export and report
// benchmarks: by default one unit's week at the 2 s round pace (302,400
// rounds), with an AC failure that sags the DC bus, a later DC sag, a
// restart from the cache and a few frame errors.
//
//   make_week_db FILE [--days N] [--units N] [--start UNIX_SECONDS]
//
// FILE must not exist: the tool never writes over a file.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/site_model.h"
#include "devhost/store/store.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: make_week_db FILE [--days N] [--units N] [--start UNIX_SECONDS]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argv[1][0] == '-') return usage();
    const std::string path = argv[1];
    double days = 7;
    long units = 1;
    double start = site::kDefaultStart;
    for (int i = 2; i < argc; ++i) {
        const std::string opt = argv[i];
        if (i + 1 >= argc) return usage();
        char* end = nullptr;
        const double v = std::strtod(argv[++i], &end);
        if (*end != '\0') return usage();
        if (opt == "--days" && v > 0)
            days = v;
        else if (opt == "--units" && v >= 1 && v <= 1000)
            units = long(v);
        else if (opt == "--start")
            start = v;
        else
            return usage();
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        std::fprintf(stderr, "make_week_db: %s exists; give a new file\n", path.c_str());
        return 1;
    }
    try {
        store::Options options;
        options.retention_days = days + 1;  // keep everything it writes
        const auto t0 = std::chrono::steady_clock::now();
        auto db = store::Store::open(path, options);
        const uint64_t rounds = uint64_t(days * site::kRoundsPerDay);
        const site::Generated g = site::generate(*db, int(units), rounds, start, 1000);
        db.reset();
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ::stat(path.c_str(), &st);
        std::printf(
            "%s: %ld unit(s), %llu rounds each, %llu alarms, %llu errors, %.1f MB, "
            "%.1f s\n",
            path.c_str(), units, (unsigned long long)g.rounds, (unsigned long long)g.alarms,
            (unsigned long long)g.errors, double(st.st_size) / 1e6, secs);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_week_db: %s\n", e.what());
        return 1;
    }
    return 0;
}
