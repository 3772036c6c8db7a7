// SPDX-License-Identifier: Apache-2.0
#include "sys/child.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sys/wait_set.h"

// Runs a program with fork and execve, gives the parent the read ends of its output pipes and ends
// it by its pid. start() waits on an extra pipe to learn whether the exec worked, so a program
// that cannot be run is reported there and not as an early exit. reap() and stop() collect the
// wait status into status_, which how_ended(), exit_code() and succeeded() decode, so ask those
// after the child has ended. One object holds one child at a time.
extern char** environ;

namespace sys {

bool Child::start(const std::vector<std::string>& args, std::string& error,
                  const ChildOptions& options) {
    // An object can be started again: the earlier child is ended and its pipes closed first, or
    // its pid and descriptors would be overwritten and lost.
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
    // These pointers lead into the strings of `copy`, which must stay unchanged until the execve.
    std::vector<char*> argv;
    for (std::string& a : copy) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::vector<std::string> env_copy;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const std::string& mine : options.env) {
            // The length counts the '=', so only whole names match: "A=1" compares "A=" and leaves
            // "AB=3" alone.
            const std::size_t name = mine.find('=') + 1;
            replaced |= entry.compare(0, name, mine, 0, name) == 0;
        }
        if (!replaced) env_copy.push_back(entry);
    }
    env_copy.insert(env_copy.end(), options.env.begin(), options.env.end());
    std::vector<char*> envp;
    for (std::string& e : env_copy) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    int report[2] = {-1, -1};  // carries errno of a failed exec; closes on success
    auto close_all = [&]() {
        for (int fd : {out[0], out[1], err[0], err[1], report[0], report[1]})
            if (fd >= 0) ::close(fd);
    };
    // O_CLOEXEC keeps these ends out of the new program; the copies dup2 makes on 1 and 2 lack the
    // flag and stay open.
    if ((options.capture_stdout && ::pipe2(out, O_CLOEXEC) != 0) ||
        (options.capture_stderr && ::pipe2(err, O_CLOEXEC) != 0) ||
        ::pipe2(report, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        close_all();
        return false;
    }
    // Taken before the fork, for the child to compare with getppid().
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        close_all();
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
        if (options.capture_stderr) ::dup2(err[1], STDERR_FILENO);
        ::signal(SIGPIPE, SIG_DFL);
        // The signal mask survives an exec: a SIGTERM blocked in the parent would stay blocked in
        // the child, and stop() would have to wait out its grace time.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        // Reached only when execve failed. _exit then leaves the stdio buffers inherited from the
        // parent unflushed.
        const int e = errno;
        if (::write(report[1], &e, sizeof e) < 0) {
        }
        ::_exit(127);
    }
    ::close(report[1]);
    // While the parent held a write end, a reader of the output would never see its end.
    if (options.capture_stdout) ::close(out[1]);
    if (options.capture_stderr) ::close(err[1]);
    count_descriptor_opened();
    pid_ = pid;
    out_ = out[0];
    err_ = err[0];
    int exec_errno = 0;
    ssize_t n;
    // Waits for the exec: success closes the last write end and read gives 0, failure delivers the
    // errno.
    do n = ::read(report[0], &exec_errno, sizeof exec_errno);
    while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == ssize_t(sizeof exec_errno)) {
        error = "cannot run " + args[0] + ": " + std::strerror(exec_errno);
        stop(0);
        return false;
    }
    return true;
}

void Child::close_out() {
    for (int* fd : {&out_, &err_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

bool Child::reap() {
    // True as well when no child was ever started, so nobody waits for one.
    if (pid_ < 0 || ended_) return ended_ || pid_ < 0;
    int status = 0;
    pid_t r;
    do r = ::waitpid(pid_, &status, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r == pid_) {
        ended_ = true;
        status_ = status;
    } else if (r < 0 && errno == ECHILD) {
        // Its status was collected elsewhere or is not ours to have; status_ stays as it was.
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

int Child::exit_code() const {
    // SIGKILL (9) gives 137.
    return WIFSIGNALED(status_) ? 128 + WTERMSIG(status_) : WEXITSTATUS(status_);
}

// ended_ is needed: status_ starts as 0, which would decode as a clean exit.
bool Child::succeeded() const { return ended_ && WIFEXITED(status_) && WEXITSTATUS(status_) == 0; }

void Child::stop(int grace_ms) {
    if (pid_ > 0 && !reap()) {
        ::kill(pid_, SIGTERM);
        // Steps of 10 ms, 200 of them for the default 2000; a grace of 0 goes straight on to
        // SIGKILL.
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
