#include "e2e/devhost_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

namespace e2e {

std::vector<Json::Value> Result::of(const std::string& event, int unit) const {
    std::vector<Json::Value> out;
    for (const Json::Value& e : events)
        if (e["event"].asString() == event && (unit < 0 || e["unit"].asInt() == unit))
            out.push_back(e);
    return out;
}

std::string devhost_cmd() { return MIRVAK_E2E_DEVHOST; }
std::string powersim_cmd() { return MIRVAK_E2E_POWERSIM; }
std::string data_file(const std::string& name) { return std::string(MIRVAK_E2E_DATA) + "/" + name; }
bool have_powersim() { return ::access(MIRVAK_E2E_POWERSIM, X_OK) == 0; }

namespace {

void parse_lines(Result& r) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        Json::Value v;
        std::string errs;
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
    Result r;
    const std::string marker = "{\"event\":\"" + stop_at + "\"";
    bool stopped = stop_at.empty();
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return r;
    const std::string cmd = devhost_cmd();
    std::vector<std::string> all{cmd};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(err_pipe[1], STDERR_FILENO);
        ::execv(cmd.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open_count = 2;
    while (open_count > 0) {
        if (std::chrono::steady_clock::now() > limit) {
            r.timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        if (::poll(fds, 2, 200) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[8192];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, std::size_t(n));
                if (i == 0 && !stopped && r.out.find(marker) != std::string::npos) {
                    ::kill(pid, SIGTERM);
                    stopped = true;
                }
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (pollfd& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    parse_lines(r);
    return r;
}

ScratchDir::ScratchDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/devhost-e2e-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) != nullptr) dir_ = buf.data();
}

ScratchDir::~ScratchDir() {
    if (dir_.empty()) return;
    if (DIR* d = ::opendir(dir_.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") ::unlink((dir_ + "/" + name).c_str());
        }
        ::closedir(d);
    }
    ::rmdir(dir_.c_str());
}

std::string ScratchDir::file(const std::string& name, const std::string& content) const {
    const std::string p = path(name);
    std::ofstream(p, std::ios::binary) << content;
    return p;
}

std::vector<unsigned char> record_bytes(const Json::Value& publish) {
    const std::string hex = publish["record"].asString();
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace e2e
