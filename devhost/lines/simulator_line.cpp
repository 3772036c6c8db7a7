// SPDX-License-Identifier: Apache-2.0
#include "devhost/lines/simulator_line.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sys/io.h"

namespace devhost {

// The simulator runs as a child process whose first output line names the terminal to open;
// everything after that line is copied to standard error. start() must succeed before port() and
// describe() mean anything. From then on the loop polls the descriptor given by watch() and hands
// events to ready(), which drains the output. The end of the child is noticed through closed
// output or a child signal, and both lead to children_changed(), which sets the line's final
// state.
bool SimulatorLine::start(const std::string& binary, const std::string& scenario, long pace_baud,
                          const std::vector<std::string>& more, sys::SignalPipe& signals,
                          bool& stopped, std::string& error) {
    stopped = false;
    if (::access(binary.c_str(), X_OK) != 0) {
        error = "cannot run the simulator " + binary + ": " + std::strerror(errno);
        return false;
    }
    std::vector<std::string> argv{binary, "--pty", "--scenario", scenario};
    // A pace of 9600 adds "--pace --baud 9600"; zero or less adds nothing.
    if (pace_baud > 0) argv.insert(argv.end(), {"--pace", "--baud", std::to_string(pace_baud)});
    argv.insert(argv.end(), more.begin(), more.end());
    if (!child_.start(argv, error)) return false;
    pid_text_ = std::to_string(child_.pid());
    // The first line names the pty. Generous: the simulator may run under an
    // emulator or the sanitizers.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string text;
    while (text.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            error = "the simulator " + binary + " named no pty within 20 s";
            stop();
            return false;
        }
        // The array is made anew each round with revents at zero, so after an interrupted poll
        // neither descriptor looks ready. The time left is also worked out again, so interruptions
        // do not stretch the deadline.
        pollfd p[2] = {{child_.out_fd(), POLLIN, 0}, {signals.fd(), POLLIN, 0}};
        if (::poll(p, 2, int(left)) < 0 && errno != EINTR) break;
        if (p[1].revents != 0) signals.drain();  // a child's end is kept for the loop
        if (signals.stop_signal() != 0) {
            stopped = true;
            stop();
            return false;
        }
        if (p[0].revents == 0) continue;
        char buf[256];
        const ssize_t n = ::read(child_.out_fd(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = "the simulator " + binary + " ended before it named its pty";
            stop();
            return false;
        }
        text.append(buf, std::size_t(n));
    }
    const auto nl = text.find('\n');
    pty_ = text.substr(0, nl);
    while (!pty_.empty() && (pty_.back() == '\r' || pty_.back() == ' ')) pty_.pop_back();
    // One read may carry bytes past the first newline; they are passed on here, as no later read
    // would see them.
    const std::string rest = text.substr(nl + 1);
    if (!rest.empty()) std::fwrite(rest.data(), 1, rest.size(), stderr);
    // Needed by forward_output(), which reads until nothing is left and would otherwise block the
    // loop on an empty pipe.
    sys::set_nonblocking(child_.out_fd());
    return true;
}

std::string SimulatorLine::describe() const { return pty_ + " (powersim, pid " + pid_text_ + ")"; }

void SimulatorLine::watch(std::vector<pollfd>& fds) const {
    if (child_.out_fd() >= 0) fds.push_back({child_.out_fd(), POLLIN, 0});
}

void SimulatorLine::ready(const pollfd& p) {
    if (p.fd == child_.out_fd()) forward_output();
}

void SimulatorLine::forward_output() {
    char buf[4096];
    // At most 16 reads of 4096 bytes, 64 KiB a call, so a talkative child cannot hold up the loop.
    for (int i = 0; i < 16 && child_.out_fd() >= 0; ++i) {
        const ssize_t n = ::read(child_.out_fd(), buf, sizeof buf);
        if (n > 0) {
            std::fwrite(buf, 1, std::size_t(n), stderr);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) {
            // Its output closed: it has ended, or is ending (SIGCHLD follows).
            child_.close_out();
            // If the child cannot be reaped yet, the state stays Running and the later SIGCHLD
            // call settles it.
            children_changed();
        }
        return;
    }
}

void SimulatorLine::children_changed() {
    // Closed output and SIGCHLD can both report the same end; the state test makes the second call
    // do nothing.
    if (state() != State::Running || !child_.reap()) return;
    if (child_.succeeded())
        end(State::Ended, "the scenario ended");
    else
        end(State::Failed, "powersim (pid " + pid_text_ + ") " + child_.how_ended());
}

void SimulatorLine::stop() {
    if (child_.out_fd() >= 0) forward_output();
    child_.stop();
}

}  // namespace devhost
