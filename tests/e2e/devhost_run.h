// Runs the devhost command as a child process and collects its jsonl
// stream, standard error and exit status. Every stdout line must parse as a
// JSON object with an "event"; a line that does not is kept in `bad_lines`.
#pragma once

#include <json/json.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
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

// The record bytes of a publish event, from its "record" hex.
std::vector<unsigned char> record_bytes(const Json::Value& publish);

}  // namespace e2e
