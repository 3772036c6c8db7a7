// SPDX-License-Identifier: Apache-2.0
// Benchmark of `devhost report` on one unit's week at 2 s rounds (302,400
// history rows), written through the schema with an AC failure and a DC
// sag: the time to write the report (median of five runs, each in a child
// process so that its peak memory is its own), the file's size, and the
// time to generate the database. Goals: <= 2 s and <= 2 MB.
//
//   build/bench/report_bench [--keep DIR]   (DIR keeps the databases and reports)
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "devhost/report/report.h"
#include "report/site_db.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

struct Run {
    double seconds = 0;
    long max_rss_kib = 0;
    int status = -1;
};

Run report_once(const std::string& db, const std::string& out) {
    std::fflush(stdout);  // the child must not write the parent's lines again
    const auto t = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::string a0 = "report", a1 = "--db", a3 = "--output";
        std::string a2 = db, a4 = out;
        char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
        std::fclose(stderr);  // its one line per run is noise here
        std::_Exit(int(devhost::report_command(5, argv)));
    }
    int st = 0;
    struct rusage ru {};
    ::wait4(pid, &st, 0, &ru);
    Run r;
    r.seconds = seconds_since(t);
    r.max_rss_kib = ru.ru_maxrss;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// Prints the median of five reports of `db` written to `out`; false when
// one failed.
bool measure(const char* name, const std::string& db, const std::string& out) {
    std::vector<Run> runs;
    for (int i = 0; i < 5; ++i) runs.push_back(report_once(db, out));
    std::sort(runs.begin(), runs.end(),
              [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
    struct stat st {};
    ::stat(out.c_str(), &st);
    const Run& median = runs[2];
    if (*name) std::printf("%s\n", name);
    std::printf("  report: median %.3f s (min %.3f, max %.3f), %.0f KiB, peak RSS %ld KiB%s\n",
                median.seconds, runs.front().seconds, runs.back().seconds, st.st_size / 1024.0,
                median.max_rss_kib, median.status == 0 ? "" : "  FAILED");
    return median.status == 0;
}

// The store's generator beside this program, or empty.
std::string make_week_db() {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return {};
    std::string path(self, std::size_t(n));
    path = path.substr(0, path.rfind('/') + 1) + "make_week_db";
    return ::access(path.c_str(), X_OK) == 0 ? path : std::string();
}

}  // namespace

int main(int argc, char** argv) {
    std::string keep;
    if (argc == 3 && std::strcmp(argv[1], "--keep") == 0) keep = argv[2];
    std::string dir = keep;
    if (dir.empty()) {
        std::string tmpl = "/tmp/report-bench.XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) return 1;
        dir = tmpl;
    } else {
        std::filesystem::create_directories(dir);
    }
    ::setenv("TZ", "CST-8", 1);

    struct Case {
        const char* name;
        int modules, batteries, branches;
    };
    const Case cases[] = {
        {"typical unit (4 modules, 2 battery groups, 3 branches)", 4, 2, 3},
        {"full unit (40 modules, 2 battery groups, 20 branches)", 40, 2, 20},
    };
    int status = 0;
    for (const Case& c : cases) {
        const std::string db = dir + "/week-" + std::to_string(c.modules) + ".db";
        const std::string out = dir + "/week-" + std::to_string(c.modules) + ".html";
        std::filesystem::remove(db);
        report_test::SiteScript script;
        script.rounds = 7L * 86400 / 2;
        script.modules = c.modules;
        script.batteries = c.batteries;
        script.branches = c.branches;
        auto t = Clock::now();
        report_test::SiteDb(db).add_run(script);
        const double made = seconds_since(t);
        struct stat st {};
        ::stat(db.c_str(), &st);
        const double db_mib = st.st_size / 1048576.0;

        std::printf("%s: %ld rounds, database %.1f MiB made in %.2f s\n", c.name, script.rounds,
                    db_mib, made);
        if (!measure("", db, out)) status = 1;
    }
    if (const std::string maker = make_week_db(); !maker.empty()) {
        const std::string db = dir + "/store-week.db", out = dir + "/store-week.html";
        std::filesystem::remove(db);
        std::fflush(stdout);
        const std::string cmd = "'" + maker + "' '" + db + "' >/dev/null";
        if (std::system(cmd.c_str()) != 0 ||
            !measure("the store's make_week_db (one unit, a week)", db, out))
            status = 1;
    }
    if (keep.empty()) std::filesystem::remove_all(dir);
    return status;
}
