// SPDX-License-Identifier: Apache-2.0
#include "sys/io.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace sys {

// Turns read, write and poll into a few outcomes, so that callers need not look at errno:
// interrupted calls are repeated, and a descriptor that would block is no error. write_all() calls
// write_some() until all is taken and sleeps in poll only when it took nothing. The time limits
// hold only for a descriptor that already has O_NONBLOCK; the read and write functions do not set
// it.
bool set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

ReadStatus read_some(int fd, bool is_tty, unsigned char* buf, std::size_t capacity,
                     std::size_t& got, std::string& error) {
    got = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buf, capacity);
        if (n > 0) {
            got = std::size_t(n);
            return ReadStatus::Data;
        }
        if (n == 0) {
            // A pipe whose writers have all closed also lands here, so the caller cannot tell it
            // from one that is quiet.
            if (!is_tty) return ReadStatus::Empty;
            error = "end of file";
            return ReadStatus::Lost;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadStatus::Empty;
        error = std::strerror(errno);
        return ReadStatus::Lost;
    }
}

long write_some(int fd, const void* data, std::size_t count, std::string& error) {
    for (;;) {
        const ssize_t n = ::write(fd, data, count);
        // May be less than `count`; the caller sends the rest.
        if (n >= 0) return long(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        error = std::strerror(errno);
        return -1;
    }
}

WriteStatus write_all(int fd, const void* data, std::size_t count, int timeout_ms,
                      std::size_t& written, std::string& error) {
    using clock = std::chrono::steady_clock;
    // One deadline for the whole call, so a reader that takes a byte now and then cannot stretch
    // it.
    const clock::time_point deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    written = 0;
    while (written < count) {
        const long n = write_some(fd, bytes + written, count - written, error);
        if (n < 0) return WriteStatus::Lost;
        if (n > 0) {
            written += std::size_t(n);
            continue;
        }
        // Full: wait for room, but not past the deadline.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        // Checked only after a write took nothing, so a timeout of 0 still writes what fits at
        // once.
        if (left.count() <= 0) return WriteStatus::TimedOut;
        pollfd p{fd, POLLOUT, 0};
        const int r = ::poll(&p, 1, int(left.count()));
        // An interrupted or expired poll goes round again: one more write is tried, then the
        // deadline decides.
        if (r < 0 && errno != EINTR) {
            error = std::strerror(errno);
            return WriteStatus::Lost;
        }
        if (r > 0 && (p.revents & (POLLERR | POLLNVAL))) {
            error = "the descriptor reports an error";
            return WriteStatus::Lost;
        }
    }
    return WriteStatus::Done;
}

}  // namespace sys
