// powersim: a simulated 48 V power system on a pseudo-terminal or a tty.
// Standard output carries only the pseudo-terminal's path; messages go to
// standard error.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "powersim/runner.h"
#include "powersim/scenario.h"
#include "sys/cli.h"
#include "sys/text.h"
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

// `why` may quote an option's value: shown on one line.
int usage_error(const std::string& why) {
    std::fprintf(stderr, "powersim: %s\n%s", sys::one_line(why).c_str(), kUsage);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // CLI11 reads the words; the values are judged here, so that each
    // message names the option and the value it got.
    CLI::App app;
    sys::cli_defaults(app);
    std::string scenario_file, port, address_text, baud_text;
    bool help = false, version = false, pty = false, pace = false, float_only = false;
    app.add_flag("-h,--help", help);
    app.add_flag("--version", version);
    app.add_option("--scenario", scenario_file);
    CLI::Option* address_opt = app.add_option("--address", address_text);
    app.add_option("--port", port);
    CLI::Option* baud_opt = app.add_option("--baud", baud_text);
    app.add_flag("--pty", pty);
    app.add_flag("--pace", pace);
    app.add_flag("--float", float_only);
    std::string error;
    if (!sys::cli_parse(app, argc, argv, error)) return usage_error(error);
    if (help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (version) {
        std::fputs("powersim " MIRVAK_VERSION "\n", stdout);
        return 0;
    }
    long address = -1;
    if (address_opt->count() > 0 && !sys::parse_whole_number(address_text, 0, 255, address))
        return usage_error("--address " + address_text + ": not a whole number from 0 to 255");
    long baud = 9600;
    if (baud_opt->count() > 0 &&
        (!sys::parse_whole_number(baud_text, 1, 4000000, baud) || !sys::baud_supported(baud)))
        return usage_error("--baud " + baud_text + ": not one of " + sys::baud_list());
    if (pty && !port.empty()) return usage_error("choose one of --pty and --port");

    powersim::LineScenario scenario;
    scenario.units.resize(1);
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
    // Only a terminal is served: a regular file, a FIFO or a device that is
    // no terminal, given by mistake, is bad usage and never opened (opening
    // some devices does something by itself).
    std::string not_terminal;
    if (!port.empty() && sys::probe_port(port, not_terminal) == sys::PortKind::NotTerminal)
        return usage_error("--port " + port + " is not a terminal (" + not_terminal + ")");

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
        fd = sys::open_line(port, baud, false, is_tty, error);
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
