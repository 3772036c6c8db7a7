// SPDX-License-Identifier: Apache-2.0
#include "e2e/devhost_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "sys/child.h"

namespace e2e {

// Runs a command-line program as a child process and turns what it prints into data that tests can
// query. The launch helpers all end in devhost_watched, which drains both output pipes until they
// close or the time limit passes, reaps the child and only then parses standard output into events
// and bad lines. Other helpers read /proc to follow processes by pid. Inputs notes each file it is
// asked to remember as it makes it; a test takes names_in(root()) before the run and hands that
// set to expect_untouched afterwards.
std::vector<Json::Value> Result::of(const std::string& event, int unit) const {
    std::vector<Json::Value> out;
    // Stream order is kept. A negative unit matches every unit, and an event without a "unit"
    // reads as 0, so asking for unit 0 finds it too.
    for (const Json::Value& e : events)
        if (e["event"].asString() == event && (unit < 0 || e["unit"].asInt() == unit))
            out.push_back(e);
    return out;
}

std::string devhost_cmd() { return MIRVAK_E2E_DEVHOST; }
// MIRVAK_E2E_POWERSIM in the environment names another powersim build.
std::string powersim_cmd() {
    // A variable that is set but empty counts as unset.
    const char* other = std::getenv("MIRVAK_E2E_POWERSIM");
    return other != nullptr && *other != '\0' ? other : MIRVAK_E2E_POWERSIM;
}
std::string data_file(const std::string& name) { return std::string(MIRVAK_E2E_DATA) + "/" + name; }
// access does not search PATH, so the command has to be a path to the program.
bool have_powersim() { return ::access(powersim_cmd().c_str(), X_OK) == 0; }

namespace {

void parse_lines(Result& r) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        Json::Value v;
        std::string errs;
        // The order of the tests matters: only an object may be indexed by a key, so isObject
        // comes before the lookup of "event". An empty line fails to parse and lands in bad_lines.
        if (reader->parse(line.data(), line.data() + line.size(), &v, &errs) && v.isObject() &&
            v["event"].isString())
            r.events.push_back(v);
        else
            r.bad_lines.push_back(line);
    }
}

}  // namespace

Result devhost(const std::vector<std::string>& args, int limit_s) {
    return devhost_until(args, "", limit_s);
}

Result devhost_until(const std::vector<std::string>& args, const std::string& stop_at,
                     int limit_s) {
    Watch w;
    w.limit_s = limit_s;
    if (!stop_at.empty()) {
        // This is a plain text match, so "event" must be the first key, written without blanks.
        // For "publish" the marker is {"event":"publish" and its closing quote keeps a longer
        // event name from matching.
        const std::string marker = "{\"event\":\"" + stop_at + "\"";
        // The callback gets the whole output each time, so the marker is found again on every
        // later call; this flag limits it to one SIGTERM. It is shared so that copies of the
        // std::function see the same value.
        auto stopped = std::make_shared<bool>(false);
        w.on_output = [marker, stopped](pid_t pid, const std::string& out) {
            if (!*stopped && out.find(marker) != std::string::npos) {
                ::kill(pid, SIGTERM);
                *stopped = true;
            }
        };
    }
    return devhost_watched(args, w);
}

Result devhost_watched(const std::vector<std::string>& args, const Watch& watch) {
    Result r;
    std::vector<std::string> all{devhost_cmd()};
    all.insert(all.end(), args.begin(), args.end());
    sys::ChildOptions options;
    options.capture_stderr = true;
    options.own_group = false;
    options.env = watch.env;
    sys::Child child;
    std::string error;
    // When the start fails, status stays -1 and err holds the reason instead of the child's own
    // output.
    if (!child.start(all, error, options)) {
        r.err = error;
        return r;
    }
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(watch.limit_s);
    // Index 0 is standard output and 1 standard error, here and in sinks; the loop relies on both
    // arrays having the same order.
    pollfd fds[2] = {{child.out_fd(), POLLIN, 0}, {child.err_fd(), POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open_count = 2;
    // End of file comes only when every holder of a pipe's write end has closed it, so a
    // grandchild that inherited one keeps this loop going after the child exits.
    while (open_count > 0) {
        if (std::chrono::steady_clock::now() > limit) {
            r.timed_out = true;
            ::kill(child.pid(), SIGKILL);
            break;
        }
        // The 200 ms wait bounds how late the time limit is noticed when the child is silent.
        if (::poll(fds, 2, 200) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[8192];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, std::size_t(n));
                // This runs between reads on the same thread, so a slow callback delays the
                // draining of both pipes.
                if (i == 0 && watch.on_output) watch.on_output(child.pid(), r.out);
            } else if (n == 0 || errno != EINTR) {
                // poll skips negative descriptors, so a finished stream is no longer reported
                // while the other goes on.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    while (!child.reap()) ::usleep(1000);
    r.ended = std::chrono::steady_clock::now();
    r.status = child.exit_code();
    // Parsing waits for the complete output, since a single read may end in the middle of a line.
    parse_lines(r);
    return r;
}

// A record as published, its time bytes aside.
std::string record_text(const Json::Value& publish) {
    // This is a copy, so the caller's event keeps its time.
    Json::Value fields = publish["fields"];
    fields.removeMember("time");
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    return Json::writeString(w, fields);
}

std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return out;
    while (dirent* e = ::readdir(d)) {
        // Names that are not numbers, such as "self", become 0 and are skipped.
        const pid_t p = pid_t(std::atol(e->d_name));
        if (p <= 0) continue;
        std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // pid (comm) state ppid ...: the name may hold blanks and parentheses.
        const auto close = text.rfind(')');
        // For "42 (a) b) S 7 1" the scan starts after the last parenthesis and yields state S and
        // parent 7. A process that vanished meanwhile gives empty text and is passed over.
        char state = 0;
        long ppid = 0;
        if (close != std::string::npos &&
            std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == pid)
            out.push_back(p);
    }
    ::closedir(d);
    return out;
}

bool ends_within(pid_t pid, int patience_s) {
    // Fifty checks 20 ms apart make a second, so a patience of 2 means 100 checks; with 0 the
    // process is not looked at and the result is false.
    for (int i = 0; i < patience_s * 50; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        // No parenthesis means the stat file could not be read, taken as the process being gone.
        if (close == std::string::npos || text.compare(close + 1, 3, " Z ") == 0) return true;
        ::usleep(20000);
    }
    return false;
}

ScratchDir::ScratchDir() {
    std::string error;
    dir_.create("devhost-e2e", error);
}

std::vector<std::string> ScratchDir::names() const {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir_.path().c_str());
    if (d == nullptr) return {"(cannot list " + dir_.path() + ")"};
    // readdir returns null both at the end and on an error; only errno tells them apart. A failure
    // becomes an entry in the list, so it cannot pass for an empty folder.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") out.push_back(name);
    }
    if (errno != 0) out.push_back("(cannot list " + dir_.path() + ")");
    ::closedir(d);
    return out;
}

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) out.insert(e->d_name);
        ::closedir(d);
    }
    return out;
}

void Inputs::keep(const std::string& path, mode_t type, const std::string& content) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    // lstat describes a link itself, not its target. Keeping a path again replaces its earlier
    // record.
    kept_[path] = Kept{type, content, st.st_rdev};
}

std::string Inputs::file(const std::string& name, const std::string& content) {
    const std::string p = dir_.file(name, content);
    keep(p, S_IFREG, content);
    return p;
}

// Not passed to keep, so expect_untouched checks this file by name only and never reads its bytes.
std::string Inputs::sparse(const std::string& name, off_t size) {
    const std::string p = dir_.path(name);
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return p;
}

std::string Inputs::subdir(const std::string& name) {
    const std::string p = dir_.path(name);
    EXPECT_EQ(::mkdir(p.c_str(), 0700), 0);
    dirs_.push_back(p);
    return p;
}

std::string Inputs::fifo(const std::string& name) {
    const std::string p = dir_.path(name);
    EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
    keep(p, S_IFIFO);
    return p;
}

std::string Inputs::link(const std::string& name, const std::string& target) {
    const std::string p = dir_.path(name);
    EXPECT_EQ(::symlink(target.c_str(), p.c_str()), 0);
    keep(p, S_IFLNK, target);
    return p;
}

std::string Inputs::hard_link(const std::string& name, const std::string& existing) {
    const std::string p = dir_.path(name);
    EXPECT_EQ(::link(existing.c_str(), p.c_str()), 0);
    keep(p, S_IFREG, read_all(existing));
    return p;
}

std::string Inputs::node(const std::string& name, mode_t type, dev_t dev) {
    const std::string p = dir_.path(name);
    // On refusal nothing is kept, and the caller can skip the case on the empty string.
    if (::mknod(p.c_str(), type | 0600, dev) != 0) return std::string();
    keep(p, type);
    return p;
}

void Inputs::expect_untouched(const std::set<std::string>& before,
                              const std::set<std::string>& ignored) const {
    for (const auto& [path, k] : kept_) {
        struct stat st {};
        // A fatal assertion returns from this function, so a missing path ends the comparison
        // there; the other checks let it go on.
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path << " is gone";
        EXPECT_EQ(st.st_mode & S_IFMT, k.type) << path << " is no longer what it was";
        // Only regular files are read back; opening a FIFO for reading would block without a
        // writer.
        if (k.type == S_IFREG) {
            EXPECT_EQ(read_all(path), k.content) << path;
        } else if (k.type == S_IFCHR || k.type == S_IFBLK) {
            EXPECT_EQ(st.st_rdev, k.rdev) << path;
        }
        if (k.type == S_IFLNK) {
            char buf[4096];
            // readlink adds no terminator and returns -1 on failure, which the clamp to 0 turns
            // into an empty target.
            const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
            EXPECT_EQ(std::string(buf, std::size_t(std::max<ssize_t>(n, 0))), k.content) << path;
        }
    }
    const auto without = [&](std::set<std::string> names) {
        for (const std::string& n : ignored) names.erase(n);
        return names;
    };
    // Equality catches added and missing names alike, but only at the top level of the folder.
    EXPECT_EQ(without(names_in(root())), without(before));
}

// The body runs before dir_ is destroyed, so empty subfolders are gone by then; rmdir leaves a
// folder that still has entries.
Inputs::~Inputs() {
    for (const std::string& d : dirs_) ::rmdir(d.c_str());
}

std::vector<unsigned char> record_bytes(const Json::Value& publish) {
    const std::string hex = publish["record"].asString();
    std::vector<unsigned char> out;
    // "0AFF" gives 10 and 255. Writing i + 1 < size handles empty text without wrapping below
    // zero, and drops an odd last digit.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string without_time(const std::string& line) {
    // YYYY-MM-DDTHH:MM:SSZ and a blank: 21 characters.
    const std::string shape = "dddd-dd-ddTdd:dd:ddZ ";
    // A line of exactly 21 characters can still match and then yields an empty string. Only digits
    // and separators are compared, not whether the date exists.
    if (line.size() < shape.size()) return line;
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? !std::isdigit((unsigned char)line[i]) : line[i] != shape[i])
            return line;
    return line.substr(shape.size());
}

}  // namespace e2e
