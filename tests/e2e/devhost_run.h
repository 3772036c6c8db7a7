// SPDX-License-Identifier: Apache-2.0
// Runs the devhost command as a child process and collects its jsonl
// stream, standard error and exit status. Every stdout line must parse as a
// JSON object with an "event"; a line that does not is kept in `bad_lines`.
#pragma once

#include <json/json.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sys/temp.h"

namespace e2e {

struct Result {
    int status = -1;  // exit status, or 128 + signal
    bool timed_out = false;
    std::string out;  // standard output as written
    std::string err;  // standard error
    std::vector<Json::Value> events;
    std::vector<std::string> bad_lines;
    std::chrono::steady_clock::time_point ended;  // when devhost had exited

    std::vector<Json::Value> of(const std::string& event, int unit = -1) const;
};

// Paths of the built programs (wrappers under an emulator).
std::string devhost_cmd();
std::string powersim_cmd();
std::string data_file(const std::string& name);
bool have_powersim();

// A line of devhost's standard error without the UTC time it starts with off
// a terminal ("2027-01-03T22:43:38Z "); as it is when it has none.
std::string without_time(const std::string& line);

// Runs devhost with `args`; `limit_s` is only a safety net against a hang
// (the child is then killed by its pid and the run marked timed out).
Result devhost(const std::vector<std::string>& args, int limit_s = 240);
// The same, sending SIGTERM to devhost (by its pid) once a line with the
// event `stop_at` has appeared on its standard output.
Result devhost_until(const std::vector<std::string>& args, const std::string& stop_at,
                     int limit_s = 240);

// A run the test takes part in: `on_output` is called with devhost's pid
// and its standard output so far, each time more has come.
struct Watch {
    std::vector<std::string> env;  // NAME=VALUE for devhost's environment
    std::function<void(pid_t pid, const std::string& out)> on_output;
    int limit_s = 240;
};
Result devhost_watched(const std::vector<std::string>& args, const Watch& watch);

// The processes whose parent is `pid` now.
std::vector<pid_t> children_of(pid_t pid);

// A published record's fields as one line of JSON, its time aside.
std::string record_text(const Json::Value& publish);
// True once `pid` has ended (gone, or a zombie waiting for its reaper),
// waiting for it up to `patience_s`.
bool ends_within(pid_t pid, int patience_s);

// A scratch folder for one test, removed with its files afterwards.
class ScratchDir {
public:
    ScratchDir();
    std::string file(const std::string& name, const std::string& content) const {
        return dir_.file(name, content);
    }
    std::string path(const std::string& name) const { return dir_.path(name); }
    const std::string& path() const { return dir_.path(); }
    // The names in the folder.
    std::vector<std::string> names() const;

private:
    sys::TempDir dir_;
};

// A file's bytes ("" when it cannot be read).
std::string read_all(const std::string& path);
// The names in a folder, "." and ".." too.
std::set<std::string> names_in(const std::string& dir);

// A scratch folder whose regular files, FIFOs, device nodes and links are
// remembered, so that a run can be shown to have changed none (each is still
// what it was, with the same content or target) and added none.
class Inputs {
public:
    std::string file(const std::string& name, const std::string& content);
    // A file of `size` bytes that takes no room (its bound is judged by size).
    std::string sparse(const std::string& name, off_t size);
    std::string subdir(const std::string& name);
    std::string fifo(const std::string& name);
    std::string link(const std::string& name, const std::string& target);
    std::string hard_link(const std::string& name, const std::string& existing);
    // A device node (S_IFCHR or S_IFBLK) of `dev`, made here; "" when mknod is
    // refused (not root, or a container without the right).
    std::string node(const std::string& name, mode_t type, dev_t dev);
    std::string path(const std::string& name) const { return dir_.path(name); }
    std::string root() const { return dir_.path(""); }
    // A file a case writes on purpose: no longer checked.
    void forget(const std::string& path) { kept_.erase(path); }

    // Every kept path as it was, and the folder's names those of `before`
    // (names in `ignored` may come and go).
    void expect_untouched(const std::set<std::string>& before,
                          const std::set<std::string>& ignored = {}) const;
    ~Inputs();

private:
    struct Kept {
        mode_t type = 0;      // S_IFREG, S_IFIFO, S_IFLNK, ...
        std::string content;  // of a file; the target of a link
        dev_t rdev = 0;       // of a node
    };
    void keep(const std::string& path, mode_t type, const std::string& content = "");
    ScratchDir dir_;
    std::map<std::string, Kept> kept_;
    std::vector<std::string> dirs_;
};

// The record bytes of a publish event, from its "record" hex.
std::vector<unsigned char> record_bytes(const Json::Value& publish);

}  // namespace e2e
