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
// unless `plain_ok` (tests use plain files as ports). Takes no lock and
// keeps nothing to put back: for the simulators and test benches on the
// pseudo-terminals they made. The descriptor, or -1 with `error` set.
int open_line(const std::string& path, long baud, bool plain_ok, bool& is_tty, std::string& error);

// The one way a tool takes a port: for this process alone, and put back as
// it was found when it is let go.
//   - The advisory lock on the device (flock, LOCK_EX) is taken first:
//     nothing is changed or flushed before it is held. A port locked by
//     another process, in exclusive mode, or (a serial port) open in
//     another process is refused with kPortInUse in `error`, naming its
//     holder where that can be told.
//   - The settings, the modem lines and the exclusive mode as found are
//     kept; then a serial port (not a pseudo-terminal) is put in exclusive
//     mode (TIOCEXCL), DTR and RTS are dropped (opening raised them; on an
//     RS-485 adapter RTS may enable the transmitter; in the driver's own
//     RS-485 mode RTS is the driver's and left alone), and the tty is set
//     up with set_raw_8n1.
// ReadOnly opens O_RDONLY: a listener on a bus end of its own, which no
// write of its own can reach; it takes the same lock. A plain file (only
// with `plain_ok`) is neither locked nor kept.
enum class PortAccess { ReadWrite, ReadOnly };
int open_port(const std::string& path, long baud, PortAccess access, bool plain_ok, bool& is_tty,
              std::string& error);
constexpr const char* kPortInUse = "the port is in use";
// Puts back what open_port found (the settings, after what was written has
// gone out; the modem lines where closing will not drop them; the
// exclusive mode) and closes `fd`, which lets the lock go. Any other
// descriptor is only closed; -1 is ignored.
void close_port(int fd);
// Puts back every port this process holds, closing none. Safe in a signal
// handler: for a process about to end at once (a second stop signal). Run
// at exit as well, and on a stop signal that nothing else handles.
void put_back_ports();
// Why `path` did not open (errno `err`), with what to check for the usual
// causes.
std::string open_failure(const std::string& path, int err);

// What stands at a port's path, judged before anything is written to it
// and without opening it (opening a serial port raises its modem lines, and
// some devices act on being opened): a terminal (a device the kernel files
// as a tty, or the slave side of a pseudo-terminal, told by its major
// number), something else, or nothing there. `error` says why when it is
// no terminal.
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
