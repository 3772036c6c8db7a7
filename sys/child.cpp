#include "sys/child.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sys {

bool Child::start(const std::vector<std::string>& args, std::string& error,
                  const ChildOptions& options) {
    stop();
    ended_ = false;
    status_ = 0;
    if (args.empty()) {
        error = "no program to run";
        return false;
    }
    // Everything the child needs is made before the fork: after it, only
    // async-signal-safe calls.
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (std::string& a : copy) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int out[2] = {-1, -1};
    int report[2] = {-1, -1};  // carries errno of a failed exec; closes on success
    if ((options.capture_stdout && ::pipe2(out, O_CLOEXEC) != 0) ||
        ::pipe2(report, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        for (int fd : {out[0], out[1], report[0], report[1]})
            if (fd >= 0) ::close(fd);
        return false;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        for (int fd : {out[0], out[1], report[0], report[1]})
            if (fd >= 0) ::close(fd);
        return false;
    }
    if (pid == 0) {
        if (options.own_group) ::setpgid(0, 0);
        if (options.death_signal != 0) {
            ::prctl(PR_SET_PDEATHSIG, options.death_signal);
            // The parent may have ended before the prctl took effect.
            if (::getppid() != parent) ::_exit(127);
        }
        if (options.capture_stdout) ::dup2(out[1], STDOUT_FILENO);
        if (options.quiet_stderr) {
            const int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) ::dup2(null, STDERR_FILENO);
        }
        ::signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execv(argv[0], argv.data());
        const int err = errno;
        if (::write(report[1], &err, sizeof err) < 0) {
        }
        ::_exit(127);
    }
    ::close(report[1]);
    if (options.capture_stdout) ::close(out[1]);
    pid_ = pid;
    out_ = out[0];
    int err = 0;
    ssize_t n;
    do n = ::read(report[0], &err, sizeof err);
    while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == ssize_t(sizeof err)) {
        error = "cannot run " + args[0] + ": " + std::strerror(err);
        stop(0);
        return false;
    }
    return true;
}

void Child::close_out() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
}

bool Child::reap() {
    if (pid_ < 0 || ended_) return ended_ || pid_ < 0;
    int status = 0;
    pid_t r;
    do r = ::waitpid(pid_, &status, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r == pid_) {
        ended_ = true;
        status_ = status;
    } else if (r < 0 && errno == ECHILD) {
        ended_ = true;
    }
    return ended_;
}

std::string Child::how_ended() const {
    if (WIFSIGNALED(status_)) {
        const int sig = WTERMSIG(status_);
        return "was killed by signal " + std::to_string(sig) + " (" + ::strsignal(sig) + ")";
    }
    return "exited with status " + std::to_string(WEXITSTATUS(status_));
}

bool Child::succeeded() const { return ended_ && WIFEXITED(status_) && WEXITSTATUS(status_) == 0; }

void Child::stop(int grace_ms) {
    if (pid_ > 0 && !reap()) {
        ::kill(pid_, SIGTERM);
        for (int waited = 0; waited < grace_ms && !reap(); waited += 10) ::usleep(10000);
        if (!reap()) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            pid_t r;
            do r = ::waitpid(pid_, &status, 0);
            while (r < 0 && errno == EINTR);
            ended_ = true;
            status_ = status;
        }
    }
    close_out();
}

}  // namespace sys
