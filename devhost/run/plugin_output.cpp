// SPDX-License-Identifier: Apache-2.0
#include "devhost/run/plugin_output.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <streambuf>

#include "sys/signals.h"

namespace devhost {

namespace {

// Standard output's buffer: known here, so that a handler can write what it
// holds.
char g_buffer[1 << 16];

// std::cout's buffer while the plug-in runs: every character goes to
// standard output's buffer (so stream output and formatted printing keep
// their order), and a flush (std::endl) writes nothing; the loop does.
class HeldStdout : public std::streambuf {
protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        return std::fputc(c, stdout) == EOF ? traits_type::eof() : c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        return std::streamsize(std::fwrite(s, 1, std::size_t(n), stdout));
    }
    int sync() override { return std::ferror(stdout) ? -1 : 0; }
};

constexpr int kCrashes[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

extern "C" void on_crash(int sig) {
    write_held_plugin_output();
    // Reset on entry (SA_RESETHAND) and not blocked (SA_NODEFER): this ends
    // the process as the signal would have, a fault's core dump included.
    ::raise(sig);
}

}  // namespace

void write_held_plugin_output() {
#if defined(__GLIBC__)
    // Only what lies in the buffer given to it: a stream mid-way through a
    // write may point elsewhere for a moment.
    const char* from = stdout->_IO_write_base;
    const char* to = stdout->_IO_write_ptr;
    if (from < g_buffer || to > g_buffer + sizeof g_buffer || from >= to) return;
    while (from < to) {
        const ssize_t n = ::write(STDOUT_FILENO, from, std::size_t(to - from));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        from += n;
    }
#endif
}

void hold_plugin_output(bool each_line) {
    static bool held = false;
    if (held) return;
    held = true;
    std::fflush(stdout);
    std::setvbuf(stdout, g_buffer, each_line ? _IOLBF : _IOFBF, sizeof g_buffer);
    // Never destroyed: std::cout is flushed at the very end of the process.
    static HeldStdout* const held_stdout = new HeldStdout;
    std::cout.rdbuf(held_stdout);
    sys::set_last_output(write_held_plugin_output);
    struct sigaction sa {};
    sa.sa_handler = on_crash;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    for (int sig : kCrashes) {
        struct sigaction old {};
        // A handler already there (a sanitizer's) is left alone.
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_DFL &&
            !(old.sa_flags & SA_SIGINFO))
            ::sigaction(sig, &sa, nullptr);
    }
}

void PluginOutputSink::flush() { std::fflush(stdout); }

}  // namespace devhost
