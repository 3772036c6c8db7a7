// SPDX-License-Identifier: Apache-2.0
#include "devhost/scan/scan.h"

#include <errno.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "devhost/output/json.h"
#include "devhost/say.h"
#include "devhost/scan/next_step.h"
#include "devhost/scan/probe.h"
#include "devhost/scan/report.h"
#include "devhost/scan/scanner.h"
#include "sys/cli.h"
#include "sys/help.h"
#include "sys/io.h"
#include "sys/out_path.h"
#include "sys/signals.h"
#include "sys/tty.h"

namespace devhost {

namespace {

using scan_cmd::Options;

// Runs the scan command from its arguments to its exit status. The options are parsed and the port
// checked before it is opened; then a Scanner listens, and only if that allows it is the time
// bound announced and the scan run. The Scanner carries the findings, the stop signal and the
// output's state from step to step, and finish turns them into results, advice on what to run next
// and a status. Messages go through say_as, while JSON objects go through the Scanner's emit,
// which keeps track of failed writes.
const sys::Help kHelp = {
    {"devhost scan --port P [--baud LIST] [--address RANGE] [OPTION]..."},
    "Finds the units on a line. First it listens, says what it heard, and sends nothing if it "
    "heard traffic: another master is polling the line, and two masters garble each other. Then "
    "at each speed it sends \"get protocol version\" (CID2 0x4F) to each address; each unit "
    "that answers is asked for its address (0x50) and its maker information (0x51). An address "
    "whose reply comes garbled is told as probably two units at one address. What answered goes "
    "to standard output, with the devhost command that polls it (on a line another master "
    "polls: the monitor and shadow commands, which send nothing); progress to standard error. "
    "The scan states before it starts the most it can take, whatever the line sends.",
    {{"Options",
      {{"--port P", "the line: a serial port or a pseudo-terminal"},
       {"--baud LIST",
        "the speeds to try, in order (default 1200,2400,4800,9600,19200,38400,57600,115200)"},
       {"--address RANGE",
        "the addresses to ask, e.g. 1-32, 2,7,200 or 1-8,200, 1 to 254 (default 1-32: an "
        "RS-485 segment carries at most 32 standard unit loads, and sites number their units "
        "from 1)"},
       {"--timeout-ms MS",
        "how long a unit may take from the command's end to its reply's start (default 100); "
        "each command waits that plus the line time of the command and its reply at the speed"},
       {"--listen-ms MS",
        "how long to listen before sending anything (default 12000: a master that polls every "
        "10 s is heard; 0: not at all); once something is heard, 2 s more"},
       {"--force", "scan even when traffic was heard"},
       {"--format F",
        "table (default) or jsonl: one object a line, \"scanning\" (port, bauds, addresses, "
        "at_most_s, more_each_unit_s), one \"unit\" a unit found (baud, address, version, "
        "version_rtn, latency_ms, reported_address or address_rtn, maker_info as hex or "
        "maker_rtn, device, software, maker when the information has the common layout), "
        "\"garbled\" for an address whose reply came garbled (baud, address, characters, "
        "bad_frames, probable_cause: \"address clash\" or \"line not quiet\", after_reply), "
        "\"late\" for "
        "a reply after its time-out, and \"done\" (complete, probes, found, garbled, seconds, "
        "stopped, not_asked: the speeds and addresses an interrupted scan did not ask; next: "
        "the commands to run next, each purpose, command and the settings_file and settings "
        "it reads; notes), or \"heard\" when another master kept it from sending (baud, "
        "frames, addresses, next, notes)"},
       {"-h, --help", "this text"}}}},
    {{"0", "the scan ran (whether or not a unit answered)"},
     {"1", "traffic was heard and nothing was sent, or the port failed"},
     {"2", "bad usage, or a port that is no terminal"},
     {"130, 143",
      "interrupted by SIGINT or SIGTERM (129: SIGHUP); what answered so far is "
      "printed, with what was not asked"}},
    "devhost(1), devhost-monitor(1), devhost-ports(1), ptybus(1)",
};

// Serves as the default of --baud and, in what_next, as the list of speeds handed to next_steps.
// The help text spells out the same list and has to change with it.
const char* const kDefaultBauds = "1200,2400,4800,9600,19200,38400,57600,115200";
// Also written out in the help text, so the two have to be changed together.
const char* const kDefaultAddresses = "1-32";

bool parse(int argc, char** argv, Options& o, std::string& error) {
    CLI::App app;
    sys::cli_defaults(app);
    // The lists start as their default text and pass through the same parsers as a user's. The
    // numbers are read as text too, so that a message can quote what was typed.
    std::string bauds = kDefaultBauds, addresses = kDefaultAddresses, timeout, listen, format;
    app.add_flag("-h,--help", o.help);
    app.add_option("--port", o.port);
    app.add_option("--baud", bauds);
    app.add_option("--address", addresses);
    CLI::Option* timeout_opt = app.add_option("--timeout-ms", timeout);
    CLI::Option* listen_opt = app.add_option("--listen-ms", listen);
    app.add_flag("--force", o.force);
    CLI::Option* format_opt = app.add_option("--format", format);
    // From here on the order matters: a syntax error comes first, then help, then the checks of
    // values.
    if (!sys::cli_parse(app, argc, argv, error, "devhost scan --help")) return false;
    // Before the check for --port, so that help can be had without naming a port.
    if (o.help) return true;
    if (o.port.empty()) {
        error = "--port P is required";
        return false;
    }
    std::string why;
    if (!scan::parse_bauds(bauds, o.bauds, why)) {
        error = "--baud: " + why;
        return false;
    }
    if (!scan::parse_addresses(addresses, o.addresses, why)) {
        error = "--address: " + why;
        return false;
    }
    // count() tells an absent option from one given with an empty value: the first keeps the
    // default in Options, the second is parsed and checked. 0 is refused here, but not for
    // --listen-ms, where it means no listening.
    if (timeout_opt->count() > 0 && !sys::parse_whole_number(timeout, 1, 60000, o.timeout_ms)) {
        error = "--timeout-ms " + timeout + ": not a whole number from 1 to 60000";
        return false;
    }
    if (listen_opt->count() > 0 && !sys::parse_whole_number(listen, 0, 600000, o.listen_ms)) {
        error = "--listen-ms " + listen + ": not a whole number from 0 to 600000";
        return false;
    }
    if (format_opt->count() > 0) {
        if (format != "table" && format != "jsonl") {
            error = "--format " + format + ": table or jsonl";
            return false;
        }
        o.jsonl = format == "jsonl";
    }
    return true;
}

// Zero takes the plural, as in "0 units".
std::string count_text(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The bound before the scan starts: it holds whatever the line brings.
void announce(const Options& o, scan_cmd::Scanner& s) {
    // The bounds count in seconds. With 100 ms, 9600 baud alone and 32 addresses, `bound` is 32 x
    // 0.258 = 8.3 s and `each` is 2 x (0.258 + 0.392) = 1.3 s. The listening is not in them; it is
    // over when this is called.
    const double turnaround = double(o.timeout_ms) / 1000;
    const double bound = scan::scan_bound(o.bauds, o.addresses.size(), turnaround);
    const double each = scan::unit_bound(o.bauds, turnaround);
    // Said in both formats; the object below repeats the numbers for programs that read standard
    // output.
    say_as("scan", "scanning " + count_text(o.bauds.size(), "speed", "speeds") + " x " +
                       count_text(o.addresses.size(), "address", "addresses") + ": at most " +
                       scan_cmd::seconds_text(bound) + " s, and " + scan_cmd::seconds_text(each) +
                       " s more for each unit that answers");
    if (!o.jsonl) return;
    JsonLine l;
    l.field("event", "scanning").field("port", o.port);
    l.begin_array("bauds");
    for (long b : o.bauds) l.value(b);
    l.end_array().begin_array("addresses");
    for (int a : o.addresses) l.value(a);
    l.end_array().field("at_most_s", std::round(bound * 10) / 10);
    l.field("more_each_unit_s", std::round(each * 10) / 10);
    // Sent through the Scanner, so that a failed write shows later in output_failed(), which
    // finish asks for.
    s.emit(l);
}

// What to run next: the command that polls what was found, or on a line
// another master polls, those that listen to it and shadow it.
scan_cmd::NextSteps what_next(const Options& o, const scan_cmd::Scanner& s) {
    // The default speeds and not those of --baud, so the advice does not depend on which speeds
    // this scan was told to try.
    std::vector<long> speeds;
    std::string ignored;
    scan::parse_bauds(kDefaultBauds, speeds, ignored);
    return scan_cmd::next_steps(program_invocation_name, o.port, s.found(), s.master(), speeds);
}

// The results, the summary, and the exit status: a stop signal's by the
// shell's convention (128 + its number: 130 for SIGINT, 143 for SIGTERM).
sys::ExitStatus finish(const Options& o, scan_cmd::Scanner& s, bool ran, bool ok) {
    bool failed = s.output_failed();
    // A listen that heard a master still tells how to work beside it.
    const bool tell_next = ran || (s.master().heard && s.stop_signal() == 0);
    const scan_cmd::NextSteps next = what_next(o, s);
    if (tell_next && o.jsonl) {
        // When `ran` is false, tell_next holds only because a master was heard, so the other
        // object is the right one. The next steps are added to the same object before it is sent,
        // which keeps the output at one object a line.
        JsonLine l = ran ? scan_cmd::done_json(s, ok) : scan_cmd::heard_json(s.master());
        scan_cmd::next_json(l, next);
        s.emit(l);
        // Asked again because the value taken at the top is older than this last write.
        failed = s.output_failed();
    } else if (tell_next) {
        // After a listen that kept the scan from sending there are no results, and the next steps
        // are printed alone.
        if (ran) scan_cmd::print_results(s, failed);
        for (const std::string& line : scan_cmd::next_lines(next))
            failed = std::printf("%s\n", line.c_str()) < 0 || failed;
        // printf may only fill the buffer; a full disk or a closed pipe can first show at the
        // flush, so its result counts as well.
        failed = std::fflush(stdout) != 0 || failed;
    }
    // A complete scan reads "(8 speeds x 32 addresses)"; one cut short reads "(of 8 speeds x 32
    // addresses)", because the product is then what was planned and not what was done.
    if (ran)
        say_as("scan", count_text(s.probes(), "probe", "probes") + " (" + (ok ? "" : "of ") +
                           count_text(o.bauds.size(), "speed", "speeds") + " x " +
                           count_text(o.addresses.size(), "address", "addresses") + ") in " +
                           scan_cmd::seconds_text(s.seconds()) + " s, " +
                           count_text(s.found().size(), "unit", "units") + " found");
    // Lost output outweighs everything after it: even an interrupted scan ends as Failed here,
    // since its results did not arrive.
    if (failed) {
        say_as("scan", "cannot write the results");
        return sys::ExitStatus::Failed;
    }
    // Comes before `ok`, so an interrupted scan returns its signal's status and not plain Failed.
    if (s.stop_signal() != 0) return static_cast<sys::ExitStatus>(128 + s.stop_signal());
    return ok ? sys::ExitStatus::Done : sys::ExitStatus::Failed;
}

}  // namespace

// Everything that can be refused as bad input is refused before the port is opened. From the open
// on, each way out has to close the port, which happens in one place below.
sys::ExitStatus scan_command(int argc, char** argv) {
    Options o;
    std::string error;
    if (!parse(argc, argv, o, error)) {
        say_as("scan", error);
        return sys::ExitStatus::BadInput;
    }
    if (o.help) {
        std::fputs(sys::help_text(kHelp).c_str(), stdout);
        return sys::ExitStatus::Done;
    }
    std::string why;
    // Only a port that is no terminal ends here as BadInput. Other trouble with it is left to
    // open_port, whose failure returns Failed.
    if (sys::probe_port(o.port, why) == sys::PortKind::NotTerminal) {
        say_as("scan", why);
        return sys::ExitStatus::BadInput;
    }
    // The results never go onto a line: not the port's, nor another's.
    if (!sys::distinct_outputs({{"standard output", sys::judge_path("-"), ""}},
                               {{"--port", sys::judge_path(o.port), ""}}, error)) {
        say_as("scan", error);
        return sys::ExitStatus::BadInput;
    }
    bool is_tty = false;
    // front() needs a speed to be there: parse_bauds returns true only after it has stored at
    // least one. The port opens at the first speed of the list.
    const int fd =
        sys::open_port(o.port, o.bauds.front(), sys::PortAccess::ReadWrite, false, is_tty, error);
    if (fd < 0) {
        say_as("scan", error);
        return sys::ExitStatus::Failed;
    }
    // Declared before the Scanner that is given it, so it is destroyed after the Scanner.
    sys::SignalPipe signals;
    signals.open();
    scan_cmd::Scanner s(o, fd, signals);
    bool ok = s.listen();
    // Keeps the listen's answer, because `ok` is overwritten by run(). finish needs both: whether
    // the scan started and whether it came to its end.
    const bool ran = ok;
    if (ran) {
        announce(o, s);
        ok = s.run();
    }
    // Closed before the results are printed, so slow output does not hold the port. The Scanner
    // still exists with the old descriptor, so from here on it may be asked for its findings but
    // not to use the line.
    sys::close_port(fd);
    return finish(o, s, ran, ok);
}

}  // namespace devhost
