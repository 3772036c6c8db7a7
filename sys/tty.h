// SPDX-License-Identifier: Apache-2.0
// Serial lines and pseudo-terminals: raw 8N1 at one of the standard rates.
#pragma once

#include <cstddef>
#include <string>

namespace sys {

// The standard rates a tty can be set to: 300 to 230400 baud.
bool baud_supported(long baud);
// "300, 600, ..., 230400", for messages.
const std::string& baud_list();

// The speed an open tty is set to (its output speed), in baud; 0 when it is
// none of the standard rates or cannot be read. On the master side of a
// pseudo-terminal, what its slave side set.
long tty_speed(int fd);

// Sets an open tty to raw mode, 8 data bits, no parity, 1 stop bit, no flow
// control, at `baud`, and drops what arrived before. With O_NONBLOCK an
// empty read then reports EAGAIN, so that 0 can only mean a hang-up.
bool set_raw_8n1(int fd, long baud, const std::string& path, std::string& error);

// Opens `path` read-write, non-blocking, close-on-exec, not as controlling
// terminal; a tty is set up with set_raw_8n1. Anything else is refused
// unless `plain_ok` (tests use plain files as ports). The descriptor, or -1
// with `error` set.
int open_line(const std::string& path, long baud, bool plain_ok, bool& is_tty, std::string& error);
// The same, taken for this process alone: an advisory lock (flock, LOCK_EX)
// on the device, taken before the tty is touched, and a serial port (not a
// pseudo-terminal) in exclusive mode (TIOCEXCL). A port another program has
// taken is refused with kPortInUse in `error` and its holder named where
// that can be told.
int open_line_exclusive(const std::string& path, long baud, bool plain_ok, bool& is_tty,
                        std::string& error);
constexpr const char* kPortInUse = "the port is in use";
// The same, read-only (O_RDONLY): a listener on a line that another master
// polls, which no write of its own can reach.
int open_line_read_only(const std::string& path, long baud, bool plain_ok, bool& is_tty,
                        std::string& error);

// What stands at a port's path, judged before anything is written to it:
// a terminal (a serial tty, or the slave side of a pseudo-terminal),
// something else (refused unopened unless it is a character device, which
// is opened to ask), or nothing that opens. `error` says why when it is no
// terminal.
enum class PortKind { Tty, Pty, NotTerminal, Unopenable };
PortKind probe_port(const std::string& path, std::string& error);
// The slave side of a pseudo-terminal, told by the device's major number (a
// path's text proves nothing).
bool is_pty_slave(int fd);

// Time allowed for writing `count` characters at `baud`: the line time of
// 10 bits a character, plus a second of slack for a slow driver.
int write_budget_ms(long baud, std::size_t count);

// A pseudo-terminal, both ends raw, the master non-blocking. The slave stays
// open here as well, so that the master never sees a hang-up while the
// program on the slave side has its port closed.
class Pty {
public:
    Pty() = default;
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
    ~Pty() { close(); }

    bool open(std::string& error);
    void close();
    void close_master();
    int master() const { return master_; }
    int slave() const { return slave_; }
    // The slave's path, for the other program to open.
    const std::string& path() const { return path_; }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

}  // namespace sys
