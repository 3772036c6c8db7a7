// SPDX-License-Identifier: Apache-2.0
#include "devhost/run/options.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "protocol/yd1363.h"
#include "sys/cli.h"
#include "sys/help.h"
#include "sys/parse.h"
#include "sys/text.h"
#include "sys/tty.h"

namespace devhost {

namespace {

// Reads the whole of `text` as a finite number above 0 and writes `out` only on success, so an
// option that is refused leaves the caller's value as it was. It serves --seconds and also
// --replay-speed, which is a factor and not a time but has the same limits. Fractions and
// exponents pass, as strtod takes them: "2.5" gives 2.5 and "1e3" gives 1000.
bool parse_seconds(const std::string& text, double& out) {
    // An empty word needs its own test: strtod would return 0 for it with `end` on the terminator,
    // so it would look like a fully read number.
    if (text.empty()) return false;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // `*end` refuses trailing text, so "5s" fails at the 's'. isfinite refuses "inf" and "nan",
    // which strtod accepts, and a value such as "1e999" that overflows to infinity. The last test
    // refuses 0 and negatives.
    if (*end != '\0' || !std::isfinite(v) || v <= 0) return false;
    out = v;
    return true;
}

}  // namespace

// Turns the ARG of a --control into the bytes of the request. Only code 300 is decoded, from hex;
// for other codes the characters go through as they are, and whether they make sense is not judged
// here. On failure it returns false with `error` naming the request and `in` empty, since bytes
// are appended only once all the digits have passed.
bool control_input(int code, const std::string& arg, std::vector<unsigned char>& in,
                   std::string& error) {
    // `in` belongs to the caller and may hold earlier bytes; the hex branch appends, so it has to
    // start empty.
    in.clear();
    if (code != 300) {
        // Exactly the characters of `arg`, with no terminating zero added; an empty ARG gives an
        // empty `in`.
        in.assign(arg.begin(), arg.end());
        return true;
    }
    // Hex bytes; blanks, colons and commas between bytes are allowed, and
    // an optional 0x before each byte.
    std::string digits;
    // Collects only the digits, so that pairing them into bytes is a separate step. For "0x07,E8"
    // the first 0x is skipped, 0 and 7 are kept, the comma is skipped, E and 8 are kept: `digits`
    // is "07E8" and `in` becomes the two bytes 0x07 and 0xE8.
    for (std::size_t i = 0; i < arg.size(); ++i) {
        const char c = arg[i];
        if (c == ' ' || c == ':' || c == ',') continue;
        // This has to come before the digit test, because the 0 of a 0x is itself a valid hex
        // digit and would be kept. The bound on i + 1 lets a 0 at the very end count as a plain
        // digit. The extra ++i steps over the x, which would otherwise be refused as no hex digit.
        if (c == '0' && i + 1 < arg.size() && (arg[i + 1] == 'x' || arg[i + 1] == 'X')) {
            ++i;
            continue;
        }
        // A negative value marks a character that is no hex digit. Checking here means the
        // conversion below can use the values without looking at them again.
        if (yd::hex_value(c) < 0) {
            error = "--control 300:" + arg + ": '" + std::string(1, c) + "' is not a hex digit";
            return false;
        }
        digits.push_back(c);
    }
    // Each byte takes two digits, so a leading zero must be written out: "7E8" has three digits
    // and is refused, "07E8" passes. No digits at all is an even count and gives zero bytes.
    if (digits.size() % 2 != 0) {
        error = "--control 300:" + arg + ": odd number of hex digits";
        return false;
    }
    // Two digits at a time, the high half first: for "E8" that is 14 << 4 = 224, or-ed with 8,
    // giving 232. The even count checked above keeps digits[i + 1] inside the string.
    for (std::size_t i = 0; i < digits.size(); i += 2)
        in.push_back(static_cast<unsigned char>(yd::hex_value(digits[i]) << 4 |
                                                yd::hex_value(digits[i + 1])));
    return true;
}

namespace {

// The words CLI11 read for the options whose values are judged here, so
// that each message names the option and the value it got.
struct Words {
    // Numbers are held as the text that was typed; the judge functions below convert them into
    // Options after the parse has succeeded.
    std::string data_id, rounds, seconds, format, view, retention, baud, address, replay_speed;
    std::vector<std::string> controls;
    // Handles to the options, owned by the CLI::App and usable only while it lives. They have no
    // value until declare() sets them. Their count() tells an option that was not given from one
    // given with an empty or default-looking value, which the strings alone cannot.
    CLI::Option *data_id_opt, *simulate, *port, *replay, *rounds_opt, *seconds_opt, *format_opt,
        *retention_opt, *baud_opt, *address_opt, *view_opt, *replay_speed_opt;
};

// Every option of a run, read into `o` or, to be judged, into `w`.
void declare(CLI::App& app, Options& o, Words& w) {
    // Comes before the first add_option because CLI11 copies an app's option defaults into each
    // option when it is added; a default set later would not reach the options already there.
    sys::cli_defaults(app);
    // disable_flag_override makes CLI11 refuse a value that contradicts the flag, such as
    // --help=false; being given is what sets it. The same holds for the other flags below.
    app.add_flag("-h,--help", o.help)->disable_flag_override();
    app.add_flag("--version", o.version)->disable_flag_override();
    app.add_option("--plugin", o.plugin);
    app.add_option("--powersim", o.powersim);
    app.add_option("--settings", o.settings);
    w.data_id_opt = app.add_option("--data-id", w.data_id);
    // The scenario is optional: the next word, unless it is an option.
    w.simulate = app.add_option("--simulate", o.scenario)->expected(0, 1);
    // The device goes straight into `o`, as it needs no conversion. The handle is kept all the
    // same, because judge_source() has to know which of the sources were given.
    w.port = app.add_option("--port", o.port);
    w.baud_opt = app.add_option("--baud", w.baud);
    w.address_opt = app.add_option("--address", w.address);
    app.add_flag("--echo", o.echo)->disable_flag_override();
    w.replay = app.add_option("--replay", o.replay);
    w.replay_speed_opt = app.add_option("--replay-speed", w.replay_speed);
    w.rounds_opt = app.add_option("--rounds", w.rounds);
    w.seconds_opt = app.add_option("--seconds", w.seconds);
    w.format_opt = app.add_option("--format", w.format);
    w.view_opt = app.add_option("--view", w.view);
    app.add_option("--output", o.output);
    app.add_option("--plugin-log", o.plugin_log);
    app.add_flag("--trace", o.trace)->disable_flag_override();
    app.add_flag("--quiet", o.quiet)->disable_flag_override();
    // One value an occurrence: a word after it is no second query.
    app.add_option("--query", o.queries)
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    // Unlike the queries, these words go to `w`: each one has to be split and its ARG decoded
    // before it can become a ControlRequest. TakeAll keeps repeated options in the order typed.
    app.add_option("--control", w.controls)
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--load-cache", o.load_cache);
    app.add_option("--save-cache", o.save_cache);
    app.add_option("--db", o.db);
    w.retention_opt = app.add_option("--db-retention-days", w.retention);
    app.add_option("--capture", o.capture);
    app.add_flag("--shadow", o.shadow)->disable_flag_override();
}

// At most one source.
bool judge_source(const Words& w, Options& o, std::string& error) {
    int sources = 0;
    // Counts the kinds of source given, not their values. --simulate may stand without a scenario,
    // so an empty o.scenario would not show whether it was there; its count does. For --port and
    // --replay together `sources` is 2 and the run is refused.
    for (const CLI::Option* s : {w.simulate, w.port, w.replay}) sources += s->count() > 0;
    if (sources > 1) {
        error = "choose one of --simulate, --port and --replay";
        return false;
    }
    // At most one of these three can hold after the check above, so their order does not matter.
    // When none holds, o.source keeps the value it came with.
    if (w.simulate->count() > 0) o.source = Source::Simulate;
    if (w.port->count() > 0) o.source = Source::Port;
    if (w.replay->count() > 0) o.source = Source::Replay;
    // Shadowing listens to the units' ports: no other source, and nothing
    // of devhost's own may go on a line another master polls.
    if (o.shadow && (w.simulate->count() > 0 || w.replay->count() > 0)) {
        error = "--shadow listens to the units' ports: not with --simulate or --replay";
        return false;
    }
    // Looks at the raw words, since o.controls is filled only later by judge_requests(). A run
    // with both options is therefore refused for the combination, before the form of any request
    // is looked at.
    if (o.shadow && !w.controls.empty()) {
        error = "--shadow never writes to the line: not with --control";
        return false;
    }
    return true;
}

// The one unit's line speed and address.
bool judge_unit(const Words& w, Options& o, std::string& error) {
    // An option that was not given leaves its field in `o` alone, here and for the address. How
    // many units there are is not judged here, as the settings file is not read while options are
    // parsed.
    if (w.baud_opt->count() > 0) {
        long baud = 0;
        // The range only bounds the number; baud_supported() then decides, so a whole number
        // within the range can still be refused. The || matters: `baud` is looked up only after it
        // has been parsed. Both failures give the same message with the list of speeds.
        if (!sys::parse_whole_number(w.baud, 1, 10000000L, baud) || !sys::baud_supported(baud)) {
            error = "--baud " + w.baud + ": choose one of " + sys::baud_list();
            return false;
        }
        o.baud = baud;
    }
    if (w.address_opt->count() > 0) {
        long address = 0;
        // Both ends are included: 1 and 254 pass, 0 and 255 are refused. The range also makes the
        // cast to unsigned below exact.
        if (!sys::parse_whole_number(w.address, 1, 254, address)) {
            error = "--address " + w.address + ": not a whole number from 1 to 254";
            return false;
        }
        o.address = unsigned(address);
    }
    return true;
}

// The data id, the stop rules, the format and the database's retention.
bool judge_values(const Words& w, Options& o, std::string& error) {
    // long long, so that the largest data id, 4294967295, fits even where long has 32 bits.
    long long n = 0;
    if (w.data_id_opt->count() > 0) {
        if (!sys::parse_whole_number(w.data_id, 0, 0xFFFFFFFFL, n)) {
            error = "--data-id " + w.data_id + ": not a whole number from 0 to 4294967295";
            return false;
        }
        o.data_id = unsigned(n);
        // Kept apart from the number so that a typed --data-id can be told from the default, even
        // when the two are equal.
        o.data_id_given = true;
    }
    // The number is parsed straight into o.rounds, and only when the option was given. A typed 0
    // is refused: in the loop's StopRules 0 means no limit, which is had by leaving the option
    // out.
    if (w.rounds_opt->count() > 0 && !sys::parse_whole_number(w.rounds, 1, 1000000000L, o.rounds)) {
        error = "--rounds " + w.rounds + ": not a whole number from 1 to 1000000000";
        return false;
    }
    // As with --rounds, the smallest accepted value lies above 0, so a typed value cannot be taken
    // for the 0 that stands for no time limit in StopRules.
    if (w.seconds_opt->count() > 0 && !parse_seconds(w.seconds, o.seconds)) {
        error = "--seconds " + w.seconds + ": not a number of seconds above 0";
        return false;
    }
    if (w.replay_speed_opt->count() > 0) {
        // Checked before the value itself, so --replay-speed without --replay is reported as such
        // even when its number is bad too.
        if (w.replay->count() == 0) {
            error = "--replay-speed goes with --replay";
            return false;
        }
        // 0 stands for max from here on. It cannot be typed as a number, because parse_seconds()
        // refuses it, so the two meanings do not collide. The upper limit is tested on the parsed
        // value: 1000000 passes, 1000001 does not.
        if (w.replay_speed == "max")
            o.replay_speed = 0;
        else if (!parse_seconds(w.replay_speed, o.replay_speed) || o.replay_speed > 1e6) {
            error =
                "--replay-speed " + w.replay_speed + ": not max or a number above 0 up to 1000000";
            return false;
        }
    }
    // The format has to be settled before --view is judged, since that check reads o.format. The
    // words are matched exactly, so "Table" is refused.
    if (w.format_opt->count() > 0) {
        if (w.format == "table")
            o.format = Format::Table;
        else if (w.format == "jsonl")
            o.format = Format::Jsonl;
        else {
            error = "--format " + w.format + ": choose table or jsonl";
            return false;
        }
    }
    if (w.view_opt->count() > 0) {
        if (w.view == "redraw")
            o.view = View::Redraw;
        else if (w.view == "scroll")
            o.view = View::Scroll;
        else {
            error = "--view " + w.view + ": choose redraw or scroll";
            return false;
        }
        // Tests o.format rather than the typed word, so it relies on the --format block above
        // having run. A bad --view word is reported first, ahead of this conflict.
        if (o.format == Format::Jsonl) {
            error = "--view is for the table view, not --format jsonl";
            return false;
        }
    }
    if (w.retention_opt->count() > 0) {
        // Parsed here and not with parse_seconds(), because 0 is a valid answer: it keeps the
        // whole history. Otherwise the rules are the same: the whole word must be read and be
        // finite, and part days such as 0.5 are allowed.
        char* end = nullptr;
        const double days = std::strtod(w.retention.c_str(), &end);
        if (w.retention.empty() || *end != '\0' || !std::isfinite(days) || days < 0) {
            error = "--db-retention-days " + w.retention + ": not a number of days, 0 or more";
            return false;
        }
        // o.db was filled by the parse itself, so --db may stand before or after this option on
        // the command line.
        if (o.db.empty()) {
            error = "--db-retention-days needs --db";
            return false;
        }
        o.db_retention_days = days;
    }
    return true;
}

// The queries' names and the control requests.
bool judge_requests(const Words& w, Options& o, std::string& error) {
    // A value's name: the plug-in's names are short words.
    for (const std::string& q : o.queries) {
        // Counts bytes, as std::string does. The message quotes only the first 32 of them, so an
        // overlong name does not flood the terminal.
        if (q.size() > 256) {  // an empty one is refused as no value
            error =
                "--query " + q.substr(0, 32) + "...: a value's name must have 1 to 256 characters";
            return false;
        }
    }
    for (const std::string& v : w.controls) {
        // Splits at the first colon only; later ones belong to ARG. That is what lets JSON
        // through: 310:{"signal_id":"006201"} gives code 310 and the whole object as ARG.
        const auto colon = v.find(':');
        long code = 0;
        // The limits are those of a 32-bit int, which makes the cast to int below exact. The lower
        // one is written as -2147483647L - 1 because 2147483648, the number a minus sign would be
        // put before, does not fit a 32-bit long. Negative codes are accepted.
        if (colon == std::string::npos ||
            !sys::parse_whole_number(v.substr(0, colon), -2147483647L - 1, 2147483647L, code)) {
            error = "--control " + v + ": expected CODE:ARG with a whole-number CODE";
            return false;
        }
        ControlRequest c;
        c.code = int(code);
        // The text after the colon is kept as typed next to the bytes made from it. With nothing
        // after the colon, as in "320:", it is empty; substr allows a start at the very end.
        c.arg = v.substr(colon + 1);
        // control_input() has set `error` when it fails. The first bad request ends the judging,
        // and requests before it are already in o.controls, so `o` is not to be used after a
        // failure.
        if (!control_input(c.code, c.arg, c.in, error)) return false;
        // Appended in command-line order, which is the order HostLoop's index into its controls
        // follows when it sends them one at a time.
        o.controls.push_back(c);
    }
    return true;
}

// Parses in two stages: CLI11 splits argv into `o` and `w`, then the judge functions check and
// convert the words. declare() binds references to `o` and `w` inside `app`, so both must stay in
// place until cli_parse() is done; and the handles in `w` need `app` alive until the last judge
// returns.
bool parse(int argc, char** argv, Options& o, std::string& error) {
    CLI::App app;
    Words w;
    declare(app, o, w);
    if (!sys::cli_parse(app, argc, argv, error)) return false;
    // Help and version win over bad values: with "--help --rounds abc" the parse succeeds, since
    // the rounds are still only a word, and nothing is judged. The caller must look at these two
    // flags first, as the other values in `o` may be unconverted then.
    if (o.help || o.version) return true;
    // The && chain stops at the first failure, so one message is reported however many options are
    // wrong. judge_source() goes first: a clash of sources is named before any single value.
    return judge_source(w, o, error) && judge_unit(w, o, error) && judge_values(w, o, error) &&
           judge_requests(w, o, error);
}

}  // namespace

// The messages quote values from argv: one line whatever they hold.
bool parse_options(int argc, char** argv, Options& o, std::string& error) {
    // A true return means a run, a help text or a version was asked for. On false only `error` is
    // of use, since `o` may be partly filled.
    if (parse(argc, argv, o, error)) return true;
    // Done once here for all the messages, so the judge functions can put typed values into theirs
    // without each having to deal with line breaks.
    error = sys::one_line(error);
    return false;
}

sys::Help run_help() {
    return {
        {"devhost [OPTION]...", "devhost COMMAND [OPTION]..."},
        "Loads the mirvak_419 device plug-in as the site host does and polls 48 V DC power "
        "systems with it: against the simulator (the default), a real unit on a serial line, "
        "or a capture from the field. A COMMAND first runs that instead (devhost COMMAND "
        "--help).",
        {
            {"Plug-in and units",
             {{"--plugin PATH",
               "the plug-in to load (default: mirvak_419.so beside devhost, else in "
               "../lib/mirvak from devhost's folder)"},
              {"--settings FILE",
               "JSON settings: one object for one unit, or an array of objects for several "
               "units on several ports (default: built-in demo settings, see below)"},
              {"--data-id N",
               "data id of the first unit; unit k gets N+k unless its settings carry "
               "\"data_id\" (default 1)"},
              {"--baud N", "the unit's line speed, for its \"baud_rate\" (one unit only)"},
              {"--address N",
               "the unit's address ADR, 1..254, for its \"address\" (one unit only); with "
               "--port the common case needs no settings file:\n"
               "  devhost --port /dev/serial/by-id/... --baud 19200 --address 2\n"
               "(the line is 8 data bits, no parity, 1 stop bit, as units of this protocol "
               "use)"},
              {"--echo",
               "the unit's adapter hears its own writes (two-wire adapters often do): each "
               "echo of a command is dropped quietly; without it the first echo is dropped and "
               "said once a port (one unit only; the settings' \"echo\")"}}},
            {"Source (one of)",
             {{"--simulate [SCENARIO]",
               "run powersim on a pseudo-terminal, one per line (units naming the same "
               "\"port\" share one, serving each address), at each unit's address, with the "
               "scenario file (default: the built-in demo scenario: the AC input fails and "
               "returns, the DC bus dips below its low threshold); stops when the scenario "
               "ends"},
              {"--port DEVICE",
               "poll a real unit on a tty (for the units whose settings name "
               "no \"port\")"},
              {"--replay FILE",
               "answer each command, in order, with the next reply frame of FILE: one wire "
               "frame per line, from ~ to the checksum, the CR optional, lines starting with # "
               "are comments; stops when the file is used up. Each line (units naming the same "
               "\"port\") replays the file from its start; a capture made with --capture gives "
               "each unit the answers its commands got. The capture's first line gives the "
               "command that replays it."},
              {"--replay-speed N|max",
               "how fast the plug-in's clock runs in a replay: max (the default) moves it on to "
               "the next second whenever every unit waits only for it, so the replay takes as "
               "long as the plug-in needs and the records and alarms are those of the visit; N "
               "runs it N times as fast as real time (1: at the pace of the visit, for a "
               "program that watches the run). Events carry the times the capture recorded"},
              {"--shadow",
               "listen to the units' ports (read-only) while another master polls them, and "
               "answer the plug-in's commands with the replies that master got: the records and "
               "alarms the site host should publish, and one error event where the master's "
               "command sequence first departs from the plug-in's (devhost monitor --shadow is "
               "the same)"},
              {"--powersim PATH", "the simulator binary (default: powersim beside devhost)"}},
             "With none of these, units whose settings name a \"port\" are polled there and "
             "the others run against the simulator."},
            {"Run length",
             {{"--rounds N",
               "stop once every unit has published N polling rounds; a unit that completes no "
               "round in 10 tries in a row is given up (its reason said, exit status 1)"},
              {"--seconds S",
               "stop after S seconds (past the steady clock's range, some 140 years: no time "
               "limit)"}},
             "Default: until the source ends, or SIGINT, SIGTERM or SIGHUP; a second signal "
             "ends devhost at once."},
            {"Output",
             {{"--format table|jsonl",
               "table: a compact view of each published round, alarm starts and ends, "
               "progress on standard error (the default when the output is a terminal); "
               "jsonl: one JSON object per line (the default otherwise)"},
              {"--view redraw|scroll",
               "the table view at a terminal redraws one screen in place (the default there: "
               "each unit's last round and when it was last heard, the latest alarms and "
               "errors below; the story is written out when devhost ends); scroll: a block of "
               "lines per round, as off a terminal"},
              {"--output FILE", "write the output to FILE instead of standard output"},
              {"--trace",
               "also report every command and reply (and, with --db, the database's write "
               "times at the end)"},
              {"--quiet",
               "standard error carries only errors, warnings and the summary (no progress, no "
               "plug-in version, no round lines; the plug-in's own lines go to its log or are "
               "dropped)"},
              {"--plugin-log FILE",
               "send the plug-in's standard output to FILE (e.g. "
               "/dev/null)"}},
             "The plug-in's own diagnostic lines go to the process's standard output. When "
             "that is a terminal they go to $XDG_STATE_HOME/mirvak/plugin.log (default "
             "~/.local/state/mirvak/plugin.log), named at the start; when devhost's output "
             "goes to standard output otherwise, the plug-in's standard output is moved to "
             "standard error, so the jsonl stream carries nothing else; with --output FILE "
             "the plug-in keeps standard output. Colours at a terminal unless NO_COLOR is set "
             "or TERM is dumb. devhost's lines on standard error start with the UTC time when "
             "standard error is neither a terminal nor the journal (JOURNAL_STREAM). Events "
             "(jsonl): publish, alarm, history, query, control, error, and with --trace "
             "command and reply; every line has \"event\", \"unit\" "
             "and \"data_id\"."},
            {"Requests",
             {{"--query NAME", "after the rounds, query the value NAME (\"out_v\", \"ac\")"},
              {"--control CODE:ARG",
               "once the first round has ended, send a control request and report its result "
               "when the reply is handled: ARG is hex bytes for 300 (7 bytes, e.g. "
               "300:07E8050F0C0000), JSON for 310 (e.g. "
               "'310:{\"signal_id\":\"006201\",\"SetValue\":\"53.5\"}'), the signal id for 320 "
               "(e.g. 320:419500201001)"},
              {"--load-cache FILE",
               "hand the 763-byte record image in FILE to the plug-in before polling (several "
               "units: FILE.<data id>)"},
              {"--save-cache FILE",
               "write the last published record to FILE (several units: FILE.<data id>)"},
              {"--capture FILE",
               "write every frame the lines carry, as received, to FILE in the --replay "
               "format, with the time, unit and command of each and markers for time-outs and "
               "refused frames"}}},
            {"Site database",
             {{"--db FILE",
               "record the run in the SQLite database FILE (created when missing): units, "
               "every history record, alarm starts and ends, the cache, the host thresholds, "
               "frame-layer errors per minute. Each round is committed before its publish "
               "line. On start, without --load-cache, each unit's cached record goes to the "
               "plug-in first, and alarms open in FILE stay open (not reported anew). One "
               "devhost at a time per FILE (the lock FILE.lock); a write that fails is "
               "reported, once and then at most every minute, and polling goes on."},
              {"--db-retention-days N",
               "history older than N days is pruned, in small batches (default 30; 0 keeps "
               "everything)"}},
             "devhost export and devhost report read FILE."},
            {"Other",
             {{"-h, --help", "this text"}, {"--version", "print \"devhost VERSION\" and exit"}}},
            {"Settings keys of a unit",
             {{"\"port\"", "serial device, e.g. \"/dev/ttyS1\""},
              {"\"address\"", "unit address ADR, 1..254 (default 1)"},
              {"\"baud_rate\"", "line speed (default 9600); units sharing a \"port\" must agree"},
              {"\"echo\"", "true: the unit's adapter hears its own writes (see --echo)"},
              {"\"turnaround_ms\"",
               "quiet time on the line between a reply and the next command, 0..10000 "
               "(default 0; the line takes the largest of its units)"},
              {"\"response_timeout_ms\"", "how long to wait for a reply (default 1000)"},
              {"\"data_id\"", "this unit's data id (devhost's own key)"},
              {"\"appSetting\"",
               "the plug-in's keys: has_ac, has_dc, no_dc_number, has_a, has_b, has_c, "
               "dc_i_adjust, b_mode (alarm mode: 1 input power failure, 2 the AC and DC rules, "
               "3 also reads thresholdSetting)"},
              {"\"thresholdSetting\"", "per signal key: SignalName, NMAlarmID, ID, SignalNumber"},
              {"\"hostThresholds\"",
               "the host's alarm level and threshold per alarm id, e.g. {\"210600320010\": "
               "{\"level\": 2, \"value\": 47.0}}: level a whole number, 0 or no entry switches "
               "the rule off; value a number"}},
             "Every value may be a string or a number. Built-in demo settings: alarm mode 2 "
             "(\"b_mode\": \"2\"), AC over-voltage 280 V, under-voltage and power cut 150 V "
             "(fixed in the plug-in), frequency high above 52 Hz and low below 48 Hz, DC bus "
             "low below 47 V, very low below 45 V, high above 57.5 V."},
        },
        {{"0", "success (--rounds, --seconds, the source's end, q in the table view)"},
         {"1",
          "run-time failure: the plug-in not loadable, a unit whose port never opened, a port "
          "another program holds, a unit given up under --rounds, a pseudo-terminal port hung up, "
          "the simulator not startable or killed, no polled round "
          "published, a published round not stored in the database, a unit silent for the last "
          "part "
          "of the run (no polled round in its last minute, or in its last 10 tries)"},
         {"2",
          "bad usage, bad settings, an input file unreadable or malformed, a port that is no "
          "terminal, an output file that cannot be made or that names an input, a database "
          "file or another output, or a database refused, before any unit starts (a --simulate "
          "scenario is judged by powersim --check)"},
         {"129, 130, 143",
          "stopped by SIGHUP, SIGINT or SIGTERM with nothing failed: devhost tidies up, writes "
          "its summary and ends by that signal"}},
        "devhost-export(1), devhost-monitor(1), devhost-ports(1), devhost-report(1), "
        "devhost-scan(1), powersim(1), ptybus(1); README-devhost.md",
    };
}

}  // namespace devhost
