// The serial line as the development host opens it: a tty set to raw 8N1 at a
// given speed, a pseudo-terminal, or (for tests) a plain file. Every call is
// non-blocking or bounded in time, so the host's loop never stalls on it.
#pragma once

#include <cstddef>
#include <string>

namespace serial {

// Speeds a tty can be set to (the usual rates from 300 to 230400 baud).
bool baud_supported(int baud);

// Opens `path` read-write, non-blocking, not as controlling terminal. A tty
// (a pseudo-terminal included) is set to raw mode, 8 data bits, no parity,
// 1 stop bit, no flow control, at `baud`; anything else is used as it is.
// The descriptor, or -1 with `error` set.
int open_port(const std::string& path, int baud, bool& is_tty, std::string& error);

enum class ReadStatus {
    Data,   // `got` bytes read
    Empty,  // nothing to read now
    Lost,   // the port is gone (error, or EOF on a tty); `error` says why
};
ReadStatus read_some(int fd, bool is_tty, unsigned char* buf, std::size_t capacity,
                     std::size_t& got, std::string& error);

enum class WriteStatus {
    Done,      // everything written
    TimedOut,  // the port took no more within the time allowed; `written` were
    Lost,      // the port is gone; `error` says why
};
// Writes all of `data`, waiting (with poll) while the port is full, but for
// no longer than `timeout_ms` in all.
WriteStatus write_all(int fd, const unsigned char* data, std::size_t count, int timeout_ms,
                      std::size_t& written, std::string& error);

// Time allowed for writing `count` characters at `baud`: the line time of
// 10 bits a character, plus a second of slack for a slow driver.
int write_budget_ms(int baud, std::size_t count);

}  // namespace serial
