#include "devhost/cli_sources.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace cli {

namespace {

void write_all(int fd, const char* data, std::size_t count) {
    while (count > 0) {
        const ssize_t n = ::write(fd, data, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, 100);
                continue;
            }
            return;
        }
        data += n;
        count -= std::size_t(n);
    }
}

}  // namespace

bool Simulator::start(const std::string& binary, const std::string& scenario_file,
                      std::string& error) {
    if (::access(binary.c_str(), X_OK) != 0) {
        error = "cannot run the simulator " + binary + ": " + std::strerror(errno);
        return false;
    }
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        return false;
    }
    if (pid == 0) {
        // Its own process group: a Ctrl-C at the terminal reaches devhost,
        // which then stops the simulator itself.
        ::setpgid(0, 0);
        ::dup2(pipefd[1], STDOUT_FILENO);
        const char* argv[] = {binary.c_str(), "--pty", "--scenario", scenario_file.c_str(),
                              nullptr};
        ::execv(binary.c_str(), const_cast<char* const*>(argv));
        std::fprintf(stderr, "devhost: cannot run %s: %s\n", binary.c_str(), std::strerror(errno));
        ::_exit(127);
    }
    ::close(pipefd[1]);
    pid_ = pid;
    out_fd_ = pipefd[0];

    // The first line names the pty. Generous: the simulator may run under an
    // emulator or the sanitizers.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pending_.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            error = "the simulator " + binary + " named no pty within 20 s";
            stop();
            return false;
        }
        pollfd p{out_fd_, POLLIN, 0};
        if (::poll(&p, 1, int(left)) < 0 && errno != EINTR) break;
        char buf[256];
        const ssize_t n = ::read(out_fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = "the simulator " + binary + " ended before it named its pty";
            stop();
            return false;
        }
        pending_.append(buf, std::size_t(n));
    }
    const auto nl = pending_.find('\n');
    pty_ = pending_.substr(0, nl);
    while (!pty_.empty() && (pty_.back() == '\r' || pty_.back() == ' ')) pty_.pop_back();
    pending_.erase(0, nl + 1);
    if (!pending_.empty()) std::fwrite(pending_.data(), 1, pending_.size(), stderr);
    pending_.clear();
    ::fcntl(out_fd_, F_SETFL, ::fcntl(out_fd_, F_GETFL) | O_NONBLOCK);
    return true;
}

void Simulator::forward_output() {
    if (out_fd_ < 0) return;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(out_fd_, buf, sizeof buf);
        if (n > 0) {
            std::fwrite(buf, 1, std::size_t(n), stderr);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) {
            ::close(out_fd_);
            out_fd_ = -1;
        }
        return;
    }
}

bool Simulator::exited() {
    if (pid_ < 0) return true;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
        pid_ = -1;
        return true;
    }
    return false;
}

void Simulator::stop() {
    if (pid_ > 0 && !exited()) {
        ::kill(pid_, SIGTERM);
        // Up to two seconds for a clean exit, then for good.
        for (int i = 0; i < 200 && !exited(); ++i) ::usleep(10000);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }
    if (out_fd_ >= 0) {
        forward_output();
        if (out_fd_ >= 0) ::close(out_fd_);
        out_fd_ = -1;
    }
}

std::vector<std::string> Replay::parse(const std::string& text) {
    std::vector<std::string> frames;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        std::size_t start = 0;
        while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
        if (start == line.size() || line[start] == '#') continue;
        // Trailing blanks are editing noise; blanks inside a frame are a
        // unit's missing values and stay.
        std::size_t end = line.size();
        while (end > start && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
        frames.push_back(line.substr(start, end - start));
    }
    return frames;
}

bool read_file(const std::string& path, const std::string& what, std::string& content,
               std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + what + path + ": " + std::strerror(errno);
        return false;
    }
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool Replay::load(const std::string& path, std::vector<std::string>& frames, std::string& error) {
    std::string text;
    if (!read_file(path, "the replay file ", text, error)) return false;
    frames = parse(text);
    if (frames.empty()) {
        error = "the replay file " + path + " holds no frame";
        return false;
    }
    return true;
}

bool Replay::open(const std::vector<std::string>& frames, std::string& error) {
    frames_ = frames;
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
        ::ptsname_r(master_, name, sizeof name) != 0) {
        error = std::string("cannot make a pseudo-terminal for the replay: ") + std::strerror(errno);
        return false;
    }
    pty_ = name;
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) {
        error = "cannot open " + pty_ + ": " + std::strerror(errno);
        return false;
    }
    // Raw both ways: no echo, no CR translation.
    termios t{};
    if (::tcgetattr(slave_, &t) == 0) {
        ::cfmakeraw(&t);
        ::tcsetattr(slave_, TCSANOW, &t);
    }
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    return true;
}

void Replay::serve() {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] != '\r') {
                command_.push_back(buf[i]);
                continue;
            }
            command_.clear();
            if (next_ >= frames_.size()) {
                asked_beyond_ = true;
                continue;
            }
            const std::string reply = frames_[next_++] + "\r";
            write_all(master_, reply.data(), reply.size());
        }
    }
}

Replay::~Replay() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
}

bool TempFile::write(const std::string& stem, const std::string& suffix,
                     const std::string& content, std::string& error) {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/" + stem + "-XXXXXX" + suffix;
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    const int fd = ::mkstemps(buf.data(), int(suffix.size()));
    if (fd < 0) {
        error = "cannot create a temporary file " + pattern + ": " + std::strerror(errno);
        return false;
    }
    path_ = buf.data();
    write_all(fd, content.data(), content.size());
    ::close(fd);
    return true;
}

TempFile::~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace cli
