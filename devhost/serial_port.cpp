/*
 * Opens, reads and writes a serial line through a non-blocking descriptor, reporting failures as a
 * status and a text instead of throwing. Opening also yields the is_tty flag, which the caller
 * keeps and passes to each read, because it decides what a read of zero bytes means. The terminal
 * setup makes that distinction valid. Writing waits for room up to a limit, which write_budget_ms
 * can work out from the speed and length. No state is kept between calls, so the caller owns the
 * descriptor and closes it.
 */
#include "devhost/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace serial {

namespace {

struct Speed {
    int baud;
    speed_t code;
};
const Speed kSpeeds[] = {{300, B300},     {600, B600},       {1200, B1200},    {2400, B2400},
                         {4800, B4800},   {9600, B9600},     {19200, B19200},  {38400, B38400},
                         {57600, B57600}, {115200, B115200}, {230400, B230400}};

bool speed_code(int baud, speed_t& code) {
    for (const Speed& s : kSpeeds) {
        if (s.baud == baud) {
            code = s.code;
            return true;
        }
    }
    return false;
}

std::string describe_errno(const char* what, const std::string& path, int err) {
    return std::string(what) + " " + path + ": " + std::strerror(err);
}

bool set_raw_8n1(int fd, int baud, const std::string& path, std::string& error) {
    speed_t code;
    // The speed is looked up first, so an unsupported rate is refused before the terminal is
    // touched.
    if (!speed_code(baud, code)) {
        error = "unsupported baud rate " + std::to_string(baud) + " for " + path;
        return false;
    }
    termios tio;
    if (::tcgetattr(fd, &tio) != 0) {
        error = describe_errno("cannot read the settings of", path, errno);
        return false;
    }
    ::cfmakeraw(&tio);
    // CSIZE is a mask over the character size bits, so it must be cleared before CS8 is set.
    // CLOCAL ignores the modem control lines, so a cable without carrier detect works, and CREAD
    // enables the receiver.
    tio.c_cflag &= ~tcflag_t(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY);
    // With O_NONBLOCK, VMIN 1 makes an empty read report EAGAIN rather than
    // 0, so that 0 can only mean the other side has gone.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (::cfsetispeed(&tio, code) != 0 || ::cfsetospeed(&tio, code) != 0 ||
        ::tcsetattr(fd, TCSANOW, &tio) != 0) {
        error = describe_errno("cannot set up", path, errno);
        return false;
    }
    // What arrived before we were listening belongs to nobody.
    ::tcflush(fd, TCIOFLUSH);
    return true;
}

}  // namespace

bool baud_supported(int baud) {
    speed_t code;
    return speed_code(baud, code);
}

int open_port(const std::string& path, int baud, bool& is_tty, std::string& error) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = describe_errno("cannot open", path, errno);
        return -1;
    }
    // Anything but a tty skips the setup, so its baud is not even checked.
    is_tty = ::isatty(fd) == 1;
    if (is_tty && !set_raw_8n1(fd, baud, path, error)) {
        ::close(fd);
        return -1;
    }
    return fd;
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
            // A plain file simply has nothing more; a tty at EOF has lost its
            // other side.
            if (!is_tty) return ReadStatus::Empty;
            error = "end of file";
            return ReadStatus::Lost;
        }
        if (errno == EINTR) continue;
        // Must come after the n == 0 case, since errno means something only when read returned -1.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadStatus::Empty;
        error = std::strerror(errno);
        return ReadStatus::Lost;
    }
}

WriteStatus write_all(int fd, const unsigned char* data, std::size_t count, int timeout_ms,
                      std::size_t& written, std::string& error) {
    using clock = std::chrono::steady_clock;
    // Fixed once on a steady clock: partial writes do not extend the wait, and changes to the
    // system time do not affect it.
    const clock::time_point deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    written = 0;
    while (written < count) {
        const ssize_t n = ::write(fd, data + written, count - written);
        if (n > 0) {
            written += std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            error = std::strerror(errno);
            return WriteStatus::Lost;
        }
        // The port is full: wait for room, but not past the deadline.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        // Checked only after a write attempt, so even a timeout of 0 tries once. The cast drops
        // fractions: with 0.6 ms left the count is 0 and the write times out.
        if (left.count() <= 0) return WriteStatus::TimedOut;
        pollfd p{fd, POLLOUT, 0};
        const int r = ::poll(&p, 1, int(left.count()));
        if (r < 0 && errno != EINTR) {
            error = std::strerror(errno);
            return WriteStatus::Lost;
        }
        // A poll that timed out or was interrupted falls through to another write, whose result
        // decides.
        if (r > 0 && (p.revents & (POLLERR | POLLNVAL))) {
            error = "port reports an error";
            return WriteStatus::Lost;
        }
    }
    return WriteStatus::Done;
}

int write_budget_ms(int baud, std::size_t count) {
    // Widened before multiplying so that large counts do not overflow an int. For 100 bytes at
    // 9600 baud, 1000000 / 9600 gives 104 ms, so the budget is 1104 ms; a baud of 0 or less leaves
    // just the 1000.
    const long long line_ms = baud > 0 ? (long long)count * 10 * 1000 / baud : 0;
    return int(line_ms + 1000);
}

}  // namespace serial
