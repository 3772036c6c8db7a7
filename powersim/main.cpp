// SPDX-License-Identifier: Apache-2.0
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
#include "sys/exit_status.h"
#include "sys/help.h"
#include "sys/text.h"
#include "sys/tty.h"

namespace {

std::atomic<bool> g_stop{false};

void on_signal(int) { g_stop.store(true); }

const sys::Help kHelp = {
    {"powersim [OPTION]..."},
    "A simulated 48 V DC power system answering YD/T 1363.3 commands. It stops when the "
    "scenario's duration has run out, or on SIGINT or SIGTERM.",
    {{"Options",
      {{"--scenario FILE",
        "one unit's, or several units', values over time and faults on the line (JSON, at "
        "most 1 MiB, see README-powersim.md)"},
       {"--address N", "a one-unit scenario's address, 0 to 255 (default: the scenario's, else 1)"},
       {"--pty", "create a pseudo-terminal and print its path on one line (default)"},
       {"--port DEVICE", "serve a serial port instead"},
       {"--baud N", "the line's speed (default 9600)"},
       {"--pace", "the line's pace, 10 bit times a character, for commands and replies"},
       {"--float", "answer analog commands in floating-point form only (CID2 0x41)"},
       {"-h, --help", "this text"},
       {"--version", "print \"powersim VERSION\" and exit"}}},
     {"Faults (a scenario's \"faults\", each on the replies its selectors pick)",
      {{"bad_checksum", "the reply's CHKSUM one off"},
       {"wrong_address", "the reply from another ADR"},
       {"rtn", "an error reply with that RTN instead"},
       {"silence", "no reply"},
       {"truncate", "the frame cut short, without its EOI"},
       {"split", "the reply in pieces with pauses between them"},
       {"garbage", "noise just before the SOI (a \"~\" in it begins a frame cut short)"},
       {"delay", "the reply later than the scenario's delay: late, past a time-out"},
       {"doubled", "the same reply twice, the copy after_ms after the first"},
       {"noise", "noise in the turnaround, after_ms after the command; then the reply"},
       {"burst", "another master's command (or a text) after_ms after the reply"}}}},
    {{"0", "the scenario ended, or a signal stopped it"},
     {"1", "the pseudo-terminal or the port could not be opened, or the line failed"},
     {"2", "bad usage, or a scenario that cannot be read or is malformed"}},
    "ptybus(1), devhost(1); README-powersim.md",
};

// `why` may quote an option's value: shown on one line.
sys::ExitStatus usage_error(const std::string& why) {
    std::fprintf(stderr, "powersim: %s\n", sys::one_line(why).c_str());
    return sys::ExitStatus::BadInput;
}

sys::ExitStatus failed(const std::string& why, sys::ExitStatus status) {
    std::fprintf(stderr, "powersim: %s\n", why.c_str());
    return status;
}

// What the command line asks.
struct Args {
    std::string scenario_file, port;
    long address = -1;
    long baud = 9600;
    bool pace = false, float_only = false, check = false;
};

// The command line (CLI11 reads the words; the values are judged here, so
// that each message names the option and the value it got); --help and
// --version end the command here.
sys::Step read_args(int argc, char** argv, Args& a) {
    CLI::App app;
    sys::cli_defaults(app);
    std::string address_text, baud_text;
    bool help = false, version = false, pty = false;
    app.add_flag("-h,--help", help);
    app.add_flag("--version", version);
    app.add_option("--scenario", a.scenario_file);
    CLI::Option* address_opt = app.add_option("--address", address_text);
    app.add_option("--port", a.port);
    CLI::Option* baud_opt = app.add_option("--baud", baud_text);
    app.add_flag("--pty", pty);
    app.add_flag("--pace", a.pace);
    app.add_flag("--float", a.float_only);
    app.add_flag("--check", a.check);
    std::string error;
    if (!sys::cli_parse(app, argc, argv, error)) return usage_error(error);
    if (help || version) {
        std::fputs(help ? sys::help_text(kHelp).c_str() : "powersim " MIRVAK_VERSION "\n", stdout);
        return sys::ExitStatus::Done;
    }
    if (address_opt->count() > 0 && !sys::parse_whole_number(address_text, 0, 255, a.address))
        return usage_error("--address " + address_text + ": not a whole number from 0 to 255");
    if (baud_opt->count() > 0 &&
        (!sys::parse_whole_number(baud_text, 1, 4000000, a.baud) || !sys::baud_supported(a.baud)))
        return usage_error("--baud " + baud_text + ": not one of " + sys::baud_list());
    if (pty && !a.port.empty()) return usage_error("choose one of --pty and --port");
    return std::nullopt;
}

// The scenario, with the command line's address and forms; the port judged.
sys::Step load_scenario(const Args& a, powersim::LineScenario& scenario) {
    scenario.units.resize(1);
    std::string error;
    if (!a.scenario_file.empty() && !powersim::load_line_scenario(a.scenario_file, scenario, error))
        return failed(error, sys::ExitStatus::BadInput);
    if (a.address >= 0 && scenario.listed)
        return usage_error("--address is for a one-unit scenario; the units of " + a.scenario_file +
                           " have their own");
    if (a.address >= 0) scenario.units[0].config.address = uint8_t(a.address);
    for (powersim::Scenario& unit : scenario.units)
        if (a.float_only) unit.config.forms = powersim::Forms::Float;
    // Only a terminal is served: a regular file, a FIFO or a device that is
    // no terminal, given by mistake, is bad usage and never opened (opening
    // some devices does something by itself).
    std::string not_terminal;
    if (!a.port.empty() && sys::probe_port(a.port, not_terminal) == sys::PortKind::NotTerminal)
        return usage_error("--port " + a.port + " is not a terminal (" + not_terminal + ")");
    return std::nullopt;
}

void watch_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

// The line: a new pseudo-terminal (its path on standard output) or --port.
sys::Step open_line(const Args& a, sys::Pty& terminal, int& fd) {
    std::string error;
    if (a.port.empty()) {
        if (!terminal.open(error)) return failed(error, sys::ExitStatus::Failed);
        fd = terminal.master();
        std::printf("%s\n", terminal.path().c_str());
        std::fflush(stdout);
        return std::nullopt;
    }
    bool is_tty = false;
    fd = sys::open_line(a.port, a.baud, false, is_tty, error);
    if (fd < 0) return failed(error, sys::ExitStatus::Failed);
    return std::nullopt;
}

sys::ExitStatus serve(const Args& a, powersim::LineScenario scenario) {
    watch_signals();
    sys::Pty terminal;
    int fd = -1;
    if (sys::Step s = open_line(a, terminal, fd)) return *s;
    powersim::Line line(std::move(scenario));
    powersim::RunOptions options;
    options.pace = a.pace;
    options.baud = unsigned(a.baud);
    std::string error;
    const bool ok = powersim::serve(line, fd, options, g_stop, error);
    if (a.port.empty())
        terminal.close();
    else
        ::close(fd);
    if (!ok) return failed(error, sys::ExitStatus::Failed);
    return sys::ExitStatus::Done;
}

}  // namespace

int main(int argc, char** argv) {
    Args args;
    powersim::LineScenario scenario;
    if (sys::Step s = read_args(argc, argv, args)) return int(*s);
    if (sys::Step s = load_scenario(args, scenario)) return int(*s);
    if (args.check) return int(sys::ExitStatus::Done);
    return int(serve(args, std::move(scenario)));
}
