// SPDX-License-Identifier: Apache-2.0
#include "e2e/pty_bus.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "protocol/yd1363.h"
#include "sys/tty.h"

namespace e2e {

// Runs the bus with `args` and collects into `ends` each line it prints before "ready". An empty
// line from next_line(), which also stands for end of output or a minute's silence, makes the
// start fail.
bool PtyBus::start(const std::vector<std::string>& args) {
    std::vector<std::string> all{MIRVAK_E2E_PTYBUS};
    all.insert(all.end(), args.begin(), args.end());
    std::string error;
    if (!child_.start(all, error)) return false;
    for (std::string line = next_line(); !line.empty(); line = next_line()) {
        if (line == "ready") return true;
        ends.push_back(line);
    }
    return false;
}

std::string PtyBus::counters() {
    if (::kill(child_.pid(), SIGUSR1) != 0) return "";
    return through_collisions();
}

std::string PtyBus::stop() {
    if (::kill(child_.pid(), SIGTERM) != 0) return "";
    const std::string last = through_collisions();
    child_.stop();
    return last;
}

// Gathers lines up to and including the "collisions " one, which closes a report, so nothing of
// the next report is consumed. If output stops earlier, the part read so far is returned.
std::string PtyBus::through_collisions() {
    std::string all;
    for (std::string line = next_line(); !line.empty(); line = next_line()) {
        all += line + "\n";
        if (line.rfind("collisions ", 0) == 0) break;
    }
    return all;
}

std::string PtyBus::next_line() {
    while (buffer_.find('\n') == std::string::npos) {
        pollfd p{child_.out_fd(), POLLIN, 0};
        char buf[512];
        // The minute starts again with each chunk read, so it limits silence, not the time a whole
        // line takes.
        if (::poll(&p, 1, 60000) <= 0) return "";
        const ssize_t n = ::read(child_.out_fd(), buf, sizeof buf);
        if (n <= 0) return "";
        buffer_.append(buf, std::size_t(n));
    }
    const std::string line = buffer_.substr(0, buffer_.find('\n'));
    // Drops the line and its newline; bytes read beyond it stay in buffer_ for the next call.
    buffer_.erase(0, line.size() + 1);
    return line;
}

long bus_count(const std::string& report, int end, const std::string& what) {
    // The trailing space keeps end 1 from matching "end 12 ".
    const std::string head = "end " + std::to_string(end) + " ";
    const auto at = report.find(head);
    if (at == std::string::npos) return -1;
    const auto field = report.find(" " + what + " ", at);
    // Skips `what` and its two spaces: in "end 0 wrote 42" the match is at 5, and 5 + 5 + 2 = 12
    // is where "42" starts. A missing counter gives -1.
    return field == std::string::npos ? -1 : std::atol(report.c_str() + field + what.size() + 2);
}

bool answered_on(const std::string& port, uint8_t address, long baud) {
    std::string error;
    bool tty = false;
    const int fd = sys::open_line(port, baud, false, tty, error);
    if (fd < 0) return false;
    const std::string command = yd::encode(0x20, address, 0x41, 0x42, nullptr, 0);
    // The command goes again after a silence that grows from half a second
    // (a unit still starting) to 8 s (a unit slow on a loaded machine), so
    // that a late answer is not met by the next command on the line; about
    // two minutes of silence in all.
    bool answered = false;
    // `waited` adds the wait just spent before it doubles: 500, 1500, 3500, 7500, then 8000 more
    // each time. With no answer that makes 19 sends and 127.5 s.
    for (int wait_ms = 500, waited = 0; !answered && waited < 120000;
         waited += wait_ms, wait_ms = std::min(2 * wait_ms, 8000)) {
        if (::write(fd, command.data(), command.size()) != ssize_t(command.size())) break;
        std::string in;
        pollfd p{fd, POLLIN, 0};
        while (in.find('\r') == std::string::npos && ::poll(&p, 1, wait_ms) > 0) {
            char buf[256];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) in.append(buf, std::size_t(n));
        }
        answered = in.find('\r') != std::string::npos;
    }
    ::close(fd);
    return answered;
}

}  // namespace e2e
