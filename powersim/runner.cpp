// SPDX-License-Identifier: Apache-2.0
#include "powersim/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "sys/io.h"

namespace powersim {

namespace {

// The longest the loop sleeps, so that a stop request is seen soon; and how
// often the scripted state is sampled between commands.
constexpr double kMaxWait = 0.1;
constexpr double kTick = 0.05;

std::string failure(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

int wait_for(pollfd* fds, nfds_t count, double seconds) {
    seconds = std::max(0.0, seconds);
    timespec ts{};
    ts.tv_sec = time_t(seconds);
    ts.tv_nsec = long((seconds - double(ts.tv_sec)) * 1e9);
    return ::ppoll(fds, count, &ts, nullptr);
}

void keep_time_closely() { ::prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL); }

void take_commands(Line& line, Pacer& pacer, double now) {
    // Commands count from when their last character has been received, and
    // their replies from then.
    for (Pacer::Piece& p : pacer.take_received(now))
        if (!pacer.sending()) pacer.send(line.handle(p.bytes, p.at), p.at);
}

bool serve(Line& line, int fd, const RunOptions& options, const std::atomic<bool>& stop,
           std::string& error) {
    if (!sys::set_nonblocking(fd)) {
        error = failure("cannot make the line non-blocking");
        return false;
    }
    const bool terminal = ::isatty(fd) == 1;
    if (options.pace) keep_time_closely();
    const auto start = std::chrono::steady_clock::now();
    auto now = [&]() {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    Pacer pacer(options.pace ? char_time(options.baud) : 0.0);
    double next_tick = 0;
    bool blocked = false;  // the last write found the line full

    for (;;) {
        double t = now();
        if (stop.load() || line.ended(t)) return true;
        // What is due goes before received commands are taken, so that after
        // a late wake a reply whose time has passed no longer holds the line.
        blocked = false;
        for (std::string_view due = pacer.due(t); !due.empty(); due = pacer.due(t)) {
            const ssize_t n = ::write(fd, due.data(), due.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                blocked = true;
                break;
            }
            if (n < 0) {
                error = failure("write");
                return false;
            }
            pacer.sent(std::size_t(n));
        }
        take_commands(line, pacer, t);
        if (t >= next_tick) {
            line.tick(t);
            next_tick = t + kTick;
        }

        // Sleep until the next character is due, a command has been
        // received, the next sample, the scenario's end, or the line speaks.
        double wake = std::min({pacer.next_received(), next_tick, t + kMaxWait});
        if (!blocked) wake = std::min(wake, pacer.next_due());
        if (line.duration() > 0) wake = std::min(wake, line.duration());
        // While the line is a frame behind, a host's further writes wait.
        const bool reading = pacer.backlog() < yd::kMaxFrameChars;
        pollfd p{fd, short((reading ? POLLIN : 0) | (blocked ? POLLOUT : 0)), 0};
        const int ready = wait_for(&p, 1, wake - now());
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
        pacer.arrive(buf, std::size_t(n), now());
    }
}

}  // namespace powersim
