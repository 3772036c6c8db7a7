// SPDX-License-Identifier: Apache-2.0
// A port taken for this process alone, and put back as it was found: the
// table of held ports lives here, where a signal handler and the exit can
// reach it.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#if __has_include(<linux/serial.h>)
#include <linux/serial.h>
#endif

#include "sys/serial_ports.h"
#include "sys/tty.h"
#include "sys/wait_set.h"

namespace sys {

namespace {

// What a port was when it was taken. A slot is in use while `fd` is set;
// it is set last and cleared first, so that a handler never reads a slot
// half written.
struct Held {
    volatile sig_atomic_t fd = -1;
    pid_t owner = 0;  // a child forked meanwhile shares the port, not the holding
    dev_t rdev = 0;   // the descriptor is still this port when it is put back
    ino_t ino = 0;
    termios found{};
    bool lines_known = false;  // a serial port's modem lines as found
    int lines = 0;
    int dropped = 0;  // the lines dropped on taking it
    bool made_exclusive = false;
};

// A process holds a port a line: devhost polls hundreds of units, each on
// a line of its own, on a development machine.
constexpr int kMostHeld = 1024;
Held g_held[kMostHeld];

std::string failure(const std::string& what, int err) { return what + ": " + std::strerror(err); }

std::string in_use(const std::string& path, const std::string& holder) {
    return "cannot open " + path + ": " + kPortInUse + " (" + holder + ")";
}

bool still_the_port(const Held& h, int fd) {
    struct stat st {};
    return h.owner == ::getpid() && ::fstat(fd, &st) == 0 && st.st_rdev == h.rdev &&
           st.st_ino == h.ino;
}

// Puts `h` back on `fd`; `when` is TCSANOW or TCSADRAIN. Only system calls,
// for a signal handler's sake.
void put_back(const Held& h, int fd, int when) {
    if (!still_the_port(h, fd)) return;
#ifdef TIOCNXCL
    if (h.made_exclusive) ::ioctl(fd, TIOCNXCL);
#endif
    ::tcsetattr(fd, when, &h.found);
    // With HUPCL the last close drops the lines, as before any open: raised
    // again here, they would key an RS-485 transmitter for a moment.
    const int raise = h.lines & h.dropped;
    if (h.lines_known && raise != 0 && (h.found.c_cflag & HUPCL) == 0)
        ::ioctl(fd, TIOCMBIS, &raise);
}

Held* slot_of(int fd) {
    for (Held& h : g_held)
        if (fd >= 0 && h.fd == fd) return &h;
    return nullptr;
}

void put_back_at_exit() { put_back_ports(); }

extern "C" void on_unhandled_stop(int sig) {
    const int saved = errno;
    put_back_ports();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    errno = saved;
}

// Once a port is held, the process's ends put it back: its exit, and a stop
// signal nothing else handles (a handler installed later takes over, and
// puts the ports back itself: see SignalPipe).
void guard_exits() {
    static bool guarded = false;
    if (guarded) return;
    guarded = true;
    std::atexit(put_back_at_exit);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
        struct sigaction sa {};
        sa.sa_handler = on_unhandled_stop;
        sigemptyset(&sa.sa_mask);
        ::sigaction(sig, &sa, nullptr);
    }
}

// The driver's own RS-485 mode, where it keys the transmitter with RTS.
bool driver_rs485(int fd) {
#if defined(TIOCGRS485) && defined(SER_RS485_ENABLED)
    serial_rs485 rs{};
    return ::ioctl(fd, TIOCGRS485, &rs) == 0 && (rs.flags & SER_RS485_ENABLED) != 0;
#else
    (void)fd;
    return false;
#endif
}

bool was_exclusive(int fd) {
#ifdef TIOCGEXCL
    int on = 0;
    return ::ioctl(fd, TIOCGEXCL, &on) == 0 && on != 0;
#else
    (void)fd;
    return false;
#endif
}

// Locks `fd` for this process and says who else holds it; false with
// `error` set when it is taken.
bool take(int fd, const std::string& path, bool pty, std::string& error) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        error = errno == EWOULDBLOCK ? in_use(path, port_holder(path))
                                     : failure("cannot lock " + path, errno);
        return false;
    }
    // A serial port open elsewhere without a lock (a site host, a terminal
    // program) is held as surely; a pseudo-terminal is open in whoever made
    // it, so only its lock counts.
    const std::string other = pty ? std::string() : port_open_elsewhere(path);
    if (!other.empty()) {
        error = in_use(path, other);
        return false;
    }
    return true;
}

// Keeps what `fd` is now in a free slot; the slot, or nullptr (`error` set).
Held* keep(int fd, const std::string& path, bool pty, std::string& error) {
    Held* h = nullptr;
    for (Held& s : g_held)
        if (h == nullptr && s.fd < 0) h = &s;
    if (h == nullptr) {
        error = "cannot open " + path + ": more than " + std::to_string(kMostHeld) + " ports held";
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || ::tcgetattr(fd, &h->found) != 0) {
        error = failure("cannot read the settings of " + path, errno);
        return nullptr;
    }
    h->owner = ::getpid();
    h->rdev = st.st_rdev;
    h->ino = st.st_ino;
    h->lines_known = !pty && ::ioctl(fd, TIOCMGET, &h->lines) == 0;
    h->dropped = 0;
    h->made_exclusive = !pty && !was_exclusive(fd);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    h->fd = fd;
    return h;
}

// Sets up a held tty: exclusive mode (a serial port only: a pty's would
// outlive this open while its far end keeps it, and shut out the next
// taker), the modem lines down, raw 8N1.
bool set_up(int fd, Held& h, const std::string& path, long baud, std::string& error) {
#ifdef TIOCEXCL
    if (h.made_exclusive) ::ioctl(fd, TIOCEXCL);
#endif
    if (h.lines_known) {
        const int down = (TIOCM_DTR | (driver_rs485(fd) ? 0 : TIOCM_RTS)) & h.lines;
        if (down != 0 && ::ioctl(fd, TIOCMBIC, &down) == 0) h.dropped = down;
    }
    return set_raw_8n1(fd, baud, path, error);
}

}  // namespace

int open_port(const std::string& path, long baud, PortAccess access, bool plain_ok, bool& is_tty,
              std::string& error) {
    if (!baud_supported(baud)) {
        error = "unsupported baud rate " + std::to_string(baud) + " for " + path;
        return -1;
    }
    const int mode = access == PortAccess::ReadOnly ? O_RDONLY : O_RDWR;
    const int fd = ::open(path.c_str(), mode | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // EBUSY: another process put the port in exclusive mode.
        error = errno == EBUSY ? in_use(path, port_holder(path)) : open_failure(path, errno);
        return -1;
    }
    is_tty = ::isatty(fd) == 1;
    if (!is_tty && !plain_ok) {
        error = path + " is not a serial port";
        ::close(fd);
        return -1;
    }
    if (!is_tty) {
        count_descriptor_opened();
        return fd;
    }
    const bool pty = is_pty_slave(fd);
    Held* h = take(fd, path, pty, error) ? keep(fd, path, pty, error) : nullptr;
    if (h == nullptr) {
        ::close(fd);
        return -1;
    }
    guard_exits();
    if (!set_up(fd, *h, path, baud, error)) {
        close_port(fd);
        return -1;
    }
    count_descriptor_opened();
    return fd;
}

void close_port(int fd) {
    if (fd < 0) return;
    if (Held* h = slot_of(fd)) {
        const Held kept = *h;
        h->fd = -1;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        put_back(kept, fd, TCSADRAIN);
    }
    ::close(fd);
}

void put_back_ports() {
    for (const Held& h : g_held) {
        const int fd = h.fd;
        if (fd >= 0) put_back(h, fd, TCSANOW);
    }
}

}  // namespace sys
