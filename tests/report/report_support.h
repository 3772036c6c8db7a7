// SPDX-License-Identifier: Apache-2.0
// Running `devhost report` in the test process, in a scratch folder of its
// own, with standard error captured and local time pinned.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "devhost/report/report.h"

namespace report_test {

// A scratch folder, removed with everything in it at the end.
class Scratch {
public:
    Scratch() {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/report-test.XXXXXX";
        if (::mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
        EXPECT_FALSE(dir_.empty()) << "no scratch folder";
    }
    ~Scratch() {
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline int count(const std::string& s, const std::string& what) {
    int n = 0;
    for (std::size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
}

struct ReportRun {
    int status = -1;
    std::string err;
};

// `devhost report ARGS...` with standard error captured into `scratch`.
inline ReportRun run_report(const Scratch& scratch, std::vector<std::string> args) {
    args.insert(args.begin(), "report");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string err_path = scratch.path("stderr.txt");
    const int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int saved = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);
    ReportRun r;
    r.status = int(devhost::report_command(int(args.size()), argv.data()));
    ::dup2(saved, 2);
    ::close(saved);
    r.err = read_file(err_path);
    return r;
}

// Local time of the tests: no daylight saving, no zoneinfo file needed.
inline void pin_local_time() {
    ::setenv("TZ", "CST-8", 1);
    ::tzset();
}

}  // namespace report_test
