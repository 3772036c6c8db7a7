#include "powersim/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "sys/io.h"

namespace powersim {

namespace {

// The longest the loop sleeps, so that a stop request and the scripted
// state are looked at several times a second.
constexpr double kMaxWait = 0.1;

struct Pending {
    double due = 0;  // scenario time at which it may go out
    std::string bytes;
};

std::string failure(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

bool serve(Unit& unit, int fd, const RunOptions& options, const std::atomic<bool>& stop,
           std::string& error) {
    if (!sys::set_nonblocking(fd)) {
        error = failure("cannot make the line non-blocking");
        return false;
    }
    const bool terminal = ::isatty(fd) == 1;
    const auto start = std::chrono::steady_clock::now();
    auto now = [&]() {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    const double char_time = options.baud > 0 ? 10.0 / double(options.baud) : 0.0;
    // At pace, a write carries about 10 ms of line time.
    const std::size_t slice = std::max<std::size_t>(1, options.baud / 1000);
    std::deque<Pending> queue;
    double line_free = 0;  // at pace: when the last character written has left
    bool blocked = false;  // the last write found the line full

    for (;;) {
        double t = now();
        if (stop.load() || unit.ended(t)) return true;
        unit.tick(t);

        // Send what is due.
        blocked = false;
        while (!queue.empty() && queue.front().due <= t && !blocked) {
            if (options.pace && line_free > t) break;
            std::string& bytes = queue.front().bytes;
            const std::size_t want = options.pace ? std::min(slice, bytes.size()) : bytes.size();
            const ssize_t n = ::write(fd, bytes.data(), want);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    blocked = true;
                    break;
                }
                error = failure("write");
                return false;
            }
            if (options.pace) line_free = std::max(line_free, t) + double(n) * char_time;
            bytes.erase(0, std::size_t(n));
            if (bytes.empty()) queue.pop_front();
        }

        // Sleep until the next thing to send, a command, or a look around.
        double wait = kMaxWait;
        if (!queue.empty() && !blocked) {
            double next = queue.front().due;
            if (options.pace) next = std::max(next, line_free);
            wait = std::min(wait, std::max(0.0, next - t));
        }
        if (unit.config().duration > 0)
            wait = std::min(wait, std::max(0.0, unit.config().duration - t));
        pollfd p{fd, short(POLLIN | (blocked ? POLLOUT : 0)), 0};
        const int ready = ::poll(&p, 1, int(std::ceil(wait * 1000.0)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            error = failure("poll");
            return false;
        }
        if (ready == 0) continue;
        if (p.revents & (POLLERR | POLLNVAL)) {
            error = "the line failed";
            return false;
        }
        if (!(p.revents & POLLIN)) {
            if ((p.revents & POLLHUP) && !terminal) return true;
            // A hang-up of a tty (no carrier) passes; do not spin on it.
            if (p.revents & POLLHUP) ::usleep(50000);
            continue;
        }
        uint8_t buf[1024];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            error = failure("read");
            return false;
        }
        if (n == 0) {
            if (!terminal) return true;
            continue;
        }
        t = now();
        // Each chunk goes out its delay after the previous one has left the
        // line (the first: after the command came in).
        double due = t;
        double prev_line = 0;
        for (Chunk& c : unit.handle(buf, std::size_t(n), t)) {
            due += prev_line + c.delay;
            prev_line = options.pace ? double(c.bytes.size()) * char_time : 0.0;
            queue.push_back(Pending{due, std::move(c.bytes)});
        }
    }
}

}  // namespace powersim
