// SPDX-License-Identifier: Apache-2.0
#include "sys/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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
        say_words(g_last_words, g_last_length);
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
