// SPDX-License-Identifier: Apache-2.0
#include "devhost/monitor/monitor.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "devhost/capture/reader.h"
#include "devhost/capture/writer.h"
#include "devhost/config/settings.h"
#include "devhost/config/unit_line.h"
#include "devhost/framework/frame_line.h"
#include "devhost/monitor/decode.h"
#include "devhost/output/events.h"
#include "devhost/output/json.h"
#include "devhost/output/record_json.h"
#include "devhost/output/wall_clock.h"
#include "devhost/passive/listener.h"
#include "devhost/say.h"
#include "protocol/hex.h"
#include "record/encoding.h"
#include "sys/cli.h"
#include "sys/help.h"
#include "sys/out_path.h"
#include "sys/signals.h"
#include "sys/time_text.h"
#include "sys/tty.h"

namespace devhost {

namespace {

// The anomaly of a reply whose DATAFLAG asks for a read: counted apart from
// the errors.
constexpr char kDataWaiting[] = "data_waiting";

const sys::Help kHelp = {
    {"devhost monitor --port P [--baud B] [OPTION]...",
     "devhost monitor --settings FILE [OPTION]...",
     "devhost monitor --shadow --port P [--address N] | --settings FILE [devhost's options]"},
    "Listens to a line that another master polls, and never writes to it: the port is "
    "opened read-only. Commands and replies are told apart by pairing: a command is followed "
    "by the addressed unit's reply or by silence.\n\n"
    "--shadow runs the plug-in on what it hears, as devhost's run does (the same options: "
    "--plugin, --settings or --port with --address and --baud, --rounds, --seconds, --format, "
    "--output, --db, --capture; see devhost --help): its records and alarms are what a site "
    "host polling the line should publish, and one error event says where the master's "
    "command sequence first departs from the plug-in's (its round, the command's place in "
    "it, the master's and ours).",
    {{"Options",
      {{"--port P", "the line: a serial port or a pseudo-terminal"},
       {"--baud B", "its speed (default 9600)"},
       {"--settings FILE",
        "devhost's settings: one listener on each port the units name, at their "
        "\"baud_rate\"; every event names its \"port\", and a capture names each unit as the "
        "settings do"},
       {"--timeout-ms MS",
        "a command without a reply's start within MS counts as unanswered (default 1000)"},
       {"--stats S", "the summary every S seconds (default 60; 0: at the end only)"},
       {"--seconds S", "stop after S seconds (default: on SIGINT or SIGTERM)"},
       {"--format table|jsonl",
        "table: one line an exchange or anomaly and a block of counts with each summary (the "
        "default at a terminal); jsonl: the events below (the default otherwise)"},
       {"--capture FILE",
        "every exchange in devhost's capture format, the master's commands as its markers: "
        "devhost --replay FILE (with the line's settings) polls it back as the site's master "
        "did"},
       {"--shadow", "run the plug-in on what is heard (above)"},
       {"-h, --help", "this text"}}},
     {"Events",
      {{"listening", "port, baud: the port is open"},
       {"exchange",
        "address, cid1, group, cid2, operation, info (the command's, hex), args (of a control "
        "command), replied, then rtn, meaning, latency_ms (from the command's end to the "
        "reply's start), reply_info (hex), fields (the reply decoded under the record's field "
        "names: ac, rc, dc, dc2), or failure (time-out, bad frame, or stopped: the monitor "
        "stopped first)"},
       {"anomaly",
        "kind (time-out, bad_frame, rtn, wrong_address, wrong_group, late_reply, "
        "unasked_reply, garbage, collision, data_waiting), address (when one is concerned), "
        "detail, count: a kind at an address is said once a second at most, and one more "
        "anomaly of that kind counts those that came within the second (its count); garbage "
        "is counted whole and shown by its first characters"},
       {"summary",
        "per address: commands, replies (RTN 0), errors by kind, data_waiting (replies whose "
        "DATAFLAG asked for a read: no error), latency_ms (median and p99 "
        "within 1 %, max); every --stats seconds and at the end"},
       {"line",
        "bytes heard, noise (of them, characters outside frames) and utilisation (the share "
        "of the time the line carried characters), with each summary"}},
      "Every event but listening names its port. At a stop (a signal, --seconds) what is "
      "already waiting on each port is read first, and the exchanges it completes are "
      "reported before the summary. A pipe, FIFO or terminal that takes no events for 5 s "
      "ends the monitor (exit status 1)."}},
    {{"0", "stopped by --seconds"},
     {"1", "the port could not be opened or failed, or the events could not be written"},
     {"2", "bad usage"},
     {"129, 130, 143",
      "stopped by SIGHUP, SIGINT or SIGTERM: the monitor ends by the signal once its summary is "
      "written"}},
    "devhost(1), devhost-ports(1), devhost-scan(1), ptybus(1)",
};

struct Options {
    bool help = false;
    std::string port;
    std::string settings;
    bool baud_given = false;
    long baud = 9600;
    long timeout_ms = 1000;
    long stats_s = 60;
    long seconds = 0;
    std::string capture;
    enum class Format { Auto, Table, Jsonl } format = Format::Auto;
};

bool parse(int argc, char** argv, Options& o, std::string& error) {
    CLI::App app;
    sys::cli_defaults(app);
    std::string baud, timeout, stats, seconds, format;
    app.add_flag("-h,--help", o.help);
    app.add_option("--port", o.port);
    app.add_option("--settings", o.settings);
    CLI::Option* baud_opt = app.add_option("--baud", baud);
    CLI::Option* timeout_opt = app.add_option("--timeout-ms", timeout);
    CLI::Option* stats_opt = app.add_option("--stats", stats);
    CLI::Option* seconds_opt = app.add_option("--seconds", seconds);
    CLI::Option* format_opt = app.add_option("--format", format);
    app.add_option("--capture", o.capture);
    if (!sys::cli_parse(app, argc, argv, error, "devhost monitor --help")) return false;
    if (o.help) return true;
    if (o.port.empty() == o.settings.empty()) {
        error = "one of --port P and --settings FILE is required";
        return false;
    }
    if (!o.settings.empty() && baud_opt->count() > 0) {
        error = "--baud is for --port: with --settings each unit's \"baud_rate\" says";
        return false;
    }
    o.baud_given = baud_opt->count() > 0;
    if (baud_opt->count() > 0 &&
        (!sys::parse_whole_number(baud, 1, 4000000, o.baud) || !sys::baud_supported(o.baud))) {
        error = "--baud " + baud + ": not one of " + sys::baud_list();
        return false;
    }
    if (timeout_opt->count() > 0 && !sys::parse_whole_number(timeout, 1, 600000, o.timeout_ms)) {
        error = "--timeout-ms " + timeout + ": not a whole number from 1 to 600000";
        return false;
    }
    if (stats_opt->count() > 0 && !sys::parse_whole_number(stats, 0, 86400, o.stats_s)) {
        error = "--stats " + stats + ": not a whole number from 0 to 86400";
        return false;
    }
    if (seconds_opt->count() > 0 && !sys::parse_whole_number(seconds, 1, 100000000, o.seconds)) {
        error = "--seconds " + seconds + ": not a whole number from 1 on";
        return false;
    }
    if (format_opt->count() > 0 && format != "jsonl" && format != "table") {
        error = "--format " + format + ": table or jsonl";
        return false;
    }
    if (format_opt->count() > 0)
        o.format = format == "table" ? Options::Format::Table : Options::Format::Jsonl;
    return true;
}

// `v` to `places` decimal places, so that the shortest form has no more.
// The wall clock (Unix seconds) when the monitor's clock read 0: an event's
// time is this and its t, to match the site host's log.
double wall_start = 0;

double wall(double t) { return sys::millisecond_time(wall_start + t); }

// The table's time of an event: local time to the millisecond.
std::string clock_text(double t) {
    const double w = wall(t);
    const double whole = std::floor(w);
    char ms[8];
    std::snprintf(ms, sizeof ms, ".%03d", int(std::lround((w - whole) * 1000)) % 1000);
    return sys::local_clock(whole, true) + ms;
}

// `v` to `places` decimal places, so that the shortest form has no more.
double rounded(double v, int places) {
    // For 12.3456 and one place the scale is 10: 123.456 rounds to 123 and gives 12.3.
    const double scale = std::pow(10.0, places);
    return std::round(v * scale) / scale;
}

// The arguments of a control command, by name.
void control_args(JsonLine& l, const yd::Frame& c) {
    const std::vector<uint8_t>& a = c.info;
    if (c.code == 0x4E && a.size() == 7) {
        char text[32];
        std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u",
                      unsigned(a[0] << 8 | a[1]), a[2], a[3], a[4], a[5], a[6]);
        l.begin_object("args").field("clock", text).end_object();
    } else if (c.code == 0x45 && a.size() == 2) {
        l.begin_object("args").field("command_type", yd::hex2(a[0])).field("module", a[1]);
        l.end_object();
    } else if (c.code == 0x48 && a.size() == 5) {
        l.begin_object("args").field("selector", yd::hex2(a[0]));
        l.field("value", rec::f32_le(a.data() + 1)).end_object();
    }
}

class Output {
public:
    Output(std::FILE* f, bool table) : f_(f), table_(table) {}
    // One event, in jsonl only.
    void emit(JsonLine& l) {
        if (!table_) text(l.str());
    }
    // One line of the output.
    void text(const std::string& line) {
        const std::string s = line + "\n";
        if (std::fwrite(s.data(), 1, s.size(), f_) != s.size() || std::fflush(f_) != 0)
            failed_ = true;
    }
    bool table() const { return table_; }
    bool failed() const { return failed_; }

private:
    std::FILE* f_;
    bool table_;
    bool failed_ = false;
};

// printf into a string.
template <typename... Args>
std::string format(const char* f, Args... args) {
    char buf[256];
    std::snprintf(buf, sizeof buf, f, args...);
    return buf;
}

// The exchanges in the capture format: each command opens its unit's
// entries (a unit a line address, numbered as first heard), then the frames
// that were not its reply, then its reply, the frame that failed its
// checks, what had come of a frame cut short, or nothing.
class PassiveCapture {
public:
    ~PassiveCapture() {
        if (file_ != nullptr) std::fclose(file_);
    }
    bool open(const std::string& path, const std::string& replay_with, std::string& error) {
        path_ = path;
        file_ = open_capture(path, replay_with, error);
        return file_ != nullptr;
    }
    // A unit of the settings: its number and data id on line `line`.
    void name(int line, int adr, int unit, unsigned data_id) {
        units_[{line, adr}] = Who{unit, (long long)data_id};
        next_unit_ = std::max(next_unit_, unit + 1);
    }
    void exchange(int line, const std::string& port, const passive::Exchange& x) {
        if (file_ == nullptr || failed_) return;
        const yd::Frame& c = x.command;
        // A unit the settings do not name gets the next number.
        auto it = units_.find({line, c.adr});
        if (it == units_.end())
            it = units_.emplace(std::make_pair(line, int(c.adr)), Who{next_unit_++, -1}).first;
        char head[48];
        std::snprintf(head, sizeof head, " (%.3f s) ", x.t);
        std::string text = "# " + sys::iso_time(wall(x.t)) + head + port + " ADR " +
                           yd::hex2(c.adr) + " command " + yd::command_name(c.cid1, c.code) + "\n";
        const std::string at = capture_time_marker(wall(x.t));
        if (!at.empty()) text += at + "\n";
        text +=
            capture_unit_marker(it->second.unit, c.adr, c.cid1, c.code, it->second.data_id) + "\n";
        for (const std::string& s : x.strays) text += "#! stray\n" + capture_frame_line(s) + "\n";
        if (!x.ending_raw.empty())
            text += capture_frame_line(x.ending_raw) + "\n";
        else if (!x.cut.empty())
            text += "#! cut\n" + capture_frame_line(x.cut) + "\n";
        else
            text += "#! none\n";
        if (std::fputs(text.c_str(), file_) == EOF || std::fflush(file_) != 0) {
            failed_ = true;
            why_ = std::strerror(errno);
            say_as("monitor",
                   "--capture: writing " + path_ + " failed: " + why_ + "; capture stopped");
        }
    }
    // Closes the file; the line for the end when the capture was cut short
    // (which fails the run), else empty.
    std::string close() {
        if (file_ != nullptr && std::fclose(file_) != 0 && !failed_) {
            failed_ = true;
            why_ = std::strerror(errno);
        }
        file_ = nullptr;
        return failed_ ? "--capture " + path_ +
                             ": the capture is cut short (writing failed: " + why_ + ")"
                       : std::string();
    }

private:
    std::FILE* file_ = nullptr;
    std::string path_;
    bool failed_ = false;
    std::string why_;  // the failed write's reason
    struct Who {
        int unit;
        long long data_id;  // -1: not known
    };
    std::map<std::pair<int, int>, Who> units_;  // by line and address
    int next_unit_ = 0;
};

JsonLine event(const char* name, double t) {
    JsonLine l;
    l.field("event", name);
    l.field("t", rounded(t, 3));
    l.field("time", sys::iso_time(wall(t)));
    return l;
}

// What one line's listener heard, as events naming the line.
class Monitor {
public:
    Monitor(const Options& o, int line, std::string port, long baud, Output& out,
            PassiveCapture* capture)
        : line_(line),
          port_(std::move(port)),
          out_(out),
          capture_(capture),
          listener_(double(o.timeout_ms) / 1000.0, 10.0 / double(baud)) {}

    void heard(passive::Heard& h) {
        for (const passive::Exchange& x : h.exchanges) {
            if (out_.table())
                exchange_row(x);
            else
                exchange(x);
            if (capture_ != nullptr) capture_->exchange(line_, port_, x);
        }
        for (const passive::Anomaly& a : h.anomalies) {
            if (out_.table()) {
                out_.text(
                    format("%s %s  ! %s", clock_text(a.t).c_str(), port_.c_str(), a.kind.c_str()) +
                    (a.address >= 0 ? " ADR " + yd::hex2(unsigned(a.address)) : "") + ": " +
                    a.detail);
                continue;
            }
            JsonLine l = event("anomaly", a.t);
            l.field("port", port_);
            l.field("kind", a.kind);
            if (a.address >= 0) l.field("address", a.address);
            l.field("detail", a.detail);
            l.field("count", a.count);
            out_.emit(l);
        }
        h.exchanges.clear();
        h.anomalies.clear();
    }

    void summary(double now) {
        if (out_.table()) {
            summary_block(now);
            return;
        }
        for (const auto& [address, s] : listener_.stats()) {
            JsonLine l = event("summary", now);
            l.field("port", port_)
                .field("address", address)
                .field("commands", s.commands)
                .field("replies", s.replies);
            // A unit's DATAFLAG asking to be read is news, not an error.
            l.begin_object("errors");
            for (const auto& [kind, n] : s.errors)
                if (kind != kDataWaiting) l.field(kind, n);
            l.end_object();
            const auto waiting = s.errors.find(kDataWaiting);
            l.field("data_waiting", waiting == s.errors.end() ? 0 : waiting->second);
            l.begin_object("latency_ms");
            l.field("median", rounded(s.latency_quantile(0.5) * 1000, 1));
            l.field("p99", rounded(s.latency_quantile(0.99) * 1000, 1));
            l.field("max", rounded(s.latency_quantile(1.0) * 1000, 1));
            l.end_object();
            out_.emit(l);
        }
        JsonLine l = event("line", now);
        l.field("port", port_)
            .field("bytes", listener_.bytes())
            .field("noise", listener_.noise())
            .field("utilisation", rounded(listener_.utilisation(now), 4));
        out_.emit(l);
    }

    passive::Listener& listener() { return listener_; }

private:
    // The table view: an exchange in one line.
    void exchange_row(const passive::Exchange& x) {
        const yd::Frame& c = x.command;
        std::string row = format("%s %s  ADR %s %s %-30s", clock_text(x.t).c_str(), port_.c_str(),
                                 yd::hex2(c.adr).c_str(), yd::command_name(c.cid1, c.code).c_str(),
                                 passive::operation_name(c.code));
        if (!x.replied)
            row += " -> " + x.failure;
        else
            row += format(" -> %s %s, %.1f ms", yd::hex2(x.reply.code).c_str(),
                          yd::rtn_meaning(x.reply.code), x.latency * 1000);
        out_.text(row);
    }
    // The table view: the counts of each address and the line's load.
    void summary_block(double now) {
        out_.text(format("-- %s at %.1f s: %llu bytes (%llu outside frames), utilisation %.1f %%",
                         port_.c_str(), now, (unsigned long long)listener_.bytes(),
                         (unsigned long long)listener_.noise(), listener_.utilisation(now) * 100));
        if (listener_.stats().empty()) return;
        out_.text("   ADR  commands   replies    errors   waiting  median ms    p99 ms    max ms");
        for (const auto& [address, st] : listener_.stats()) {
            uint64_t errors = 0, waiting = 0;
            for (const auto& [kind, n] : st.errors) (kind == kDataWaiting ? waiting : errors) += n;
            out_.text(format("   %s %9llu %9llu %9llu %9llu %10.1f %9.1f %9.1f",
                             yd::hex2(unsigned(address)).c_str() + 2,
                             (unsigned long long)st.commands, (unsigned long long)st.replies,
                             (unsigned long long)errors, (unsigned long long)waiting,
                             st.latency_quantile(0.5) * 1000, st.latency_quantile(0.99) * 1000,
                             st.latency_quantile(1.0) * 1000));
        }
    }

    void exchange(const passive::Exchange& x) {
        const yd::Frame& c = x.command;
        JsonLine l = event("exchange", x.t);
        l.field("port", port_).field("address", c.adr);
        l.field("cid1", yd::hex2(c.cid1)).field("group", passive::group_name(c.cid1));
        l.field("cid2", yd::hex2(c.code)).field("operation", passive::operation_name(c.code));
        l.field("info", yd::hex(c.info));
        control_args(l, c);
        l.field("replied", x.replied);
        if (!x.replied) {
            l.field("failure", x.failure);
            out_.emit(l);
            return;
        }
        l.field("rtn", yd::hex2(x.reply.code)).field("meaning", yd::rtn_meaning(x.reply.code));
        l.field("latency_ms", rounded(x.latency * 1000, 1));
        l.field("reply_info", yd::hex(x.reply.info));
        if (x.reply.code == 0) {
            mirvak_Data_t& record = records_[c.adr];
            const auto blocks = monitor::decode_reply(c.cid1, c.code, x.reply.info, record);
            if (!blocks.empty()) {
                l.begin_object("fields");
                for (const char* b : blocks)
                    record_block(l.key(b), reinterpret_cast<const unsigned char*>(&record), b);
                l.end_object();
            }
        }
        out_.emit(l);
    }

    int line_;
    std::string port_;
    Output& out_;
    PassiveCapture* capture_;
    passive::Listener listener_;
    std::map<int, mirvak_Data_t> records_;
};

// One line listened to: its port, its listener's events, and when its
// port is next to be read.
struct Listened {
    std::string port;
    long baud = 9600;
    int fd = -1;
    bool is_tty = false;
    std::unique_ptr<Monitor> m;
    double quiet_until = -1;  // the port left out of the wait until then
    bool down = false;
    std::vector<std::pair<int, unsigned>> units;  // address, data id; the settings' units
    std::vector<int> unit_numbers;
};

// The lines of --port, or of the settings' units (one a port, units naming
// one port by other names being on one line).
bool plan_lines(const Options& o, std::vector<Listened>& lines, std::string& error) {
    if (o.settings.empty()) {
        lines.push_back(Listened{});
        lines.back().port = o.port;
        lines.back().baud = o.baud;
        return true;
    }
    std::vector<Json::Value> settings;
    std::vector<Unit> units;
    if (!load_settings_file(o.settings, settings, error) ||
        !assign_data_ids(settings, 1, units, error))
        return false;
    std::vector<UnitOnLine> on_lines;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const Json::Value& u = units[i].settings;
        if (!names_port(u)) {
            error = "settings of unit " + std::to_string(i + 1) +
                    ": no \"port\": the monitor listens to the units' ports";
            return false;
        }
        // A "port" that is not text is the frame layer's to refuse.
        const std::string port = u["port"].isString() ? u["port"].asString() : std::string();
        on_lines.push_back({&u, port_identity(port), port, {}});
    }
    std::vector<LinePlan> planned;
    if (!plan_unit_lines(on_lines, planned, error)) return false;
    for (const LinePlan& p : planned) {
        lines.push_back(Listened{});
        Listened& l = lines.back();
        l.port = on_lines[p.units.front()].line.port;
        l.baud = p.baud;
        for (std::size_t i : p.units) {
            l.units.emplace_back(int(on_lines[i].line.address), units[i].data_id);
            l.unit_numbers.push_back(int(i));
        }
    }
    return true;
}

// Standard output for the events. A pipe, a FIFO or a terminal is opened
// anew by its /proc name, so that a write waits for its reader at most as
// long as devhost's output streams do (a reader that stops never holds the
// monitor) without changing the descriptor others share; a file, or where
// that cannot be, the descriptor as it is.
std::FILE* open_events(std::string& error) {
    const sys::PathInfo out = sys::judge_path("-");
    if (out.kind == sys::PathKind::Fifo || out.kind == sys::PathKind::CharDevice) {
        sys::OutFile file;
        std::string why;
        if (file.open(sys::judge_path("/proc/self/fd/1"), sys::OutFile::Use::Stream, why))
            if (std::FILE* f = file.take_stream(sys::kStreamWaitMs, why)) return f;
    }
    const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    std::FILE* f = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
    if (f == nullptr) {
        error = std::strerror(errno);
        if (fd >= 0) ::close(fd);
    }
    return f;
}

// At a stop, what is on its way is waited for at most this long: the rest
// of a frame under way on a tty (a stop in the middle of a long reply).
constexpr double kDrainSeconds = 0.5;

// The lines listened to until a stop: a signal, --seconds, every port
// lost, or the events' output failed. A stop by a signal or by time reads
// what is already waiting on each port first, so that the exchanges those
// bytes complete are reported before the summary.
class Listening {
public:
    Listening(const Options& o, std::vector<Listened>& lines, sys::SignalPipe& signals,
              const RunClock& clock, Output& out)
        : lines_(lines), signals_(signals), clock_(clock), out_(out) {
        stats_every_ = double(o.stats_s);
        next_stats_ = stats_every_ > 0 ? stats_every_ : std::numeric_limits<double>::infinity();
        end_ = o.seconds > 0 ? double(o.seconds) : std::numeric_limits<double>::infinity();
    }

    sys::ExitStatus run() {
        bool stopped = false;
        while (!stopped && pass(stopped)) {
        }
        if (stopped) drain();
        // A clean stop by a signal ends by it; a failure wins.
        if (status_ == sys::ExitStatus::Done) status_ = sys::stopped_by(signals_.stop_signal());
        const double now = clock_.now();
        for (Listened& l : lines_) {
            l.m->listener().finish(now, heard_);
            l.m->heard(heard_);
            l.m->summary(now);
        }
        return status_;
    }

private:
    enum class Read { Data, Empty, Lost };

    // One pass: what is due, then the wait, then the reads. False when the
    // listening ends; `stopped` when by a signal or by time.
    bool pass(bool& stopped) {
        const double now = clock_.now();
        for (Listened& l : lines_) {
            l.m->listener().tick(now, heard_);
            l.m->heard(heard_);
        }
        if (now >= next_stats_) {
            for (Listened& l : lines_) l.m->summary(now);
            next_stats_ += stats_every_;
        }
        const bool all_down =
            std::all_of(lines_.begin(), lines_.end(), [](const Listened& l) { return l.down; });
        stopped = !out_.failed() && !all_down && (signals_.stop_signal() != 0 || now >= end_);
        if (stopped || out_.failed() || all_down) return false;
        if (!wait(now)) return false;
        read_ready();
        return true;
    }

    // The wait, with the read path of devhost's frame layer: once a frame
    // is under way its length is known from its header (commands' and
    // replies' alike), so the port is left out of the wait until the rest
    // can have come. Off a tty there is no pace to go by, and every
    // character is read as it comes.
    bool wait(double now) {
        double wake = std::min({next_stats_, end_, now + 1.0});
        fds_.assign(1, pollfd{signals_.fd(), POLLIN, 0});
        watched_.clear();
        for (Listened& l : lines_) {
            if (l.down) continue;
            wake = std::min(wake, l.m->listener().next_deadline());
            if (l.quiet_until >= 0 && now < l.quiet_until) {
                wake = std::min(wake, l.quiet_until);
                continue;
            }
            fds_.push_back(pollfd{l.fd, POLLIN, 0});
            watched_.push_back(&l);
        }
        const int ms = int(std::ceil(std::max(0.0, wake - now) * 1000));
        if (::poll(fds_.data(), nfds_t(fds_.size()), ms) < 0 && errno != EINTR) {
            say_as("monitor", std::string("poll: ") + std::strerror(errno));
            status_ = sys::ExitStatus::Failed;
            return false;
        }
        if (fds_[0].revents & POLLIN) signals_.drain();
        return true;
    }

    void read_ready() {
        const double now = clock_.now();
        for (Listened& l : lines_) {
            if (l.down) continue;
            const auto w = std::find(watched_.begin(), watched_.end(), &l);
            const short revents =
                w != watched_.end() ? fds_[std::size_t(w - watched_.begin()) + 1].revents : 0;
            // The quiet time over, the port is read whether or not the wait
            // said so: what came meanwhile is waiting.
            const bool due = l.quiet_until >= 0 && now >= l.quiet_until;
            if (!due && !(revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL))) continue;
            l.quiet_until = -1;
            const Read r = read_port(l, now);
            if (r == Read::Lost) lose(l);
            if (r != Read::Data) continue;
            const std::size_t left = chars_left(l);
            if (left > 0) l.quiet_until = now + (double(left) * 10 + 5) / double(l.baud);
        }
    }

    // What is already waiting on each port, and on a tty the rest of a
    // frame under way, within kDrainSeconds in all.
    void drain() {
        const double until = clock_.now() + kDrainSeconds;
        for (Listened& l : lines_) {
            while (!l.down) {
                const double now = clock_.now();
                const Read r = read_port(l, now);
                if (r == Read::Lost) lose(l);
                if (now >= until || r == Read::Lost) break;
                if (r == Read::Data) continue;
                const std::size_t left = chars_left(l);
                if (left == 0) break;
                const double wait = std::min(until - now, (double(left) * 10 + 5) / double(l.baud));
                pollfd p{l.fd, POLLIN, 0};
                if (::poll(&p, 1, int(std::ceil(wait * 1000))) <= 0) break;
            }
        }
    }

    // One read of a port, what came fed to its listener and reported.
    Read read_port(Listened& l, double now) {
        uint8_t buf[4096];
        const ssize_t n = ::read(l.fd, buf, sizeof buf);
        if (n > 0) {
            l.m->listener().feed(buf, std::size_t(n), now, heard_);
            l.m->heard(heard_);
            return Read::Data;
        }
        return n < 0 && (errno == EAGAIN || errno == EINTR) ? Read::Empty : Read::Lost;
    }

    // The characters still to come of the frame under way on a tty; 0 off
    // one, and when no frame is under way.
    static std::size_t chars_left(const Listened& l) {
        const std::string& partial = l.m->listener().partial();
        return l.is_tty && !partial.empty() ? hostline::frame_chars_left(partial) : 0;
    }

    void lose(Listened& l) {
        say_as("monitor", "the port " + l.port + " failed or hung up");
        status_ = sys::ExitStatus::Failed;
        l.down = true;
    }

    std::vector<Listened>& lines_;
    sys::SignalPipe& signals_;
    const RunClock& clock_;
    Output& out_;
    passive::Heard heard_;
    double stats_every_ = 0, next_stats_ = 0, end_ = 0;
    sys::ExitStatus status_ = sys::ExitStatus::Done;
    std::vector<pollfd> fds_;
    std::vector<Listened*> watched_;
};

}  // namespace

sys::ExitStatus monitor_command(int argc, char** argv) {
    Options o;
    std::string error;
    if (!parse(argc, argv, o, error)) {
        say_as("monitor", error);
        return sys::ExitStatus::BadInput;
    }
    if (o.help) {
        std::fputs(sys::help_text(kHelp).c_str(), stdout);
        return sys::ExitStatus::Done;
    }
    std::vector<Listened> lines;
    if (!plan_lines(o, lines, error)) {
        say_as("monitor", error);
        return sys::ExitStatus::BadInput;
    }
    for (const Listened& l : lines) {
        std::string why;
        if (sys::probe_port(l.port, why) == sys::PortKind::NotTerminal) {
            say_as("monitor", why);
            return sys::ExitStatus::BadInput;
        }
    }
    // Standard output and the capture are judged against the ports before
    // any is opened: neither goes onto a line, and a capture named after a
    // port would be no capture.
    PassiveCapture capture;
    {
        std::vector<sys::NamedPath> outputs = {{"standard output", sys::judge_path("-"), ""}};
        if (!o.capture.empty())
            outputs.insert(outputs.begin(), {"--capture", sys::judge_path(o.capture), ""});
        std::vector<sys::NamedPath> inputs;
        for (const Listened& l : lines) inputs.push_back({"--port", sys::judge_path(l.port), ""});
        if (!o.settings.empty()) inputs.push_back({"--settings", sys::judge_path(o.settings), ""});
        std::string why;
        if (!o.capture.empty() && !sys::writable(outputs[0].path, why)) {
            say_as("monitor", "--capture: cannot write " + o.capture + ": " + why);
            return sys::ExitStatus::BadInput;
        }
        if (!sys::distinct_outputs(outputs, inputs, error)) {
            say_as("monitor", error);
            return sys::ExitStatus::BadInput;
        }
    }
    // Watched before any port is opened, so that a stop while they open
    // still ends the monitor tidily.
    sys::SignalPipe signals;
    if (!signals.open()) {
        say_as("monitor", std::string("cannot watch signals: ") + std::strerror(errno));
        return sys::ExitStatus::Failed;
    }
    auto close_all = [&] {
        for (Listened& l : lines) sys::close_port(l.fd);
    };
    for (Listened& l : lines) {
        l.fd = sys::open_port(l.port, l.baud, sys::PortAccess::ReadOnly, false, l.is_tty, error);
        if (l.fd < 0) {
            say_as("monitor", error);
            close_all();
            return sys::ExitStatus::Failed;
        }
    }
    if (!o.capture.empty() &&
        !capture.open(
            o.capture,
            o.settings.empty() ? "--settings SETTINGS" : "--settings " + shell_word(o.settings),
            error)) {
        say_as("monitor", error);
        close_all();
        return sys::ExitStatus::BadInput;
    }
    // The record decoders print the plug-in's diagnostic lines for some
    // replies ("channel is 2"): the monitor names every field itself, so
    // theirs are dropped, and standard output is kept for the events.
    const bool terminal = ::isatty(STDOUT_FILENO) != 0;
    std::FILE* events = open_events(error);
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (events == nullptr || null_fd < 0) {
        if (events == nullptr)
            error = "cannot keep standard output: " + error;
        else
            error = std::string("cannot open /dev/null: ") + std::strerror(errno);
        say_as("monitor", error);
        if (events != nullptr) std::fclose(events);
        if (null_fd >= 0) ::close(null_fd);
        close_all();
        return sys::ExitStatus::Failed;
    }
    std::fflush(stdout);
    ::dup2(null_fd, STDOUT_FILENO);
    ::close(null_fd);

    const RunClock clock;
    wall_start = wall_clock::now() - clock.now();
    Output out(events, o.format == Options::Format::Table ||
                           (o.format == Options::Format::Auto && terminal));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        Listened& l = lines[i];
        l.m = std::make_unique<Monitor>(o, int(i), l.port, l.baud, out,
                                        o.capture.empty() ? nullptr : &capture);
        for (std::size_t k = 0; k < l.units.size(); ++k)
            capture.name(int(i), l.units[k].first, l.unit_numbers[k], l.units[k].second);
        JsonLine e = event("listening", clock.now());
        e.field("port", l.port).field("baud", l.baud);
        out.emit(e);
        say_as("monitor",
               "listening on " + l.port + " at " + std::to_string(l.baud) + " baud, read-only");
    }
    Listening listening(o, lines, signals, clock, out);
    sys::ExitStatus status = listening.run();
    close_all();
    if (out.failed()) {
        say_as("monitor", "cannot write the events");
        status = sys::ExitStatus::Failed;
    }
    const std::string cut = capture.close();
    if (!cut.empty()) {
        say_as("monitor", cut);
        status = sys::ExitStatus::Failed;
    }
    std::fclose(events);
    return status;
}

}  // namespace devhost
