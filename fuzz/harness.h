// SPDX-License-Identifier: Apache-2.0
// What every harness shares: its one assertion, and a sink for the device's
// diagnostic lines.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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

// A fuzz input read front to back as operations and their operands; past
// its end every read gives 0 or nothing.
struct Input {
    const uint8_t* p;
    std::size_t n;
    std::size_t pos = 0;
    bool more() const { return pos < n; }
    uint8_t byte() { return pos < n ? p[pos++] : 0; }
    std::vector<uint8_t> bytes(std::size_t count) {
        const std::string t = text(count);
        return std::vector<uint8_t>(t.begin(), t.end());
    }
    std::string text(std::size_t count) {
        count = std::min(count, n - pos);
        std::string out(reinterpret_cast<const char*>(p + pos), count);
        pos += count;
        return out;
    }
};

// Made on the first input and emptied on each.
inline void quiet() {
    static Quiet q;
    q.clear();
}

}  // namespace fuzz

#define FUZZ_CHECK(cond) ((cond) ? (void)0 : ::fuzz::failed(#cond, __FILE__, __LINE__))
