// powersim: a simulated 48 V power system on a pseudo-terminal or a tty.
// Standard output carries only the pseudo-terminal's path; messages go to
// standard error.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "powersim/runner.h"
#include "powersim/scenario.h"
#include "sys/tty.h"

namespace {

std::atomic<bool> g_stop{false};

void on_signal(int) { g_stop.store(true); }

const char kUsage[] =
    "usage: powersim [--scenario FILE] [--address N] [--pty | --port DEVICE] [--baud N]\n"
    "                [--pace] [--float] [--version]\n"
    "\n"
    "A simulated 48 V DC power system answering YD/T 1363.3 commands.\n"
    "  --scenario FILE  one unit's, or several units', values over time and faults on the\n"
    "                   line (JSON, at most 1 MiB, see powersim/README.md)\n"
    "  --address N      a one-unit scenario's address, 0 to 255 (default: the scenario's,\n"
    "                   else 1)\n"
    "  --pty            create a pseudo-terminal and print its path on one line (default)\n"
    "  --port DEVICE    serve a serial port instead\n"
    "  --baud N         the line's speed (default 9600)\n"
    "  --pace           the line's pace, 10 bit times a character, for commands and replies\n"
    "  --float          answer analog commands in floating-point form only (CID2 0x41)\n"
    "It stops when the scenario's duration has run out, or on SIGINT or SIGTERM.\n";

int usage_error(const std::string& why) {
    std::fprintf(stderr, "powersim: %s\n%s", why.c_str(), kUsage);
    return 2;
}

bool parse_unsigned(const char* text, unsigned long max, unsigned long& out) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    char* end = nullptr;
    out = std::strtoul(text, &end, 10);
    return *end == '\0' && out <= max;
}

}  // namespace

int main(int argc, char** argv) {
    std::string scenario_file, port;
    bool pty = false, pace = false, float_only = false;
    long address = -1;
    unsigned long baud = 9600;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        unsigned long n = 0;
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--version") {
            std::fputs("powersim " MIRVAK_VERSION "\n", stdout);
            return 0;
        } else if (arg == "--scenario") {
            if (next == nullptr) return usage_error("--scenario needs a file");
            scenario_file = argv[++i];
        } else if (arg == "--address") {
            if (!parse_unsigned(next, 255, n))
                return usage_error("--address needs a number 0 to 255");
            address = long(n);
            ++i;
        } else if (arg == "--port") {
            if (next == nullptr) return usage_error("--port needs a device");
            port = argv[++i];
        } else if (arg == "--baud") {
            if (!parse_unsigned(next, 4000000, n) || !sys::baud_supported(long(n)))
                return usage_error("--baud needs one of " + sys::baud_list());
            baud = n;
            ++i;
        } else if (arg == "--pty") {
            pty = true;
        } else if (arg == "--pace") {
            pace = true;
        } else if (arg == "--float") {
            float_only = true;
        } else {
            return usage_error("unknown argument " + arg);
        }
    }
    if (pty && !port.empty()) return usage_error("choose one of --pty and --port");

    powersim::LineScenario scenario;
    scenario.units.resize(1);
    std::string error;
    if (!scenario_file.empty() && !powersim::load_line_scenario(scenario_file, scenario, error)) {
        std::fprintf(stderr, "powersim: %s\n", error.c_str());
        return 2;
    }
    if (address >= 0 && scenario.listed)
        return usage_error("--address is for a one-unit scenario; the units of " + scenario_file +
                           " have their own");
    if (address >= 0) scenario.units[0].config.address = uint8_t(address);
    for (powersim::Scenario& unit : scenario.units)
        if (float_only) unit.config.forms = powersim::Forms::Float;
    // Only a terminal is served: a regular file given by mistake is bad
    // usage, and never opened.
    struct stat port_stat {};
    if (!port.empty() && ::stat(port.c_str(), &port_stat) == 0 && !S_ISCHR(port_stat.st_mode))
        return usage_error("--port " + port + " is not a terminal");

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    sys::Pty terminal;
    int fd = -1;
    if (port.empty()) {
        if (!terminal.open(error)) {
            std::fprintf(stderr, "powersim: %s\n", error.c_str());
            return 1;
        }
        fd = terminal.master();
        std::printf("%s\n", terminal.path().c_str());
        std::fflush(stdout);
    } else {
        bool is_tty = false;
        fd = sys::open_line(port, long(baud), false, is_tty, error);
        if (fd < 0) {
            std::fprintf(stderr, "powersim: %s\n", error.c_str());
            return 1;
        }
    }

    powersim::Line line(std::move(scenario));
    powersim::RunOptions options;
    options.pace = pace;
    options.baud = unsigned(baud);
    const bool ok = powersim::serve(line, fd, options, g_stop, error);
    if (port.empty())
        terminal.close();
    else
        ::close(fd);
    if (!ok) {
        std::fprintf(stderr, "powersim: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
