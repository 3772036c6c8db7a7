// SPDX-License-Identifier: Apache-2.0
#include "devhost/scan/scan.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "devhost/output/events.h"
#include "devhost/output/json.h"
#include "devhost/say.h"
#include "devhost/scan/probe.h"
#include "protocol/hex.h"
#include "sys/cli.h"
#include "sys/help.h"
#include "sys/io.h"
#include "sys/out_path.h"
#include "sys/signals.h"
#include "sys/tty.h"

namespace devhost {

namespace {

const sys::Help kHelp = {
    {"devhost scan --port P [--baud LIST] [--address RANGE] [OPTION]..."},
    "Finds the units on a line. First it listens, and sends nothing if it hears traffic: "
    "another master is polling the line, and two masters garble each other. Then at each speed "
    "it sends \"get protocol version\" (CID2 0x4F) to each address; each unit that answers is "
    "asked for its address (0x50) and its maker information (0x51). What answered goes to "
    "standard output; progress to standard error.",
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
        "how long to listen before sending anything (default 2000; 0: not at all)"},
       {"--force", "scan even when traffic was heard"},
       {"--format F",
        "table (default) or jsonl: one object a line, \"scanning\" (port, bauds, addresses, "
        "at_most_s), one \"unit\" a unit found (baud, address, version, version_rtn, "
        "latency_ms, reported_address or address_rtn, maker_info as hex or maker_rtn, device, "
        "software, maker when the information has the common layout), \"late\" for a reply "
        "after its time-out, and \"done\" (probes, found, seconds)"},
       {"-h, --help", "this text"}}}},
    {{"0", "the scan ran (whether or not a unit answered)"},
     {"1", "traffic was heard and nothing was sent, the port failed, or the scan was interrupted"},
     {"2", "bad usage, or a port that is no terminal"}},
    "devhost(1), devhost-monitor(1), devhost-ports(1), ptybus(1)",
};

const char* const kDefaultBauds = "1200,2400,4800,9600,19200,38400,57600,115200";
const char* const kDefaultAddresses = "1-32";

struct Options {
    bool help = false;
    std::string port;
    std::vector<long> bauds;
    std::vector<int> addresses;
    long timeout_ms = 100;
    long listen_ms = 2000;
    bool force = false;
    bool jsonl = false;
};

bool parse(int argc, char** argv, Options& o, std::string& error) {
    CLI::App app;
    sys::cli_defaults(app);
    std::string bauds = kDefaultBauds, addresses = kDefaultAddresses, timeout, listen, format;
    app.add_flag("-h,--help", o.help);
    app.add_option("--port", o.port);
    app.add_option("--baud", bauds);
    app.add_option("--address", addresses);
    CLI::Option* timeout_opt = app.add_option("--timeout-ms", timeout);
    CLI::Option* listen_opt = app.add_option("--listen-ms", listen);
    app.add_flag("--force", o.force);
    CLI::Option* format_opt = app.add_option("--format", format);
    if (!sys::cli_parse(app, argc, argv, error, "devhost scan --help")) return false;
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

// Text a unit sent, for a terminal and for JSON alike: bytes outside
// printable ASCII as \xNN.
std::string shown(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b < 0x7F) {
            out += c;
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", b);
            out += buf;
        }
    }
    return out;
}

std::string seconds_text(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, s < 10 ? "%.1f" : "%.0f", s);
    return buf;
}

// One unit that answered, and what it told.
struct Found {
    long baud = 0;
    int address = 0;
    yd::Frame version;  // the reply to 0x4F: its VER is the unit's version
    double latency = 0;
    bool address_replied = false;
    yd::Frame address_reply;
    bool maker_replied = false;
    yd::Frame maker_reply;
};

class Scanner {
public:
    // `fd` is open at the first speed.
    Scanner(const Options& o, int fd, sys::SignalPipe& signals)
        : o_(o), fd_(fd), signals_(signals), terminal_(::isatty(STDERR_FILENO) == 1),
          speed_(o.bauds.front()) {}

    // Listens for --listen-ms; false (said why) when traffic was heard and
    // nothing is to be sent.
    bool listen();
    // The whole scan; false when it could not finish (said why).
    bool run();

    const std::vector<Found>& found() const { return found_; }
    std::size_t probes() const { return probes_; }
    double seconds() const { return clock_.now(); }
    bool output_failed() const { return output_failed_; }

    void emit(JsonLine& l) {
        const std::string s = l.str() + "\n";
        if (std::fwrite(s.data(), 1, s.size(), stdout) != s.size() || std::fflush(stdout) != 0)
            output_failed_ = true;
    }

private:
    enum class Outcome { Replied, TimedOut, Stopped, Failed };
    Outcome exchange(long baud, uint8_t ver, int address, uint8_t cid2, std::size_t reply_chars,
                     bool any_address, scan::Exchange*& done);
    bool probe(long baud, int address);
    bool set_speed(long baud);
    void progress(long baud, std::size_t baud_index, std::size_t address_index, int address);
    void end_progress();
    void unit_event(const Found& f);

    const Options& o_;
    int fd_;
    sys::SignalPipe& signals_;
    const bool terminal_;
    const RunClock clock_;
    long speed_ = 0;
    std::vector<Found> found_;
    std::size_t probes_ = 0;
    std::set<int> asked_;  // the addresses asked at this speed so far
    double left_ = 0;      // the most the scan may still take
    bool progress_shown_ = false;
    bool output_failed_ = false;
    std::unique_ptr<scan::Exchange> exchange_;  // the last command's
};

bool Scanner::listen() {
    if (o_.listen_ms == 0) return true;
    say_as("scan", "listening on " + o_.port + " at " + std::to_string(speed_) + " baud for " +
                       seconds_text(double(o_.listen_ms) / 1000) + " s before sending anything");
    const double end = clock_.now() + double(o_.listen_ms) / 1000;
    yd::Reassembler reassembler;
    std::size_t chars = 0, commands = 0, replies = 0;
    std::set<int> addressed;
    for (double now = clock_.now(); now < end && signals_.stop_signal() == 0; now = clock_.now()) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {signals_.fd(), POLLIN, 0}};
        const int ready = ::poll(p, 2, int(std::ceil((end - now) * 1000)));
        if (ready < 0 && errno != EINTR) {
            say_as("scan", std::string("poll: ") + std::strerror(errno));
            return false;
        }
        if (ready <= 0) continue;
        if (p[1].revents & POLLIN) signals_.drain();
        if (!(p[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
        uint8_t buf[1024];
        std::size_t got = 0;
        std::string error;
        const sys::ReadStatus status = sys::read_some(fd_, true, buf, sizeof buf, got, error);
        if (status == sys::ReadStatus::Lost) {
            say_as("scan", error);
            return false;
        }
        chars += got;
        for (const yd::Event& ev : reassembler.feed(buf, got)) {
            if (!ev.ok) continue;
            // A reply's CID2 is a return code; a command's is an operation.
            const uint8_t code = ev.frame.code;
            if (code <= 0x06 || (code >= 0x80 && code <= 0xEF)) {
                ++replies;
            } else {
                ++commands;
                addressed.insert(ev.frame.adr);
            }
        }
    }
    if (signals_.stop_signal() != 0) {
        say_as("scan", std::string(sys::stop_text(signals_.stop_signal())) + " while listening");
        return false;
    }
    if (chars == 0) return true;
    std::string what = "heard " + std::to_string(chars) + " characters in " +
                       seconds_text(double(o_.listen_ms) / 1000) + " s";
    if (commands + replies > 0) {
        what += " (" + std::to_string(commands) + " commands";
        if (!addressed.empty())
            what += " to addresses " +
                    scan::address_text(std::vector<int>(addressed.begin(), addressed.end()));
        what += "; " + std::to_string(replies) + " replies)";
    }
    if (o_.force) {
        say_as("scan", what + ": another master may be polling " + o_.port +
                           "; scanning anyway (--force)");
        return true;
    }
    say_as("scan", what + ": another master is polling " + o_.port +
                       "; nothing sent (--force scans anyway)");
    return false;
}

bool Scanner::set_speed(long baud) {
    if (baud == speed_) return true;
    // What was written goes out at the old speed before the change.
    ::tcdrain(fd_);
    std::string error;
    if (!sys::set_raw_8n1(fd_, baud, o_.port, error)) {
        say_as("scan", error);
        return false;
    }
    speed_ = baud;
    return true;
}

// Sends one command and waits for its reply; `done` is the exchange, kept
// until the next. What an earlier command's unit still sends is no reply to
// this one (another address), so a late reply is told, not lost.
Scanner::Outcome Scanner::exchange(long baud, uint8_t ver, int address, uint8_t cid2,
                                   std::size_t reply_chars, bool any_address,
                                   scan::Exchange*& done) {
    yd::Frame command;
    command.ver = ver;
    command.adr = uint8_t(address);
    command.cid1 = scan::kScanGroup;
    command.code = cid2;
    const std::string wire = yd::encode(command);
    std::size_t written = 0;
    std::string error;
    if (sys::write_all(fd_, wire.data(), wire.size(), sys::write_budget_ms(baud, wire.size()),
                       written, error) != sys::WriteStatus::Done) {
        say_as("scan", error.empty() ? "cannot write to " + o_.port : error);
        return Outcome::Failed;
    }
    const double line_time = double(wire.size()) * scan::char_time(baud);
    const double turnaround = double(o_.timeout_ms) / 1000;
    exchange_ = std::make_unique<scan::Exchange>(
        command, clock_.now(), line_time, scan::reply_wait(baud, wire.size(), reply_chars, turnaround),
        turnaround + 2 * scan::char_time(baud), any_address);
    scan::Exchange& ex = *exchange_;
    done = &ex;
    for (;;) {
        const double now = clock_.now();
        if (ex.tick(now) != scan::Exchange::State::Waiting) break;
        if (signals_.stop_signal() != 0) return Outcome::Stopped;
        pollfd p[2] = {{fd_, POLLIN, 0}, {signals_.fd(), POLLIN, 0}};
        const int ms = int(std::ceil(std::max(0.0, ex.deadline() - now) * 1000));
        const int ready = ::poll(p, 2, ms);
        if (ready < 0 && errno != EINTR) {
            say_as("scan", std::string("poll: ") + std::strerror(errno));
            return Outcome::Failed;
        }
        if (ready <= 0) continue;
        if (p[1].revents & POLLIN) signals_.drain();
        if (!(p[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
        uint8_t buf[1024];
        std::size_t got = 0;
        if (sys::read_some(fd_, true, buf, sizeof buf, got, error) == sys::ReadStatus::Lost) {
            say_as("scan", error);
            return Outcome::Failed;
        }
        if (got > 0) ex.feed(buf, got, clock_.now());
    }
    // A reply from a unit asked before at this speed came after its time-out.
    for (const yd::Frame& f : ex.others()) {
        if (!asked_.count(f.adr) || f.adr == address) continue;
        say_as("scan", "a reply from address " + std::to_string(f.adr) + " at " +
                           std::to_string(baud) +
                           " baud came after its time-out: a longer --timeout-ms may find it");
        if (o_.jsonl) {
            JsonLine l;
            l.field("event", "late").field("baud", baud).field("address", f.adr);
            emit(l);
        }
    }
    return ex.state() == scan::Exchange::State::Replied ? Outcome::Replied : Outcome::TimedOut;
}

// Asks `address` at `baud`; a unit that answers is asked the rest. False
// when the scan is to stop.
bool Scanner::probe(long baud, int address) {
    ++probes_;
    asked_.insert(address);
    scan::Exchange* ex = nullptr;
    Outcome got = exchange(baud, 0x20, address, scan::kGetVersion, scan::kBareFrameChars, false, ex);
    if (got == Outcome::TimedOut) return true;
    if (got != Outcome::Replied) return false;
    Found f;
    f.baud = baud;
    f.address = address;
    f.version = ex->reply();
    f.latency = ex->latency();
    // The unit is there: each question may be asked once more. The unit's
    // own VER, since it refuses another.
    for (int tries = 0; tries < 2 && !f.address_replied; ++tries) {
        got = exchange(baud, f.version.ver, address, scan::kGetAddress, scan::kBareFrameChars, true,
                       ex);
        if (got == Outcome::Stopped || got == Outcome::Failed) return false;
        f.address_replied = got == Outcome::Replied;
        if (f.address_replied) f.address_reply = ex->reply();
    }
    for (int tries = 0; tries < 2 && !f.maker_replied; ++tries) {
        got = exchange(baud, f.version.ver, address, scan::kGetMakerInfo, scan::kMakerReplyChars,
                       false, ex);
        if (got == Outcome::Stopped || got == Outcome::Failed) return false;
        f.maker_replied = got == Outcome::Replied;
        if (f.maker_replied) f.maker_reply = ex->reply();
    }
    found_.push_back(f);
    end_progress();
    scan::MakerInfo maker;
    std::string about = "version " + yd::hex2(f.version.ver);
    if (f.maker_replied && f.maker_reply.code == 0 && scan::decode_maker(f.maker_reply.info, maker))
        about += ", " + shown(maker.device) + " by " + shown(maker.maker);
    say_as("scan", "a unit at address " + std::to_string(address) + ", " + std::to_string(baud) +
                       " baud (" + about + ")");
    if (o_.jsonl) unit_event(f);
    return true;
}

void Scanner::progress(long baud, std::size_t baud_index, std::size_t address_index, int address) {
    const std::string speeds =
        std::to_string(baud) + " baud (" + std::to_string(baud_index + 1) + " of " +
        std::to_string(o_.bauds.size()) + ")";
    const std::string left = "at most " + seconds_text(left_) + " s left";
    if (terminal_) {
        std::fprintf(stderr, "\r\033[Kdevhost scan: %s, address %d (%zu of %zu), %zu found, %s",
                     speeds.c_str(), address, address_index + 1, o_.addresses.size(),
                     found_.size(), left.c_str());
        std::fflush(stderr);
        progress_shown_ = true;
    } else if (address_index == 0) {
        // Not a terminal: a line a speed.
        say_as("scan", speeds + ", " + std::to_string(found_.size()) + " found, " + left);
    }
}

void Scanner::end_progress() {
    if (!progress_shown_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    progress_shown_ = false;
}

bool Scanner::run() {
    const double turnaround = double(o_.timeout_ms) / 1000;
    left_ = scan::scan_bound(o_.bauds, o_.addresses.size(), turnaround);
    for (std::size_t b = 0; b < o_.bauds.size(); ++b) {
        const long baud = o_.bauds[b];
        if (!set_speed(baud)) return false;
        asked_.clear();
        const double each =
            scan::reply_wait(baud, scan::kBareFrameChars, scan::kBareFrameChars, turnaround);
        for (std::size_t a = 0; a < o_.addresses.size(); ++a) {
            progress(baud, b, a, o_.addresses[a]);
            if (!probe(baud, o_.addresses[a])) {
                end_progress();
                if (signals_.stop_signal() != 0)
                    say_as("scan", std::string(sys::stop_text(signals_.stop_signal())) +
                                       ": what answered so far follows");
                return false;
            }
            left_ = std::max(0.0, left_ - each);
            if (output_failed_) return false;
        }
    }
    end_progress();
    return true;
}

void Scanner::unit_event(const Found& f) {
    JsonLine l;
    l.field("event", "unit").field("baud", f.baud).field("address", f.address);
    l.field("version", yd::hex2(f.version.ver)).field("version_rtn", yd::hex2(f.version.code));
    l.field("latency_ms", std::round(f.latency * 10000) / 10);
    if (f.address_replied && f.address_reply.code == 0)
        l.field("reported_address", f.address_reply.adr);
    else if (f.address_replied)
        l.field("address_rtn", yd::hex2(f.address_reply.code));
    if (f.maker_replied && f.maker_reply.code == 0) {
        l.field("maker_info", yd::hex(f.maker_reply.info));
        scan::MakerInfo m;
        if (scan::decode_maker(f.maker_reply.info, m)) {
            l.field("device", shown(m.device));
            l.field("software", std::to_string(m.version[0]) + "." + std::to_string(m.version[1]));
            l.field("maker", shown(m.maker));
        }
    } else if (f.maker_replied) {
        l.field("maker_rtn", yd::hex2(f.maker_reply.code));
    }
    emit(l);
}

// The units found, as a table with a header; columns as wide as their text.
void print_table(const std::vector<Found>& found, const Options& o, bool& failed) {
    if (found.empty()) {
        std::string speeds;
        for (long b : o.bauds) speeds += (speeds.empty() ? "" : ", ") + std::to_string(b);
        failed = std::printf("no unit answered at %s baud, %s %s\n", speeds.c_str(),
                             o.addresses.size() == 1 ? "address" : "addresses",
                             scan::address_text(o.addresses).c_str()) < 0;
        return;
    }
    std::vector<std::vector<std::string>> rows{
        {"baud", "address", "version", "reports", "device", "software", "maker", "latency"}};
    for (const Found& f : found) {
        const std::string rtn_of = "RTN ";
        std::string reports = "-", device = "-", software = "-", maker = "-";
        if (f.address_replied)
            reports = f.address_reply.code == 0 ? std::to_string(f.address_reply.adr)
                                                : rtn_of + yd::hex2(f.address_reply.code);
        if (f.maker_replied && f.maker_reply.code != 0) {
            maker = rtn_of + yd::hex2(f.maker_reply.code);
        } else if (f.maker_replied) {
            scan::MakerInfo m;
            if (scan::decode_maker(f.maker_reply.info, m)) {
                device = shown(m.device);
                software = std::to_string(m.version[0]) + "." + std::to_string(m.version[1]);
                maker = shown(m.maker);
            } else {
                // Another layout: what came, as it came.
                maker = "INFO " + yd::hex(f.maker_reply.info);
            }
        }
        char latency[32];
        std::snprintf(latency, sizeof latency, "%.1f ms", f.latency * 1000);
        rows.push_back({std::to_string(f.baud), std::to_string(f.address), yd::hex2(f.version.ver),
                        reports, device, software, maker, latency});
    }
    std::vector<std::size_t> width(rows[0].size(), 0);
    for (const auto& row : rows)
        for (std::size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            if (c + 1 < row.size()) line += std::string(width[c] - row[c].size() + 2, ' ');
        }
        failed = failed || std::printf("%s\n", line.c_str()) < 0;
    }
}

}  // namespace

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
    const int fd =
        sys::open_port(o.port, o.bauds.front(), sys::PortAccess::ReadWrite, false, is_tty, error);
    if (fd < 0) {
        say_as("scan", error);
        return sys::ExitStatus::Failed;
    }
    sys::SignalPipe signals;
    signals.open();
    Scanner s(o, fd, signals);
    bool ok = s.listen();
    bool ran = false;
    if (ok) {
        const double turnaround = double(o.timeout_ms) / 1000;
        const double bound = scan::scan_bound(o.bauds, o.addresses.size(), turnaround);
        const double each = scan::unit_bound(o.bauds, turnaround);
        auto count = [](std::size_t n, const char* one, const char* many) {
            return std::to_string(n) + " " + (n == 1 ? one : many);
        };
        say_as("scan", "scanning " + count(o.bauds.size(), "speed", "speeds") + " x " +
                           count(o.addresses.size(), "address", "addresses") + ": at most " +
                           seconds_text(bound) + " s, and " + seconds_text(each) +
                           " s more for each unit that answers");
        if (o.jsonl) {
            JsonLine l;
            l.field("event", "scanning").field("port", o.port);
            l.begin_array("bauds");
            for (long b : o.bauds) l.value(b);
            l.end_array().begin_array("addresses");
            for (int a : o.addresses) l.value(a);
            l.end_array().field("at_most_s", std::round(bound * 10) / 10);
            s.emit(l);
        }
        ok = s.run();
        ran = true;
    }
    sys::close_port(fd);
    bool failed = s.output_failed();
    if (ran && o.jsonl) {
        JsonLine l;
        l.field("event", "done").field("complete", ok).field("probes", s.probes());
        l.field("found", s.found().size()).field("seconds", std::round(s.seconds() * 10) / 10);
        s.emit(l);
        failed = s.output_failed();
    } else if (ran) {
        print_table(s.found(), o, failed);
        failed = std::fflush(stdout) != 0 || failed;
    }
    if (ran)
        say_as("scan", std::to_string(s.probes()) + " addresses asked in " +
                           seconds_text(s.seconds()) + " s, " + std::to_string(s.found().size()) +
                           (s.found().size() == 1 ? " unit" : " units") + " found");
    if (failed) {
        say_as("scan", "cannot write the results");
        return sys::ExitStatus::Failed;
    }
    return ok ? sys::ExitStatus::Done : sys::ExitStatus::Failed;
}

}  // namespace devhost
