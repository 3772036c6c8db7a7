// SPDX-License-Identifier: Apache-2.0
// ptybus: pseudo-terminals joined into one two-wire RS-485 bus, for tests,
// benches and demos. Standard output carries the ends' paths, a ready line
// and the counters; messages go to standard error.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "powersim/bus.h"
#include "powersim/runner.h"
#include "sys/cli.h"
#include "sys/help.h"
#include "sys/text.h"
#include "sys/tty.h"

namespace {

// Opens a set of pseudo-terminals and carries characters between their master sides until a signal
// stops it. main checks the options, installs the signal handlers, opens the ends with their
// optional links, prints the paths and hands over to serve. Each round of serve has the bus put
// the characters now due into one buffer an end, writes them out, then polls and feeds newly read
// characters back with their arrival time. The two flags here are all that the stop and report
// handlers touch; serve looks at them at the top of each round.
std::atomic<bool> g_stop{false};
std::atomic<bool> g_report{false};

// A handler can interrupt a printf or an allocation halfway, so it only sets a flag and leaves the
// printing to the loop in serve.
void on_stop(int) { g_stop.store(true); }
void on_report(int) { g_report.store(true); }

constexpr long kMaxEnds = 64;
// The longest the loop sleeps, so that a signal's request is seen soon.
constexpr double kMaxWait = 0.1;

const sys::Help kHelp = {
    {"ptybus [OPTION]..."},
    "Pseudo-terminals joined into one RS-485 bus: every character an end writes reaches every "
    "other end in its own character time at the bus's baud; ends that talk at once garble "
    "each other, and the bus counts the collision. An end whose program set its port to another "
    "speed than the bus's garbles what it writes and hears everything garbled, as a UART at "
    "the wrong speed does. It prints one path an end, then "
    "\"ready\"; on SIGUSR1 and at the end, the counters. It stops on SIGINT or SIGTERM.",
    {{"Options",
      {{"--ends N", "how many ends, 2 to 64 (default 3)"},
       {"--baud N", "the bus's speed (default 9600)"},
       {"--echo", "each writer hears its own characters back, as many adapters do"},
       {"--links DIR", "also name the ends DIR/end0, DIR/end1, ... (links, removed at the end)"},
       {"-h, --help", "this text"},
       {"--version", "print \"ptybus VERSION\" and exit"}}}},
    {{"0", "stopped by a signal"},
     {"1", "the pseudo-terminals or the links could not be made, or the bus failed"},
     {"2", "bad usage"}},
    "powersim(1), devhost(1), devhost-monitor(1)",
};

int usage_error(const std::string& why) {
    std::fprintf(stderr, "ptybus: %s\n", sys::one_line(why).c_str());
    return 2;
}

// The ends' links: made only where nothing stood, and removed only while
// each is still the link this bus made.
class Links {
public:
    ~Links() { remove(); }
    bool make(const std::string& target, const std::string& path, std::string& error) {
        // symlink fails when the name already exists, even as a dangling link, so nothing that
        // stood there is replaced.
        if (::symlink(target.c_str(), path.c_str()) != 0) {
            error = "cannot make the link " + path + ": " + std::strerror(errno);
            return false;
        }
        made_.push_back({path, target});
        return true;
    }
    void remove() {
        for (const auto& [path, target] : made_) {
            struct stat st {};
            char now[4096];
            if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
            // readlink writes no terminating zero, so the string is built from the returned
            // length. A target longer than the buffer comes back cut, does not match, and its link
            // stays.
            const ssize_t n = ::readlink(path.c_str(), now, sizeof now);
            if (n >= 0 && std::string(now, std::size_t(n)) == target) ::unlink(path.c_str());
        }
        // Gives a second call nothing to do: main calls remove() and the destructor calls it
        // again.
        made_.clear();
    }

private:
    std::vector<std::pair<std::string, std::string>> made_;
};

void report(const powersim::Bus& bus) {
    for (std::size_t i = 0; i < bus.size(); ++i) {
        const powersim::Bus::Counts& c = bus.counts(i);
        std::printf("end %zu wrote %llu heard %llu garbled %llu dropped %llu off_speed %llu "
                    "misheard %llu\n",
                    i, (unsigned long long)c.wrote, (unsigned long long)c.heard,
                    (unsigned long long)c.garbled, (unsigned long long)c.dropped,
                    (unsigned long long)c.off_speed, (unsigned long long)c.misheard);
    }
    std::printf("collisions %llu\n", (unsigned long long)bus.collisions());
    std::fflush(stdout);
}

// Each end's speed is what the program on its slave side set (read on the
// master side); one that differs from the bus's is out of step.
void take_speed(const sys::Pty& end, std::size_t i, long baud, powersim::Bus& bus) {
    const long speed = sys::tty_speed(end.master());
    bus.set_in_step(i, speed == 0 || speed == baud);
}

// Serves the bus until stopped; false with `error` on a failure of a pty.
bool serve(std::vector<std::unique_ptr<sys::Pty>>& ends, long baud, powersim::Bus& bus,
           std::string& error) {
    powersim::keep_time_closely();
    const auto start = std::chrono::steady_clock::now();
    auto now = [&]() {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    std::vector<std::string> heard(ends.size());
    std::vector<pollfd> fds(ends.size());
    while (!g_stop.load()) {
        if (g_report.exchange(false)) report(bus);
        if (bus.next_due() <= now())
            for (std::size_t i = 0; i < ends.size(); ++i) take_speed(*ends[i], i, baud, bus);
        bus.run(now(), heard);
        for (std::size_t i = 0; i < ends.size(); ++i) {
            std::string& out = heard[i];
            if (out.empty()) continue;
            // A real bus waits for nobody: what an end's reader has not taken
            // while the end is full is lost to it.
            const ssize_t n = ::write(ends[i]->master(), out.data(), out.size());
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != EIO) {
                error = "cannot write to " + ends[i]->path() + ": " + std::strerror(errno);
                return false;
            }
            bus.dropped(i, out.size() - std::size_t(n > 0 ? n : 0));
            out.clear();
        }
        for (std::size_t i = 0; i < ends.size(); ++i) {
            // While an end is a frame behind, its writer's further writes wait.
            const bool reading = bus.backlog(i) < yd::kMaxFrameChars;
            fds[i] = pollfd{ends[i]->master(), short(reading ? POLLIN : 0), 0};
        }
        const double wake = std::min(bus.next_due(), now() + kMaxWait);
        const int ready = powersim::wait_for(fds.data(), nfds_t(fds.size()), wake - now());
        if (ready < 0) {
            if (errno == EINTR) continue;
            error = std::string("poll: ") + std::strerror(errno);
            return false;
        }
        for (std::size_t i = 0; ready > 0 && i < ends.size(); ++i) {
            if (fds[i].revents & POLLNVAL) {
                error = ends[i]->path() + " failed";
                return false;
            }
            if (!(fds[i].revents & POLLIN)) continue;
            uint8_t buf[1024];
            const ssize_t n = ::read(ends[i]->master(), buf, sizeof buf);
            if (n <= 0) continue;
            take_speed(*ends[i], i, baud, bus);
            bus.write(i, buf, std::size_t(n), now());
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app;
    sys::cli_defaults(app);
    std::string ends_text, baud_text, links_dir;
    bool help = false, version = false, echo = false;
    app.add_flag("-h,--help", help);
    app.add_flag("--version", version);
    CLI::Option* ends_opt = app.add_option("--ends", ends_text);
    CLI::Option* baud_opt = app.add_option("--baud", baud_text);
    app.add_flag("--echo", echo);
    app.add_option("--links", links_dir);
    std::string error;
    if (!sys::cli_parse(app, argc, argv, error)) return usage_error(error);
    if (help) {
        std::fputs(sys::help_text(kHelp).c_str(), stdout);
        return 0;
    }
    if (version) {
        std::fputs("ptybus " MIRVAK_VERSION "\n", stdout);
        return 0;
    }
    long count = 3, baud = 9600;
    if (ends_opt->count() > 0 && !sys::parse_whole_number(ends_text, 2, kMaxEnds, count))
        return usage_error("--ends " + ends_text + ": not a whole number from 2 to " +
                           std::to_string(kMaxEnds));
    if (baud_opt->count() > 0 &&
        (!sys::parse_whole_number(baud_text, 1, 4000000, baud) || !sys::baud_supported(baud)))
        return usage_error("--baud " + baud_text + ": not one of " + sys::baud_list());
    if (!links_dir.empty()) {
        struct stat st {};
        if (::lstat(links_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return usage_error("--links " + links_dir + " is not a folder");
    }

    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = on_stop;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    sa.sa_handler = on_report;
    ::sigaction(SIGUSR1, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    // Each end keeps its slave side open too, so an end stays on the bus
    // while no program has it open: programs join and leave by opening and
    // closing its path.
    std::vector<std::unique_ptr<sys::Pty>> ends;
    Links links;
    std::vector<std::string> names;
    for (long i = 0; i < count; ++i) {
        ends.push_back(std::make_unique<sys::Pty>());
        if (!ends.back()->open(error)) {
            std::fprintf(stderr, "ptybus: %s\n", error.c_str());
            return 1;
        }
        std::string name = ends.back()->path();
        // An end nobody has set up is at the bus's speed.
        if (!sys::set_raw_8n1(ends.back()->slave(), baud, name, error)) {
            std::fprintf(stderr, "ptybus: %s\n", sys::one_line(error).c_str());
            return 1;
        }
        if (!links_dir.empty()) {
            const std::string link = links_dir + "/end" + std::to_string(i);
            if (!links.make(name, link, error)) {
                std::fprintf(stderr, "ptybus: %s\n", sys::one_line(error).c_str());
                return 1;
            }
            name = link;
        }
        names.push_back(name);
    }
    for (const std::string& name : names) std::printf("%s\n", name.c_str());
    std::printf("ready\n");
    std::fflush(stdout);

    powersim::Bus bus(ends.size(), powersim::char_time(unsigned(baud)), echo);
    const bool ok = serve(ends, baud, bus, error);
    report(bus);
    links.remove();
    if (!ok) {
        std::fprintf(stderr, "ptybus: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
