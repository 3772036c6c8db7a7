// SPDX-License-Identifier: Apache-2.0
// Reads and writes on non-blocking descriptors that never wait longer than
// they are allowed to.
#pragma once

#include <cstddef>
#include <string>

namespace sys {

// Sets O_NONBLOCK; false when the descriptor refuses.
bool set_nonblocking(int fd);

enum class ReadStatus {
    Data,   // `got` bytes read
    Empty,  // nothing to read now
    Lost,   // the other side is gone (an error, or EOF on a tty); `error` says why
};
// One read. A plain file at its end is Empty; a tty at EOF has lost its
// other side.
ReadStatus read_some(int fd, bool is_tty, unsigned char* buf, std::size_t capacity,
                     std::size_t& got, std::string& error);

enum class WriteStatus {
    Done,      // everything written
    TimedOut,  // the descriptor took no more within the time allowed; `written` were
    Lost,      // the other side is gone; `error` says why
};
// Writes all of `data` to a non-blocking descriptor, waiting (with poll)
// while it is full, but for no longer than `timeout_ms` in all.
WriteStatus write_all(int fd, const void* data, std::size_t count, int timeout_ms,
                      std::size_t& written, std::string& error);

// Writes what the descriptor takes now, without waiting: the count written
// (0 when it is full), or -1 with `error` set when the other side is gone.
long write_some(int fd, const void* data, std::size_t count, std::string& error);

}  // namespace sys
