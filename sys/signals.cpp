// SPDX-License-Identifier: Apache-2.0
#include "sys/signals.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "sys/tty.h"
#include "sys/wait_set.h"

namespace sys {

namespace {

int g_write_fd = -1;
volatile sig_atomic_t g_stops = 0;
// The last words: written only while g_last_length is set, which is cleared
// before the bytes change.
char g_last_words[64];
volatile sig_atomic_t g_last_fd = -1;
volatile sig_atomic_t g_last_length = 0;
// And what puts the view back when the process goes on after a stop
// (SIGTSTP, then SIGCONT); likewise guarded by its length.
char g_resume_words[64];
volatile sig_atomic_t g_resume_length = 0;
// What writes out the output the process holds, before it ends at once.
void (*volatile g_last_output)() = nullptr;

void write_last_output() {
    if (void (*write_out)() = g_last_output) write_out();
}

// The staged files: a slot's path is read by the handler only while `used`
// is set, which is cleared before the path changes.
struct StagedSlot {
    volatile sig_atomic_t used;
    char path[PATH_MAX];
};
StagedSlot g_staged[16];
volatile pid_t g_staged_owner = -1;

// The signals that end a process by default and that a handler may catch.
constexpr int kEnding[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2};

extern "C" void on_ending_signal(int sig) {
    // Reset to the default action on entry (SA_RESETHAND): delivered again
    // once this returns, it ends the process as it would have.
    write_last_output();
    remove_staged_files();
    ::raise(sig);
}

extern "C" void at_exit_remove() { remove_staged_files(); }

void say_words(const char* words, int length) {
    if (length > 0 && ::write(g_last_fd, words, std::size_t(length)) < 0) {
    }
}

// A stop from the terminal (^Z): the last words, the stop itself, and the
// resume words once the process goes on.
extern "C" void on_suspend(int) {
    const int saved = errno;
    say_words(g_last_words, g_last_length);
    ::signal(SIGTSTP, SIG_DFL);
    sigset_t tstp;
    sigemptyset(&tstp);
    sigaddset(&tstp, SIGTSTP);
    ::sigprocmask(SIG_UNBLOCK, &tstp, nullptr);
    ::raise(SIGTSTP);  // stopped here until SIGCONT
    ::signal(SIGTSTP, on_suspend);
    say_words(g_resume_words, g_resume_length);
    errno = saved;
}

extern "C" void on_signal(int sig) {
    const int saved = errno;
    if (sig != SIGCHLD && g_stops++ > 0) {
        // The second request: no more waiting, but the ports go back as found.
        put_back_ports();
        write_last_output();
        say_words(g_last_words, g_last_length);
        remove_staged_files();
        ::signal(sig, SIG_DFL);
        ::raise(sig);
    }
    const unsigned char b = static_cast<unsigned char>(sig);
    if (g_write_fd >= 0 && ::write(g_write_fd, &b, 1) < 0) {
    }
    errno = saved;
}

}  // namespace

bool SignalPipe::open() {
    int p[2];
    // Nonblocking at both ends: a full pipe cannot stall the handler, and drain's read fails on an
    // empty pipe, which ends its loop.
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    count_descriptor_opened();
    read_fd_ = p[0];
    g_write_fd = p[1];
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) ::sigaction(sig, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}

SignalPipe::~SignalPipe() {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGCHLD, &sa, nullptr);
    if (read_fd_ >= 0) ::close(read_fd_);
}

void SignalPipe::drain() {
    unsigned char buf[64];
    for (;;) {
        const ssize_t n = ::read(read_fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == SIGCHLD)
                children_ = true;
            else if (stop_ == 0)
                stop_ = buf[i];
        }
    }
}

// A flag, not a count: several children ending between two calls give a single true.
bool SignalPipe::take_children() {
    const bool c = children_;
    children_ = false;
    return c;
}

void set_last_words(int fd, const char* bytes, const char* resume) {
    g_last_length = 0;
    g_resume_length = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    // ^Z stops the process as before once there is nothing to say; a stop
    // that the process was started ignoring stays ignored.
    struct sigaction old {};
    ::sigaction(SIGTSTP, nullptr, &old);
    const bool ignored = old.sa_handler == SIG_IGN;
    if (bytes == nullptr || fd < 0) {
        if (!ignored) ::signal(SIGTSTP, SIG_DFL);
        return;
    }
    std::size_t n = std::min(std::strlen(bytes), sizeof g_last_words - 1);
    std::memcpy(g_last_words, bytes, n);
    const std::size_t r =
        resume == nullptr ? 0 : std::min(std::strlen(resume), sizeof g_resume_words - 1);
    if (r > 0) std::memcpy(g_resume_words, resume, r);
    g_last_fd = fd;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_last_length = sig_atomic_t(n);
    g_resume_length = sig_atomic_t(r);
    if (!ignored && r > 0) {
        struct sigaction sa {};
        sa.sa_handler = on_suspend;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGTSTP, &sa, nullptr);
    }
}

void set_last_output(void (*write_out)()) { g_last_output = write_out; }

void guard_staged_files() {
    g_staged_owner = ::getpid();
    static bool installed = false;
    if (installed) return;
    installed = true;
    std::atexit(at_exit_remove);
    struct sigaction sa {};
    sa.sa_handler = on_ending_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND;
    for (int sig : kEnding) {
        struct sigaction old {};
        // One the process was started ignoring stays ignored.
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_DFL)
            ::sigaction(sig, &sa, nullptr);
    }
    ::signal(SIGXFSZ, SIG_IGN);
}

int hold_staged(const char* path) {
    const std::size_t n = std::strlen(path);
    if (n >= PATH_MAX) return -1;
    for (int i = 0; i < int(sizeof g_staged / sizeof g_staged[0]); ++i) {
        StagedSlot& s = g_staged[i];
        if (s.used) continue;
        std::memcpy(s.path, path, n + 1);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        s.used = 1;
        return i;
    }
    return -1;
}

void release_staged(int slot) {
    if (slot >= 0 && slot < int(sizeof g_staged / sizeof g_staged[0])) g_staged[slot].used = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void remove_staged_files() {
    if (g_staged_owner != ::getpid()) return;
    for (StagedSlot& s : g_staged)
        if (s.used) {
            ::unlink(s.path);
            s.used = 0;
        }
}

StopsHeld::StopsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kEnding) sigaddset(&set, sig);
    ::pthread_sigmask(SIG_BLOCK, &set, &saved_);
}

StopsHeld::~StopsHeld() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

const char* stop_text(int sig) {
    switch (sig) {
        case SIGINT:
            return "interrupted (SIGINT)";
        case SIGTERM:
            return "terminated (SIGTERM)";
        case SIGHUP:
            return "hung up (SIGHUP)";
    }
    return "stopped by a signal";
}

}  // namespace sys
