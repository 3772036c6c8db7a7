// What every harness shares: its one assertion, and a sink for the device's
// diagnostic lines.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace fuzz {

// A failed check names itself on standard error and aborts, which libFuzzer
// reports as a crash with its input.
[[noreturn]] inline void failed(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    std::abort();
}

// Standard output into a file in memory, emptied before every input: the
// device's lines would slow the fuzzer down, and no harness writes to a
// file or device of the system.
class Quiet {
public:
    Quiet() {
        std::fflush(stdout);
        const int fd = ::memfd_create("device-lines", MFD_CLOEXEC);
        if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) std::abort();
        ::close(fd);
    }
    void clear() {
        std::fflush(stdout);
        if (::ftruncate(STDOUT_FILENO, 0) != 0 || ::lseek(STDOUT_FILENO, 0, SEEK_SET) != 0)
            std::abort();
    }
};

// Made on the first input and emptied on each.
inline void quiet() {
    static Quiet q;
    q.clear();
}

}  // namespace fuzz

#define FUZZ_CHECK(cond) ((cond) ? (void)0 : ::fuzz::failed(#cond, __FILE__, __LINE__))
