// SPDX-License-Identifier: Apache-2.0
#include "sys/tty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sys/io.h"
#include "sys/wait_set.h"

namespace sys {

namespace {

// Opens and sets up serial lines, tells what kind of device a path or descriptor is, and makes
// pseudo-terminal pairs. One rate table serves both directions: from a baud number to the termios
// code when a line is set up, and back when its speed is read. open_line opens first, then checks
// for a tty, then applies the raw settings, and counts the descriptor only when it hands it out.
// Failures come back as text, built from errno before the descriptors are closed.
struct Speed {
    long baud;
    speed_t code;
};
const Speed kSpeeds[] = {{300, B300},     {600, B600},       {1200, B1200},    {2400, B2400},
                         {4800, B4800},   {9600, B9600},     {19200, B19200},  {38400, B38400},
                         {57600, B57600}, {115200, B115200}, {230400, B230400}};

bool speed_code(long baud, speed_t& code) {
    for (const Speed& s : kSpeeds) {
        if (s.baud == baud) {
            code = s.code;
            return true;
        }
    }
    return false;
}

std::string failure(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// Unix 98 pty slaves (136 to 143), and the old BSD ones (3).
bool pty_major(unsigned m) { return (m >= 136 && m <= 143) || m == 3; }

}  // namespace

// A port that does not open, with what to check for the usual causes: a
// name that changed when a USB adapter was plugged in again, a user not in
// the port's group, another program holding the port.
std::string open_failure(const std::string& path, int err) {
    std::string text = failure("cannot open " + path, err);
    if (err == ENOENT || err == ENODEV || err == ENXIO)
        text +=
            " (check the name: USB adapters are listed by their stable names under "
            "/dev/serial/by-id/, and `devhost ports` lists the serial ports present)";
    else if (err == EACCES || err == EPERM)
        text += " (check the port's owner and mode: ls -l " + path +
                "; its group, usually dialout, must include this user, who then logs in again)";
    else if (err == EBUSY)
        text += " (another program holds the port)";
    return text;
}

bool baud_supported(long baud) {
    speed_t code;
    return speed_code(baud, code);
}

const std::string& baud_list() {
    // Built once, on the first call, and kept for the life of the program, so the returned
    // reference stays valid.
    static const std::string list = [] {
        std::string s;
        for (const Speed& sp : kSpeeds) s += (s.empty() ? "" : ", ") + std::to_string(sp.baud);
        return s;
    }();
    return list;
}

long tty_speed(int fd) {
    termios tio;
    if (::tcgetattr(fd, &tio) != 0) return 0;
    const speed_t code = ::cfgetospeed(&tio);
    for (const Speed& s : kSpeeds)
        if (s.code == code) return s.baud;
    return 0;
}

bool set_raw_8n1(int fd, long baud, const std::string& path, std::string& error) {
    speed_t code;
    // Checked before the descriptor is touched, so an unsupported rate leaves the line's settings
    // and pending input as they were.
    if (!speed_code(baud, code)) {
        error = "unsupported baud rate " + std::to_string(baud) + " for " + path;
        return false;
    }
    termios tio;
    if (::tcgetattr(fd, &tio) != 0) {
        error = failure("cannot read the settings of " + path, errno);
        return false;
    }
    ::cfmakeraw(&tio);
    // CSIZE is a mask of several bits and must be cleared before CS8 is put in. cfmakeraw leaves
    // the stop bits and hardware flow control alone, so they are cleared here.
    tio.c_cflag &= ~tcflag_t(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY);
    // With VMIN at 0 an empty read could return 0, which a reader could not tell from a hang-up.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (::cfsetispeed(&tio, code) != 0 || ::cfsetospeed(&tio, code) != 0 ||
        ::tcsetattr(fd, TCSANOW, &tio) != 0) {
        error = failure("cannot set up " + path, errno);
        return false;
    }
    // What arrived before anyone was listening belongs to nobody.
    ::tcflush(fd, TCIOFLUSH);
    return true;
}

int open_line(const std::string& path, long baud, bool plain_ok, bool& is_tty, std::string& error) {
    // O_NONBLOCK also keeps the open itself from waiting for a carrier, as CLOCAL is set only
    // afterwards.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = open_failure(path, errno);
        return -1;
    }
    is_tty = ::isatty(fd) == 1;
    // A plain file let in by plain_ok skips the setup, so its baud is not even checked. For a tty,
    // set_raw_8n1 has already filled in the error.
    if ((!is_tty && !plain_ok) || (is_tty && !set_raw_8n1(fd, baud, path, error))) {
        if (!is_tty) error = path + " is not a serial port";
        ::close(fd);
        return -1;
    }
    count_descriptor_opened();
    return fd;
}

bool is_pty_slave(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && pty_major(major(st.st_rdev));
}

namespace {

// A character device that is a terminal, judged without opening it: a
// pseudo-terminal slave (Unix 98 majors 136-143, BSD-style major 3), or a
// device of the kernel's tty class (serial ports, USB adapters, consoles).
bool terminal_device(dev_t rdev) {
    const unsigned maj = major(rdev), min = minor(rdev);
    if (pty_major(maj)) return true;
    char link[64];
    std::snprintf(link, sizeof link, "/sys/dev/char/%u:%u/subsystem", maj, min);
    char target[256];
    // readlink adds no terminator, so one byte is held back for it. A target that ends in
    // /class/tty leaves tty after the last slash and counts as a terminal.
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    const char* base = std::strrchr(target, '/');
    return std::strcmp(base != nullptr ? base + 1 : target, "tty") == 0;
}

}  // namespace

PortKind probe_port(const std::string& path, std::string& error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        error = open_failure(path, errno);
        return PortKind::Unopenable;
    }
    // The file types are ruled out in turn, so terminal_device sees only character devices; a null
    // result means a terminal. stat follows links, so a stable name is judged by the device it
    // points to.
    const char* what = S_ISREG(st.st_mode)            ? "a regular file"
                       : S_ISDIR(st.st_mode)          ? "a directory"
                       : S_ISFIFO(st.st_mode)         ? "a FIFO"
                       : S_ISSOCK(st.st_mode)         ? "a socket"
                       : S_ISBLK(st.st_mode)          ? "a block device"
                       : !terminal_device(st.st_rdev) ? "a device that is no terminal"
                                                      : nullptr;
    if (what == nullptr) return pty_major(major(st.st_rdev)) ? PortKind::Pty : PortKind::Tty;
    error = path + " is not a serial port or pseudo-terminal: it is " + what;
    return PortKind::NotTerminal;
}

int write_budget_ms(long baud, std::size_t count) {
    // For 96 characters at 9600 baud this is 96 * 10 * 1000 / 9600 = 100 ms, so 1100 ms in all. A
    // baud of 0 or less leaves only the second of slack.
    const long long line_ms = baud > 0 ? (long long)count * 10 * 1000 / baud : 0;
    return int(line_ms + 1000);
}

bool Pty::open(std::string& error) {
    close();
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    // The order is fixed: the slave cannot be opened until the master has been granted and
    // unlocked, and each call runs only if the one before it worked.
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
        ::ptsname_r(master_, name, sizeof name) != 0) {
        error = failure("cannot create a pseudo-terminal", errno);
        close();
        return false;
    }
    count_descriptor_opened();
    path_ = name;
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    if (slave_ < 0 || ::tcgetattr(slave_, &tio) != 0) {
        error = failure("cannot open " + path_, errno);
        close();
        return false;
    }
    // Raw: no echo, no CR-to-NL translation on either side.
    ::cfmakeraw(&tio);
    if (::tcsetattr(slave_, TCSANOW, &tio) != 0 || !set_nonblocking(master_)) {
        error = failure("cannot set up " + path_, errno);
        close();
        return false;
    }
    return true;
}

void Pty::close_master() {
    // The -1 left behind makes a repeated call harmless and keeps close from closing a number that
    // may since belong to another file.
    if (master_ >= 0) ::close(master_);
    master_ = -1;
}

void Pty::close() {
    close_master();
    if (slave_ >= 0) ::close(slave_);
    slave_ = -1;
}

}  // namespace sys
