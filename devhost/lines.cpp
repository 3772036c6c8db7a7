/*
 * Provides three kinds of line end: a port opened by path, a simulator run as a child process, and
 * a capture replayed through a pseudo-terminal. For a port, `admit` compares each opening with the
 * last accepted one, and `port_lost` decides whether the line is over. The simulator has to be
 * started first, which yields its pty; its later output goes to stderr until it closes. The replay
 * sorts entries into queues by address in `open`, `ready` turns incoming bytes into commands and
 * looks up answers, and `flush` writes them as the pty takes them.
 */
#include "devhost/lines.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sys/io.h"

namespace cli {

bool SerialLine::link_id(const std::string& path, LinkId& id) {
    struct stat st {};
    // lstat looks at the link itself, not its target. Inode and change time together tell a
    // replaced link from the old one even if the inode number is reused; 5 s and 7 ns give
    // 5000000007.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
    id.ino = st.st_ino;
    id.ctime_ns = (long long)st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
    return true;
}

SerialLine::SerialLine(const std::string& port) : port_(port) {}

bool SerialLine::refuse(const std::string& why, std::string& error) {
    end(State::Failed, why);
    error = why;
    return false;
}

// The first opening passes and becomes the record for later ones. A port that was no
// pseudo-terminal may reopen, unless it was a link and no longer is.
bool SerialLine::admit(int fd, std::string& error) {
    struct stat st {};
    const bool pty = ::fstat(fd, &st) == 0 && sys::is_pty_slave(fd);
    LinkId link;
    // Whether the port is a link is told when it first opens: at start the
    // link may not have been made yet.
    if (!opened_)
        linked_ = link_id(port_, link);
    else if (linked_ && !link_id(port_, link))
        return refuse("the line " + port_ + " is no longer a link", error);
    // After a hang-up something must differ: a link made anew passes, and so does an unchanged
    // link that now leads to another device. A plain path is refused.
    if (opened_ && opened_pty_) {
        if (!linked_) return refuse("the line " + port_ + " hung up", error);
        if (link == opened_link_ && pty && st.st_rdev == opened_dev_)
            return refuse(
                "the line " + port_ + " hung up, and the link still names its pseudo-terminal",
                error);
    }
    // The record follows each accepted opening, but `linked_` stays as first found.
    opened_ = true;
    opened_pty_ = pty;
    opened_dev_ = pty ? st.st_rdev : 0;
    opened_link_ = link;
    return true;
}

void SerialLine::port_lost() {
    // A pty named by its path cannot come back; a linked one waits for its
    // link to be replaced (admit decides).
    if (opened_pty_ && !linked_) return end(State::Failed, "the line " + port_ + " hung up");
    std::string error;
    // Any other result leaves the state alone, so the port can be opened again and judged by
    // `admit`.
    if (sys::probe_port(port_, error) == sys::PortKind::NotTerminal) end(State::Failed, error);
}

// Waits until the child names its pty. False with `stopped` set means a stop signal came, and
// `error` is then not filled in.
bool SimulatorLine::start(const std::string& binary, const std::string& scenario, long pace_baud,
                          const std::vector<std::string>& more, sys::SignalPipe& signals,
                          bool& stopped, std::string& error) {
    stopped = false;
    if (::access(binary.c_str(), X_OK) != 0) {
        error = "cannot run the simulator " + binary + ": " + std::strerror(errno);
        return false;
    }
    std::vector<std::string> argv{binary, "--pty", "--scenario", scenario};
    if (pace_baud > 0) argv.insert(argv.end(), {"--pace", "--baud", std::to_string(pace_baud)});
    argv.insert(argv.end(), more.begin(), more.end());
    if (!child_.start(argv, error)) return false;
    pid_text_ = std::to_string(child_.pid());
    // The first line names the pty. Generous: the simulator may run under an
    // emulator or the sanitizers.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string text;
    while (text.find('\n') == std::string::npos) {
        // Measured against a fixed deadline on each pass, so partial reads and interrupted polls
        // do not lengthen the wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            error = "the simulator " + binary + " named no pty within 20 s";
            stop();
            return false;
        }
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
    // "/dev/pts/4\r\nready" gives the path "/dev/pts/4"; "ready" has already been read, so it is
    // passed on here or lost.
    const std::string rest = text.substr(nl + 1);
    if (!rest.empty()) std::fwrite(rest.data(), 1, rest.size(), stderr);
    // `forward_output` reads until nothing is left, and a blocking descriptor would make that last
    // read hold up the loop.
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
    // At most 16 reads of 4096 bytes, 65536 in all, for each call; the rest waits for the next
    // one.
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
            children_changed();
        }
        return;
    }
}

void SimulatorLine::children_changed() {
    // May be called before the child can be reaped, and then changes nothing. The state check
    // keeps the first ending's reason.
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

bool ReplayLine::open(const std::vector<CaptureEntry>& entries,
                      const std::map<int, unsigned char>& units, std::string& error) {
    for (const CaptureEntry& e : entries) {
        // Entries that name a unit are this line's when the unit is on it.
        int key = -1;
        if (e.unit >= 0) {
            const auto it = units.find(e.unit);
            if (it == units.end()) continue;
            key = it->second;
        }
        // Queues hold positions in `entries_`, taken before the push. If `units` maps 2 to address
        // 5, an entry of unit 2 joins queue 5; one with a negative unit joins queue -1, open to
        // any address.
        queues_[key].push_back(entries_.size());
        entries_.push_back(e);
    }
    if (!pty_.open(error)) {
        error = "cannot make a pseudo-terminal for the replay: " + error;
        return false;
    }
    return true;
}

void ReplayLine::watch(std::vector<pollfd>& fds) const {
    // POLLOUT is asked for only with output pending; a writable pty would otherwise wake the loop
    // constantly.
    fds.push_back({pty_.master(), short(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0});
}

void ReplayLine::ready(const pollfd& p) {
    if (p.fd != pty_.master()) return;
    // Bounded, so that a device that never stops writing cannot hold up the
    // loop; the rest is read when the loop comes back.
    char buf[4096];
    for (int i = 0; i < 16 && (p.revents & POLLIN); ++i) {
        const ssize_t n = ::read(pty_.master(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t k = 0; k < n; ++k) {
            if (buf[k] == '~') command_.clear();
            if (buf[k] != '\r') {
                // The cap bounds a command that never ends; only the first five characters are
                // used.
                if (command_.size() < 64) command_.push_back(buf[k]);
                continue;
            }
            // The command's ADR: the two characters after SOI and VER.
            int adr = -1;
            // "~2005" gives "05", so 5, and "~200A" gives 10. With "0G" strtol stops after one
            // character and the address stays -1.
            if (command_.size() >= 5 && command_[0] == '~') {
                char* end = nullptr;
                const std::string text = command_.substr(3, 2);
                const long v = std::strtol(text.c_str(), &end, 16);
                if (end == text.c_str() + 2) adr = int(v);
            }
            command_.clear();
            answer(adr);
        }
    }
    flush();
}

// The address's own queue goes first, then the shared one. With both empty the address is noted
// and nothing is sent. An entry without frames is used up and also sends nothing.
void ReplayLine::answer(int adr) {
    std::deque<std::size_t>* q = nullptr;
    auto own = queues_.find(adr);
    if (adr >= 0 && own != queues_.end() && !own->second.empty()) q = &own->second;
    auto any = queues_.find(-1);
    if (q == nullptr && any != queues_.end() && !any->second.empty()) q = &any->second;
    if (q == nullptr) {
        asked_beyond_.insert(adr);
        return;
    }
    const CaptureEntry& e = entries_[q->front()];
    q->pop_front();
    for (std::size_t i = 0; i < e.frames.size(); ++i) {
        out_ += e.frames[i];
        // A cut entry's last frame goes out without its end: frames A and B give "A\rB", which
        // leaves the receiver with a partial frame.
        if (!(e.cut && i + 1 == e.frames.size())) out_ += "\r";
        ++frames_sent_;
    }
}

bool ReplayLine::exhausted(unsigned char adr) const {
    // Answers not yet written count as unused, even when the queues are empty.
    if (!out_.empty()) return false;
    for (int key : {int(adr), -1}) {
        const auto it = queues_.find(key);
        if (it != queues_.end() && !it->second.empty()) return false;
    }
    return true;
}

void ReplayLine::flush() {
    std::string error;
    while (!out_.empty()) {
        const long n = sys::write_some(pty_.master(), out_.data(), out_.size(), error);
        if (n <= 0) return;  // full: the loop waits until it is writable
        // A partial write keeps the rest in order: 10 bytes with 4 taken leave 6 for the next
        // pass.
        out_.erase(0, std::size_t(n));
    }
}

std::string ReplayLine::exhausted_text() const {
    return "the capture is used up (" + std::to_string(frames_sent_) + " frames)";
}

}  // namespace cli
