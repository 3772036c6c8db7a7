// SPDX-License-Identifier: Apache-2.0
#include "devhost/run/run.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "devhost/capture/reader.h"
#include "devhost/capture/writer.h"
#include "devhost/config/settings.h"
#include "devhost/config/unit_line.h"
#include "devhost/framework/host_side.h"
#include "devhost/output/db_sink.h"
#include "devhost/output/record_json.h"
#include "devhost/output/sinks.h"
#include "devhost/output/table_view.h"
#include "devhost/output/wall_clock.h"
#include "devhost/passive/shadow_line.h"
#include "devhost/run/host_loop.h"
#include "devhost/run/options.h"
#include "devhost/run/plugin_output.h"
#include "devhost/run/store_units.h"
#include "devhost/say.h"
#include "devhost/store/store.h"
#include "host/PMBusProtocol.h"
#include "host/Provider.h"
#include "plugin/version_note.h"
#include "sys/child.h"
#include "sys/exit_status.h"
#include "sys/out_path.h"
#include "sys/read_file.h"
#include "sys/signals.h"
#include "sys/temp.h"
#include "sys/tty.h"

namespace devhost {

namespace {

// A file beside the running devhost binary.
std::string beside_self(const char* argv0, const std::string& name) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string self = n > 0 ? std::string(buf, std::size_t(n)) : std::string(argv0);
    const auto slash = self.rfind('/');
    return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/" + name;
}

// The plug-in: beside devhost (a build tree), else where an installed devhost
// finds it (MIRVAK_PLUGIN_DIR, from the binary's folder unless absolute).
// Empty with `error` set when neither place has it.
std::string find_plugin(const char* argv0, std::string& error) {
    const std::string beside = beside_self(argv0, "mirvak_419.so");
    const std::string dir = MIRVAK_PLUGIN_DIR;
    const std::string installed =
        dir.front() == '/' ? dir + "/mirvak_419.so" : beside_self(argv0, dir + "/mirvak_419.so");
    for (const std::string& path : {beside, installed})
        if (::access(path.c_str(), F_OK) == 0) return path;
    error = "no plug-in at " + beside + " or " + installed + " (--plugin PATH names one)";
    return std::string();
}

enum class Kind { Simulator, Replay, Port, Shadow };

// A unit as the settings and options make it, before anything is started.
struct Plan {
    Unit unit;
    Kind kind = Kind::Port;
    std::string port;
    std::string line_key;      // units with the same key share one line
    std::string line_name;     // the port as the unit names it, for messages
    bool port_option = false;  // the port is --port's
};

// Which source each unit gets: its own "port", --port, the simulator or the
// replay.
sys::Step plan_units(const Options& o, std::vector<Plan>& plans) {
    std::vector<Json::Value> settings;
    std::string error;
    if (o.settings.empty())
        settings.push_back(demo_settings());
    else if (!load_settings_file(o.settings, settings, error)) {
        say(error);
        return sys::ExitStatus::BadInput;
    }
    // The one-unit options stand for its settings keys, over the file's.
    if ((o.baud != 0 || o.address != 0 || o.echo) && settings.size() > 1) {
        say(std::string(o.baud != 0      ? "--baud"
                        : o.address != 0 ? "--address"
                                         : "--echo") +
            " is for one unit, but " + o.settings + " lists " + std::to_string(settings.size()) +
            ": give each its \"baud_rate\", \"address\" and \"echo\" there");
        return sys::ExitStatus::BadInput;
    }
    if (o.baud != 0) settings[0]["baud_rate"] = std::to_string(o.baud);
    if (o.address != 0) settings[0]["address"] = std::to_string(o.address);
    if (o.echo) settings[0]["echo"] = true;
    for (std::size_t i = 0; i < settings.size(); ++i)
        for (const std::string& w : unknown_keys(settings[i]))
            say("warning: unit " + std::to_string(i + 1) + ": " + w);
    std::vector<Unit> units;
    if (!assign_data_ids(settings, o.data_id, units, error)) {
        say(error);
        return sys::ExitStatus::BadInput;
    }
    std::size_t portless = 0;
    for (const Unit& u : units)
        if (!names_port(u.settings)) ++portless;
    if (o.source == Source::Port && portless > 1) {
        say("--port names one device but " + std::to_string(portless) +
            " units have no \"port\" setting");
        return sys::ExitStatus::BadInput;
    }
    for (const Unit& unit : units) {
        Plan p;
        p.unit = unit;
        const bool own_port = names_port(unit.settings);
        switch (o.source) {
            case Source::Simulate:
                p.kind = Kind::Simulator;
                break;
            case Source::Replay:
                p.kind = Kind::Replay;
                break;
            case Source::Port:
                p.kind = Kind::Port;
                break;
            case Source::Default:
                p.kind = own_port ? Kind::Port : Kind::Simulator;
                break;
        }
        // Read without adding a member.
        const Json::Value v = p.unit.settings.get("port", Json::Value());
        if (o.shadow && p.kind != Kind::Port) {
            say("--shadow listens to the units' ports, but unit " +
                std::to_string(plans.size() + 1) + " names none (--port P or its \"port\")");
            return sys::ExitStatus::BadInput;
        }
        if (p.kind == Kind::Port) {
            // A "port" that is not text is the frame layer's to refuse.
            p.port = !own_port ? o.port : v.isString() ? v.asString() : std::string();
            if (!own_port) p.unit.settings["port"] = p.port;
            p.port_option = !own_port;
        }
        // Units naming the same port share its line, under every source.
        p.line_name = p.kind == Kind::Port ? p.port : own_port && v.isString() ? v.asString() : "";
        if (o.shadow) p.kind = Kind::Shadow;
        p.line_key =
            !p.line_name.empty() ? port_identity(p.line_name) : "\n" + std::to_string(plans.size());
        plans.push_back(p);
    }
    return std::nullopt;
}

// A scenario the user gave is judged by powersim itself (`powersim --check`)
// before any unit starts: a bad one is bad input, in powersim's own words,
// not a simulator that ends before naming its pty.
sys::Step check_scenario(const Options& o, const std::vector<Plan>& plans,
                         const std::string& powersim) {
    const bool simulated = std::any_of(plans.begin(), plans.end(),
                                       [](const Plan& p) { return p.kind == Kind::Simulator; });
    // A simulator that cannot be run is said when it is started.
    if (o.scenario.empty() || !simulated || ::access(powersim.c_str(), X_OK) != 0)
        return std::nullopt;
    sys::Child check;
    sys::ChildOptions quiet;
    quiet.capture_stdout = false;
    quiet.capture_stderr = true;
    std::string error;
    if (!check.start({powersim, "--check", "--scenario", o.scenario}, error, quiet))
        return std::nullopt;
    // Its reason is one line; a bound keeps a stray flood out.
    std::string said;
    char buf[4096];
    for (ssize_t n; said.size() < 65536 && (n = ::read(check.err_fd(), buf, sizeof buf)) != 0;)
        if (n > 0)
            said.append(buf, std::size_t(n));
        else if (errno != EINTR)
            break;
    check.close_out();
    for (int waited = 0; !check.reap() && waited < 20000; waited += 10) ::usleep(10000);
    if (!check.ended() || check.exit_code() != 2) return std::nullopt;
    std::string reason = said.substr(0, said.find('\n'));
    if (reason.rfind("powersim: ", 0) == 0) reason.erase(0, 10);
    say("--simulate: " + (reason.empty() ? "powersim refused the scenario " + o.scenario : reason));
    return sys::ExitStatus::BadInput;
}

// Every port must be a terminal, judged before anything is written to one:
// a file named by mistake (the settings, say) would be overwritten with
// commands. A port that does not open yet is the run's to report.
sys::Step probe_ports(const std::vector<Plan>& plans) {
    for (std::size_t i = 0; i < plans.size(); ++i) {
        if ((plans[i].kind != Kind::Port && plans[i].kind != Kind::Shadow) || plans[i].port.empty())
            continue;
        std::string error;
        if (sys::probe_port(plans[i].port, error) == sys::PortKind::NotTerminal) {
            say((plans[i].port_option
                     ? "--port: "
                     : "settings of unit " + std::to_string(i + 1) + ": \"port\": ") +
                error);
            return sys::ExitStatus::BadInput;
        }
    }
    return std::nullopt;
}

// Per-unit file name: FILE itself for one unit, FILE.<data id> for several.
std::string unit_file(const std::string& file, unsigned data_id, std::size_t units) {
    return units == 1 ? file : file + "." + std::to_string(data_id);
}

// A stream for a sink's lines on standard error (the table's progress, the
// database's failures): each whole line goes on as devhost's own, with the
// time where lines carry it; notes are left out with --quiet.
struct SaidLines {
    std::string pending;
    bool notes;
};

ssize_t said_write(void* cookie, const char* buf, std::size_t size) {
    auto& s = *static_cast<SaidLines*>(cookie);
    s.pending.append(buf, size);
    for (auto nl = s.pending.find('\n'); nl != std::string::npos; nl = s.pending.find('\n')) {
        say_written(s.pending.substr(0, nl), s.notes);
        s.pending.erase(0, nl + 1);
    }
    return ssize_t(size);
}

int said_close(void* cookie) {
    auto* s = static_cast<SaidLines*>(cookie);
    if (!s->pending.empty()) say_written(s->pending, s->notes);
    delete s;
    return 0;
}

// Null when it cannot be made (standard error itself then serves).
std::FILE* said_stream(bool notes) {
    cookie_io_functions_t io{nullptr, said_write, nullptr, said_close};
    auto* lines = new SaidLines{std::string(), notes};
    std::FILE* f = ::fopencookie(lines, "w", io);
    if (f == nullptr) {
        delete lines;
        return nullptr;
    }
    std::setvbuf(f, nullptr, _IOLBF, 0);
    return f;
}

// The plug-in's log at a terminal: $XDG_STATE_HOME/mirvak/plugin.log (an
// XDG base folder must be absolute; else ~/.local/state). False with `error`
// when neither names a folder.
bool default_plugin_log(std::string& dir, std::string& path, std::string& error) {
    const char* state = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    if (state != nullptr && state[0] == '/')
        dir = state;
    else if (home != nullptr && home[0] == '/')
        dir = std::string(home) + "/.local/state";
    else {
        error = "neither XDG_STATE_HOME nor HOME names a folder";
        return false;
    }
    dir += "/mirvak";
    path = dir + "/plugin.log";
    return true;
}

// Every path the run writes is judged before any is opened: each must be
// writable (an output that cannot be made would otherwise be found out only
// after the run, or after other files were made), and none may be one file
// with what the run reads (the database's own files included) or with
// another output, whatever names, links or hard links lead there.
// --save-cache may name the --load-cache file: that is read whole before the
// run and replaced whole after it.
sys::Step judge_paths(const Options& o, const std::vector<Plan>& plans, const char* argv0,
                      bool terminal) {
    std::vector<sys::NamedPath> outputs, inputs;
    const auto add = [](std::vector<sys::NamedPath>& to, const std::string& role,
                        const std::string& path, const char* may_replace = "") {
        if (!path.empty()) to.push_back(sys::NamedPath{role, sys::judge_path(path), may_replace});
    };
    add(outputs, o.output.empty() ? "standard output" : "--output",
        o.output.empty() ? "-" : o.output);
    add(outputs, "--capture", o.capture);
    std::string dir, log, error;
    if (!o.plugin_log.empty())
        add(outputs, "--plugin-log", o.plugin_log);
    else if (terminal && default_plugin_log(dir, log, error))
        add(outputs, "the plug-in log", log);
    else if (!o.output.empty())
        add(outputs, "standard output", "-");  // the plug-in's lines
    for (const Plan& p : plans)
        if (!o.save_cache.empty())
            add(outputs, "--save-cache", unit_file(o.save_cache, p.unit.data_id, plans.size()),
                "--load-cache");
    for (const sys::NamedPath& out : outputs) {
        std::string why;
        // Only what an option names; the plug-in log falls back to standard
        // error, standard output is the caller's.
        if (out.role.rfind("--", 0) == 0 && !sys::writable(out.path, why)) {
            say(out.role + ": cannot write " + out.path.given + ": " + why);
            return sys::ExitStatus::BadInput;
        }
    }

    add(inputs, "--settings", o.settings);
    add(inputs, "--simulate", o.scenario);
    add(inputs, "--replay", o.replay);
    bool simulated = false;
    for (std::size_t i = 0; i < plans.size(); ++i) {
        const Plan& p = plans[i];
        if (!o.load_cache.empty())
            add(inputs, "--load-cache", unit_file(o.load_cache, p.unit.data_id, plans.size()));
        if (p.kind == Kind::Port || p.kind == Kind::Shadow)
            add(inputs, p.port_option ? "--port" : "the port of unit " + std::to_string(i + 1),
                p.port);
        simulated = simulated || p.kind == Kind::Simulator;
    }
    add(inputs, o.plugin.empty() ? "the plug-in" : "--plugin",
        o.plugin.empty() ? find_plugin(argv0, error) : o.plugin);
    if (simulated)
        add(inputs, o.powersim.empty() ? "powersim" : "--powersim",
            o.powersim.empty() ? beside_self(argv0, "powersim") : o.powersim);
    if (!o.db.empty()) {
        add(inputs, "--db", o.db);
        for (const std::string& f : store::companion_files(o.db)) add(inputs, "--db", f);
    }
    if (!sys::distinct_outputs(outputs, inputs, error)) {
        say(error);
        return sys::ExitStatus::BadInput;
    }
    return std::nullopt;
}

// The --save-cache files, opened now where a file is not made at the end (a
// FIFO, a device, standard output): an open at the end could wait for a
// reader, and nothing may stop the run's end.
sys::Step open_cache_outputs(const Options& o, const std::vector<Plan>& plans,
                             std::vector<std::unique_ptr<sys::OutFile>>& files) {
    if (o.save_cache.empty()) return std::nullopt;
    for (const Plan& p : plans) {
        const std::string path = unit_file(o.save_cache, p.unit.data_id, plans.size());
        auto f = std::make_unique<sys::OutFile>();
        std::string error;
        if (!f->open(sys::judge_path(path), sys::OutFile::Use::Whole, error)) {
            say("--save-cache: cannot write " + path + ": " + error);
            return sys::ExitStatus::BadInput;
        }
        files.push_back(std::move(f));
    }
    return std::nullopt;
}

// Both descriptors are one terminal (the keys typed at the view's own).
bool same_terminal(int a, int b) {
    struct stat sa {
    }, sb{};
    return a >= 0 && b >= 0 && ::isatty(a) == 1 && ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 &&
           S_ISCHR(sa.st_mode) && S_ISCHR(sb.st_mode) && sa.st_rdev == sb.st_rdev;
}

// Where devhost's own output goes. When that is standard output, the
// plug-in's standard output (its diagnostic lines) is moved to standard
// error so that the two never mix.
std::FILE* open_output(const Options& o) {
    if (!o.output.empty()) {
        sys::OutFile file;
        std::string error;
        std::FILE* f = file.open(sys::judge_path(o.output), sys::OutFile::Use::Stream, error)
                           ? file.take_stream(sys::kStreamWaitMs, error)
                           : nullptr;
        if (f == nullptr) say("--output: cannot write " + o.output + ": " + error);
        return f;
    }
    std::fflush(stdout);
    const int saved = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    std::FILE* f = saved >= 0 ? ::fdopen(saved, "w") : nullptr;
    if (f == nullptr) {
        say(std::string("cannot keep standard output: ") + std::strerror(errno));
        return nullptr;
    }
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    return f;
}

// Opens the plug-in's log at a terminal, its folders made 0700 where
// missing; never through a link. The open descriptor, or -1 with `path`
// and `error` set.
int open_default_plugin_log(std::string& path, std::string& error) {
    std::string dir;
    if (!default_plugin_log(dir, path, error)) {
        path.clear();
        return -1;
    }
    for (std::size_t at = 1; at != std::string::npos;) {
        at = dir.find('/', at + 1);
        const std::string part = dir.substr(0, at);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            error = "cannot make " + part + ": " + std::strerror(errno);
            return -1;
        }
    }
    const sys::PathInfo judged = sys::judge_path(path);
    if (judged.linked) {
        error = "it is a symbolic link";
        return -1;
    }
    sys::OutFile file;
    return file.open(judged, sys::OutFile::Use::Stream, error, 0600) ? file.take_fd() : -1;
}

// The plug-in's standard output: --plugin-log FILE (`-`: standard output);
// at a terminal the state folder's log (standard error, with a warning, when it cannot be made);
// otherwise where open_output left it.
sys::Step redirect_plugin_log(const Options& o, bool terminal, std::FILE* out) {
    int fd = -1;
    if (o.plugin_log == "-") {
        // Standard output as devhost found it.
        if (o.output.empty()) fd = ::fcntl(::fileno(out), F_DUPFD_CLOEXEC, 3);
    } else if (!o.plugin_log.empty()) {
        sys::OutFile file;
        std::string error;
        if (!file.open(sys::judge_path(o.plugin_log), sys::OutFile::Use::Stream, error, 0644)) {
            say("--plugin-log: cannot write " + o.plugin_log + ": " + error);
            return sys::ExitStatus::BadInput;
        }
        fd = file.take_fd();
    } else if (terminal) {
        std::string path, error;
        fd = open_default_plugin_log(path, error);
        if (fd < 0)
            say("no plug-in log (" + (path.empty() ? error : path + ": " + error) +
                (o.quiet ? "); the plug-in's messages are dropped (--quiet)"
                         : "); the plug-in's messages go to standard error"));
        else
            note("the plug-in's messages go to " + path);
    }
    // Where they would share standard error with devhost's own lines,
    // --quiet drops them.
    if (fd < 0 && o.quiet && o.plugin_log.empty() && o.output.empty()) {
        fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (fd < 0) say(std::string("cannot open /dev/null: ") + std::strerror(errno));
    }
    if (fd >= 0) {
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
    // The loop writes what a pass printed at its end; a log that shares
    // devhost's output goes line by line, in its turn with the output's.
    hold_plugin_output(o.plugin_log == "-");
    return std::nullopt;
}

// The plug-in, loaded as the site host loads it; it stays loaded until the
// process ends, as on the site host.
sys::Step load_plugin(const std::string& plugin, HLXSPDeviceProvider*& factory,
                      std::vector<std::shared_ptr<Provider>>& providers) {
    void* handle = ::dlopen(plugin.c_str(), RTLD_NOW);
    if (handle == nullptr) {
        say("cannot load the plug-in " + plugin + ": " + ::dlerror());
        return sys::ExitStatus::Failed;
    }
    auto entry = reinterpret_cast<get_providers_fn>(::dlsym(handle, "get_providers"));
    if (entry == nullptr) {
        say("the plug-in " + plugin + " has no get_providers");
        return sys::ExitStatus::Failed;
    }
    providers = entry();
    for (auto& p : providers)
        if (factory == nullptr) factory = dynamic_cast<HLXSPDeviceProvider*>(p.get());
    if (factory == nullptr) {
        say("the plug-in " + plugin + " provides no serial device type");
        return sys::ExitStatus::Failed;
    }
    return std::nullopt;
}

// Devices: created, then Init with the controller, data id and settings;
// the settings are judged before any source is started.
sys::Step make_units(const std::vector<Plan>& plans, HLXSPDeviceProvider& factory, Sinks& sinks,
                     const RunClock& clock, HostLoop& loop) {
    for (std::size_t i = 0; i < plans.size(); ++i) {
        loop.units().emplace_back();
        HostUnit& u = loop.units().back();
        u.index = int(i);
        u.data_id = plans[i].unit.data_id;
        u.ctl = std::make_shared<UnitController>(sinks, clock, u.index, u.data_id);
        u.device.reset(factory.create());
        u.proto = dynamic_cast<PMBusProtocol*>(u.device.get());
        if (u.proto == nullptr) {
            say("the plug-in's device is not a frame-protocol device");
            return sys::ExitStatus::Failed;
        }
        u.device->Init(u.ctl, u.data_id, plans[i].unit.settings);
        // The frame layer's own keys and the host's thresholds.
        std::string problem = hostside::settings_error(*u.proto);
        if (problem.empty()) problem = hostside::threshold_settings_error(*u.proto);
        if (!problem.empty()) {
            say("settings of unit " + std::to_string(i + 1) + ": " + problem);
            return sys::ExitStatus::BadInput;
        }
    }
    return std::nullopt;
}

// The lines, in the order of their first unit (plan_unit_lines).
sys::Step plan_lines(const std::vector<Plan>& plans, std::vector<LinePlan>& lines) {
    std::vector<UnitOnLine> units;
    for (const Plan& p : plans) units.push_back({&p.unit.settings, p.line_key, p.line_name, {}});
    std::string error;
    if (plan_unit_lines(units, lines, error)) return std::nullopt;
    say(error);
    return sys::ExitStatus::BadInput;
}

// The scenario powersim gets for a line: the one given (or the demo) with
// `--address` for a unit alone; for several units one scenario listing each
// at its address. A scenario that lists its units already goes as it is.
sys::Step line_scenario(const Options& o, const LinePlan& l, HostLoop& loop,
                        std::vector<std::unique_ptr<sys::TempFile>>& temps, std::string& file,
                        std::vector<std::string>& more) {
    std::string text = demo_scenario(), error;
    if (!o.scenario.empty() &&
        !sys::read_file(o.scenario, "the scenario ", kScenarioFileMax, text, error)) {
        say(error);
        return sys::ExitStatus::BadInput;
    }
    Json::Value root;
    Json::CharReaderBuilder b;
    std::istringstream in(text);
    const bool parsed = Json::parseFromStream(b, in, &root, &error) && root.isObject();
    const bool lists_units = parsed && root.isMember("units");
    file = o.scenario;
    if (lists_units) return std::nullopt;
    // A unit alone, or a scenario powersim will refuse with its own message.
    if (l.units.size() == 1 || !parsed) {
        more = {"--address", std::to_string(hostside::address(*loop.units()[l.units[0]].proto))};
        return std::nullopt;
    }
    Json::Value line(Json::objectValue);
    line["units"] = Json::Value(Json::arrayValue);
    for (std::size_t i : l.units) {
        Json::Value unit = root;
        unit["address"] = hostside::address(*loop.units()[i].proto);
        line["units"].append(unit);
    }
    auto temp = std::make_unique<sys::TempFile>();
    if (!temp->create("devhost-scenario", ".json",
                      Json::writeString(Json::StreamWriterBuilder(), line), error)) {
        say(error);
        return sys::ExitStatus::Failed;
    }
    file = temp->path();
    temps.push_back(std::move(temp));
    return std::nullopt;
}

// A capture's units are the settings' units at their addresses, whatever
// the order of either.
sys::Step match_replay(const Options& o, std::vector<CaptureEntry>& entries, HostLoop& loop) {
    std::vector<ReplayUnit> units;
    for (const HostUnit& u : loop.units())
        units.push_back({hostside::address(*u.proto), u.data_id});
    std::vector<std::string> warnings;
    std::string error;
    if (!match_capture_units(entries, units, "the replay file " + o.replay, warnings, error)) {
        say(error);
        return sys::ExitStatus::BadInput;
    }
    for (const std::string& w : warnings) say("warning: " + w);
    return std::nullopt;
}

// Lines: a simulator or a replay makes the pty that the unit's port names.
// The scenario file of the built-in demo goes as soon as every simulator
// has read it.
sys::Step start_lines(const Options& o, const std::vector<Plan>& plans,
                      const std::vector<LinePlan>& lines, const std::vector<CaptureEntry>& entries,
                      const std::string& powersim, sys::SignalPipe& signals, CaptureFile* capture,
                      HostLoop& loop) {
    std::vector<std::unique_ptr<sys::TempFile>> temps;
    std::string error;
    for (const LinePlan& l : lines) {
        const Plan& first = plans[l.units.front()];
        Line* line = nullptr;
        if (first.kind == Kind::Simulator) {
            std::string scenario;
            std::vector<std::string> more;
            if (sys::Step s = line_scenario(o, l, loop, temps, scenario, more)) return s;
            if (scenario.empty()) {
                auto temp = std::make_unique<sys::TempFile>();
                if (!temp->create("devhost-scenario", ".json", demo_scenario(), error)) {
                    say(error);
                    return sys::ExitStatus::Failed;
                }
                scenario = temp->path();
                temps.push_back(std::move(temp));
            }
            auto sim = std::make_unique<SimulatorLine>();
            bool stopped = false;
            if (!sim->start(powersim, scenario, l.baud, more, signals, stopped, error)) {
                if (!stopped) say(error);
                return stopped ? sys::stopped_by(signals.stop_signal()) : sys::ExitStatus::Failed;
            }
            line = loop.add_line(std::move(sim));
        } else if (first.kind == Kind::Replay) {
            std::map<int, unsigned char> units;
            for (std::size_t i : l.units) units[int(i)] = hostside::address(*loop.units()[i].proto);
            auto replay = std::make_unique<ReplayLine>();
            if (!replay->open(entries, units, error)) {
                say(error);
                return sys::ExitStatus::Failed;
            }
            line = loop.add_line(std::move(replay));
        } else if (first.kind == Kind::Shadow) {
            std::set<unsigned char> addresses;
            std::chrono::milliseconds timeout{0};
            for (std::size_t i : l.units) {
                addresses.insert(hostside::address(*loop.units()[i].proto));
                timeout = std::max(timeout, hostside::response_timeout(*loop.units()[i].proto));
            }
            auto shadow = std::make_unique<ShadowLine>(first.port, l.baud, addresses,
                                                       double(timeout.count()) / 1000.0);
            if (!shadow->open(error)) {
                say(first.port + ": " + error);
                return sys::ExitStatus::Failed;
            }
            std::map<unsigned char, std::shared_ptr<UnitController>> by_address;
            for (std::size_t i : l.units)
                by_address[hostside::address(*loop.units()[i].proto)] = loop.units()[i].ctl;
            shadow->report_departure = [by_address](unsigned char adr, const std::string& text) {
                const auto it = by_address.find(adr);
                if (it != by_address.end()) it->second->report_error(text);
            };
            // What the records lack, and where the shadow is, are devhost's
            // own lines, not the units' errors.
            shadow->report_lack = [](const std::string& text) { say(text); };
            shadow->report_progress = [](const std::string& text) { note(text); };
            line = loop.add_line(std::move(shadow));
        } else {
            line = loop.add_line(std::make_unique<SerialLine>(first.port));
        }
        // One frame layer for the line, shared by its units.
        auto frames = std::make_shared<hostline::FrameLine>(
            line->port(), int(l.baud), std::chrono::milliseconds(l.turnaround_ms));
        std::map<const PMBusProtocol*, std::shared_ptr<UnitController>> ctl;
        for (std::size_t i : l.units) {
            HostUnit& u = loop.units()[i];
            u.line = line;
            u.frames = frames;
            if (first.kind != Kind::Port) hostside::set_port_path(*u.device, line->port());
            hostline::FrameLine::join(frames, *u.proto);
            ctl[u.proto] = u.ctl;
            u.ctl->set_line(first.line_name.empty() ? line->port() : first.line_name, l.baud,
                            hostside::address(*u.proto));
            if (capture != nullptr) capture->name(*u.proto, u.index, u.data_id);
        }
        frames->report_stray = [ctl](PMBusProtocol& dev, const std::string& reason) {
            const auto it = ctl.find(&dev);
            if (it != ctl.end()) it->second->report_error(reason);
        };
        if (capture != nullptr) frames->observer = &capture->observer();
        // An echo the settings do not expect is said once for the line.
        auto told = std::make_shared<bool>(l.echo);
        const std::string name = first.line_name.empty() ? line->port() : first.line_name;
        frames->echoed = [told, name](PMBusProtocol&) {
            if (*told) return;
            *told = true;
            say("the adapter on " + name +
                " echoes what devhost sends; each echo is dropped (\"echo\": true in the "
                "settings, or --echo, expects it)");
        };
        frames->admit = [line](int fd, std::string& e) { return line->admit(fd, e); };
    }
    return std::nullopt;
}

sys::Step load_caches(const std::string& file, HostLoop& loop) {
    std::string error;
    for (HostUnit& u : loop.units()) {
        const std::string path = unit_file(file, u.data_id, loop.units().size());
        std::string image;
        // One record image at most: anything longer is refused unread.
        if (!sys::read_file(path, "", store::kRecordBytes, image, error)) {
            say("--load-cache: " + error);
            return sys::ExitStatus::BadInput;
        }
        u.ctl->set_loading_cache(true);
        const bool ok = u.device->LoadFromCache(image);
        u.ctl->set_loading_cache(false);
        if (!ok) {
            say("--load-cache: the plug-in refused " + path + " (" + std::to_string(image.size()) +
                " bytes; a record image is " + std::to_string(store::kRecordBytes) + ")");
            return sys::ExitStatus::BadInput;
        }
    }
    return std::nullopt;
}

// Which plug-in polls, read from its version note (the file, not the loaded
// code).
void print_plugin_version(const std::string& plugin) {
    std::string why;
    const std::string version = mirvak_note::read_plugin_version(plugin, &why);
    note("plug-in " + plugin + ", version " + (version.empty() ? "unknown: " + why : version));
}

// A serial port that does not open now (a restarted far end whose link is
// not made yet) is reported as a lost port is and tried again before each
// round; the other units poll meanwhile. A line devhost made itself (a
// simulator's or a replay's pty), and a port another program holds, must
// open.
sys::Step open_ports(HostLoop& loop) {
    for (HostUnit& u : loop.units()) {
        const std::string unit = "unit " + std::to_string(u.index + 1);
        if (!u.device->OpenPort()) {
            const std::string why = hostside::last_port_error(*u.device);
            // A port another program holds is not waited for: both would
            // garble the line.
            if (dynamic_cast<SerialLine*>(u.line) == nullptr ||
                why.find(sys::kPortInUse) != std::string::npos) {
                say(unit + ": " + why);
                return sys::ExitStatus::Failed;
            }
            say(unit + " (data id " + std::to_string(u.data_id) + "): " + why +
                "; it is tried again before each round");
            u.ctl->OnFrameError(*u.device, why);
            u.port_awaited = u.port_missed = true;
            continue;
        }
        u.ctl->report_progress(unit + " (data id " + std::to_string(u.data_id) + ") on " +
                               u.line->describe());
    }
    return std::nullopt;
}

// A unit whose port did not open at start and that published no polled
// round fails the run, though the others polled. Its summary line says
// why, and the run's line names it when other units published.
void missed_units(HostLoop& loop, bool others_polled, HostLoop::Outcome& outcome) {
    std::string missed;
    for (HostUnit& u : loop.units()) {
        if (!u.port_missed || u.ctl->polled_rounds() > 0) continue;
        missed += (missed.empty() ? "" : ", ") + std::to_string(u.index + 1);
        if (u.end_reason.empty())
            u.end_reason =
                hostside::port_open(*u.device)
                    ? "its port opened late; no polled round was published"
                    : "its port never opened (" + hostside::last_port_error(*u.device) + ")";
        outcome.status = sys::ExitStatus::Failed;
    }
    if (!missed.empty() && others_polled)
        outcome.why += std::string(missed.find(',') == std::string::npos ? "; unit " : "; units ") +
                       missed + ": no polled round";
}

// A unit silent for the last part of the run (no polled round in its last
// minute, or in its last tries) fails the run, though the others polled;
// the run's line names it. Units missed at the start are missed_units'.
void silent_units(HostLoop& loop, double now, HostLoop::Outcome& outcome) {
    std::string silent;
    for (HostUnit& u : loop.units()) {
        if (u.failed || (u.port_missed && u.ctl->polled_rounds() == 0)) continue;
        const std::string why = u.ctl->silent_at_end(now);
        if (why.empty()) continue;
        silent += std::string(silent.empty() ? "; unit " : ", unit ") +
                  std::to_string(u.index + 1) + ": " + why;
        u.end_reason +=
            (u.end_reason.empty() ? "silent at the end: " : "; silent at the end: ") + why;
        outcome.status = sys::ExitStatus::Failed;
    }
    outcome.why += silent;
}

// The last published record of each unit, into the files opened at the
// start. False when one could not be written.
bool save_caches(const std::string& file, HostLoop& loop,
                 std::vector<std::unique_ptr<sys::OutFile>>& files) {
    bool saved = true;
    for (std::size_t i = 0; i < loop.units().size(); ++i) {
        HostUnit& u = loop.units()[i];
        const std::string path = unit_file(file, u.data_id, loop.units().size());
        const std::vector<unsigned char>& record = u.ctl->last_record();
        if (record.empty()) {
            say("unit " + std::to_string(u.index + 1) + " published no record; " + path +
                " not written");
            saved = false;
            continue;
        }
        std::string error;
        if (!files[i]->write_whole(std::string(record.begin(), record.end()), sys::kStreamWaitMs,
                                   error)) {
            say("--save-cache: cannot write " + path + ": " + error);
            saved = false;
        }
    }
    return saved;
}

// The outputs that failed, a line each for the summary: the capture cut
// short, the output stream, the plug-in's log (the process's standard
// output, as the plug-in writes it). Each fails the run, as a round not
// stored does.
std::vector<std::string> failed_outputs(const Options& o, CaptureFile* capture, std::FILE* out) {
    std::vector<std::string> lines;
    const std::string cut = capture != nullptr ? capture->close() : std::string();
    if (!cut.empty()) lines.push_back(cut);
    if (out != nullptr && (std::fflush(out) != 0 || std::ferror(out) != 0))
        lines.push_back(
            (o.output.empty() ? std::string("standard output") : "--output " + o.output) +
            ": writing failed; the output is cut short");
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)
        lines.push_back((o.plugin_log.empty() || o.plugin_log == "-"
                             ? std::string("the plug-in log")
                             : "--plugin-log " + o.plugin_log) +
                        ": writing failed; the plug-in's messages are cut short");
    return lines;
}

// "1 round", "3 rounds".
std::string counted(long n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

void print_summary(HostLoop& loop, const std::string& why, double seconds) {
    char took[32];
    std::snprintf(took, sizeof took, "%.1f", seconds);
    say_summary(std::string("stopped after ") + took + " s: " + why);
    for (const HostUnit& u : loop.units()) {
        const UnitController& c = *u.ctl;
        std::string active;
        for (const auto& a : c.active_alarms()) active += (active.empty() ? "" : ", ") + a.first;
        const std::string port =
            u.line != nullptr ? u.line->describe() : hostside::port_path(*u.device);
        say_summary("unit " + std::to_string(u.index + 1) + " (data id " +
                    std::to_string(u.data_id) + ", " + port + ", address " +
                    std::to_string(hostside::address(*u.proto)) +
                    "): " + counted(c.polled_rounds(), "round", "rounds") + ", " +
                    counted(c.commands(), "command", "commands") + ", " +
                    counted(c.replies(), "reply", "replies") + ", " +
                    counted(c.error_events(), "error", "errors") + ", " +
                    counted(c.alarms_started(), "alarm started", "alarms started") + ", " +
                    std::to_string(c.alarms_ended()) +
                    " ended, active: " + (active.empty() ? "none" : active) +
                    (u.end_reason.empty() ? "" : "; " + u.end_reason));
    }
}

// The run's state, made step by step; the members are declared in the order
// they are made, so that they end in the reverse order.
class Run {
public:
    Run(int argc, char** argv, const std::string& help)
        : argc_(argc), argv_(argv), argv0_(argv[0]), help_(help) {}

    sys::Step read_options();
    sys::Step plan();
    sys::Step open_inputs();
    sys::Step open_outputs();
    sys::Step load_the_plugin();
    sys::Step start_units();
    sys::Step restore_units();
    sys::ExitStatus poll();

private:
    int argc_;
    char** argv_;
    const char* argv0_;
    const std::string& help_;
    Options o_;
    std::string error_;
    std::vector<Plan> plans_;
    std::vector<LinePlan> lines_;
    std::vector<CaptureEntry> entries_;
    bool terminal_ = false;
    std::unique_ptr<store::Store> db_;
    std::optional<RunClock> clock_;
    std::unique_ptr<CaptureFile> capture_;
    std::vector<std::unique_ptr<sys::OutFile>> cache_files_;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> progress_{nullptr, std::fclose};
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> messages_{nullptr, std::fclose};
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out_{nullptr, std::fclose};
    std::unique_ptr<JsonlSink> jsonl_;
    std::unique_ptr<TableSink> table_;
    PluginOutputSink plugin_output_;
    Sinks sinks_;
    HLXSPDeviceProvider* factory_ = nullptr;
    std::vector<std::shared_ptr<Provider>> providers_;
    std::string plugin_;
    sys::SignalPipe signals_;
    std::unique_ptr<DbSink> db_sink_;
    std::unique_ptr<HostLoop> loop_;
};

// The command line; --help and --version end the run here.
sys::Step Run::read_options() {
    if (!parse_options(argc_, argv_, o_, error_)) {
        say(error_);
        return sys::ExitStatus::BadInput;
    }
    say_quietly(o_.quiet);
    if (o_.help || o_.version) {
        std::fputs(o_.help ? help_.c_str() : "devhost " MIRVAK_VERSION "\n", stdout);
        return sys::ExitStatus::Done;
    }
    return std::nullopt;
}

// The units, their lines and ports, and every path the run writes, judged
// before anything starts.
sys::Step Run::plan() {
    if (sys::Step s = plan_units(o_, plans_)) return s;
    if (sys::Step s = plan_lines(plans_, lines_)) return s;
    if (sys::Step s = probe_ports(plans_)) return s;
    if (o_.output == "-") o_.output.clear();
    // At a terminal: standard output a tty, no --output.
    terminal_ = o_.output.empty() && ::isatty(STDOUT_FILENO);
    if (sys::Step s = judge_paths(o_, plans_, argv0_, terminal_)) return s;
    return check_scenario(o_, plans_,
                          o_.powersim.empty() ? beside_self(argv0_, "powersim") : o_.powersim);
}

// The options that give a replay of this run's capture the same units.
std::string replay_options(const Options& o) {
    std::string s;
    if (!o.settings.empty()) s += " --settings " + shell_word(o.settings);
    if (o.data_id_given) s += " --data-id " + std::to_string(o.data_id);
    if (o.address != 0) s += " --address " + std::to_string(o.address);
    return s.empty() ? s : s.substr(1);
}

// A replay's clock starts at the capture's first time, when it has one.
void start_replay_clock(const std::vector<CaptureEntry>& entries, double speed) {
    double first = -1;
    for (const CaptureEntry& e : entries)
        if (e.time >= 0) {
            first = e.time;
            break;
        }
    wall_clock::start_replay(first, speed);
}

// The capture to replay, the database (judged and locked before anything
// starts) and the capture to write (refused when it cannot be written).
sys::Step Run::open_inputs() {
    if (o_.source == Source::Replay && !load_capture(o_.replay, entries_, error_)) {
        say(error_);
        return sys::ExitStatus::BadInput;
    }
    if (o_.source == Source::Replay) start_replay_clock(entries_, o_.replay_speed);
    if (!o_.db.empty()) {
        try {
            store::Options so;
            so.retention_days = o_.db_retention_days;
            db_ = store::Store::open(o_.db, so);
        } catch (const store::StoreError& e) {
            say(std::string("--db: ") + e.what());
            return sys::ExitStatus::BadInput;
        }
    }
    clock_.emplace();
    if (!o_.capture.empty()) {
        capture_ = std::make_unique<CaptureFile>(*clock_);
        if (!capture_->open(o_.capture, replay_options(o_), error_)) {
            say(error_);
            return sys::ExitStatus::BadInput;
        }
    }
    return std::nullopt;
}

// The cache files to save, the output (the table for people at a terminal,
// jsonl otherwise) and the plug-in's log.
sys::Step Run::open_outputs() {
    if (sys::Step s = open_cache_outputs(o_, plans_, cache_files_)) return s;
    if (o_.format == Format::Auto) o_.format = terminal_ ? Format::Table : Format::Jsonl;
    if (o_.view == View::Redraw && (!terminal_ || o_.format != Format::Table)) {
        say("--view redraw needs the table view on a terminal (standard output, no --output)");
        return sys::ExitStatus::BadInput;
    }
    TableLook look;
    look.colour = colour_wanted(STDOUT_FILENO) && o_.output.empty();
    look.width = terminal_ ? terminal_width(STDOUT_FILENO) : 80u;
    // Redrawn in place on a terminal that can move its cursor.
    const char* term = std::getenv("TERM");
    look.redraw = terminal_ && o_.view != View::Scroll && term != nullptr && term[0] != '\0' &&
                  std::strcmp(term, "dumb") != 0;
    look.wall_start =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
        clock_->now();
    out_.reset(open_output(o_));
    if (out_ == nullptr) return sys::ExitStatus::BadInput;
    if (sys::Step s = redirect_plugin_log(o_, terminal_, out_.get())) return s;
    look.terminal = terminal_ ? ::fileno(out_.get()) : -1;  // standard output as devhost found it
    look.recording = !o_.db.empty() || !o_.capture.empty();
    look.seconds = o_.seconds;
    look.rounds = o_.rounds;
    if (look.redraw && same_terminal(STDIN_FILENO, look.terminal)) look.keys = STDIN_FILENO;
    jsonl_ = std::make_unique<JsonlSink>(out_.get(), o_.trace, o_.plugin_log == "-");
    progress_.reset(said_stream(true));
    messages_.reset(said_stream(false));
    table_ = std::make_unique<TableSink>(out_.get(), progress_ ? progress_.get() : stderr, o_.trace,
                                         look);
    if (o_.format == Format::Jsonl)
        sinks_.add(*jsonl_);
    else
        sinks_.add(*table_);
    sinks_.add(plugin_output_);
    return std::nullopt;
}

sys::Step Run::load_the_plugin() {
    plugin_ = o_.plugin.empty() ? find_plugin(argv0_, error_) : o_.plugin;
    if (plugin_.empty()) {
        say(error_);
        return sys::ExitStatus::Failed;
    }
    return load_plugin(plugin_, factory_, providers_);
}

// The signals watched, the database's sink first, the loop, its units and
// their lines.
sys::Step Run::start_units() {
    if (!signals_.open()) {
        say(std::string("cannot watch signals: ") + std::strerror(errno));
        return sys::ExitStatus::Failed;
    }
    // The wall clock when the run clock read 0, so that stored times are the
    // wall clock's, not ahead of it by the time since the run clock started.
    const double wall0 =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
        clock_->now();
    if (db_) {
        // A pass's rounds are one transaction where the output writes them at
        // the pass's end; the table view and a shared output write at once.
        const bool at_pass_end = o_.format == Format::Jsonl && o_.plugin_log != "-";
        db_sink_ = std::make_unique<DbSink>(
            *db_, wall0, messages_ ? messages_.get() : stderr,
            at_pass_end ? DbSink::Commit::ByPass : DbSink::Commit::ByRound);
        sinks_.add_first(*db_sink_);
    }
    loop_ =
        std::make_unique<HostLoop>(signals_, sinks_, o_.controls, StopRules{o_.rounds, o_.seconds});
    const std::string powersim =
        o_.powersim.empty() ? beside_self(argv0_, "powersim") : o_.powersim;
    if (sys::Step s = make_units(plans_, *factory_, sinks_, *clock_, *loop_)) return s;
    if (o_.source == Source::Replay)
        if (sys::Step s = match_replay(o_, entries_, *loop_)) return s;
    if (sys::Step s =
            start_lines(o_, plans_, lines_, entries_, powersim, signals_, capture_.get(), *loop_))
        return s;
    // The table view names where each unit is, and its q ends the run.
    for (const HostUnit& u : loop_->units())
        table_->describe_unit(u.index, hostside::address(*u.proto),
                              plans_[std::size_t(u.index)].line_name.empty()
                                  ? u.line->port()
                                  : plans_[std::size_t(u.index)].line_name);
    TableSink* table = table_.get();
    loop_->watch_keys([table] { return table->key_fd(); }, [table] { return table->read_keys(); });
    return std::nullopt;
}

// What a restart takes back (the database's units, open alarms and cached
// records; the --load-cache files), then the ports opened.
sys::Step Run::restore_units() {
    HostLoop& loop = *loop_;
    if (db_) {
        describe_units(*db_sink_, loop, clock_->now());
        if (!devhost::restore_units(*db_, loop, !o_.load_cache.empty(), error_)) {
            say("--db: " + error_);
            return sys::ExitStatus::BadInput;
        }
        for (HostUnit& u : loop.units()) u.ctl->hold_alarms(!o_.load_cache.empty());
    }
    if (!o_.load_cache.empty())
        if (sys::Step s = load_caches(o_.load_cache, loop)) return s;
    for (HostUnit& u : loop.units()) u.ctl->hold_alarms(false);
    if (sys::Step s = open_ports(loop)) return s;
    print_plugin_version(plugin_);
    return std::nullopt;
}

// The loop until a stop rule, then the queries, the store's last rows, the
// caches saved, the far ends stopped and the summary.
sys::ExitStatus Run::poll() {
    HostLoop& loop = *loop_;
    const auto started = std::chrono::steady_clock::now();
    HostLoop::Outcome outcome = loop.run();
    const int stop_signal = signals_.stop_signal();
    const double ended_at = clock_->now();
    loop.finish(o_.queries);
    if (db_sink_) db_sink_->finish();
    if (db_sink_ && o_.trace && !db_sink_->write_times().empty()) say(db_sink_->write_times());
    // Every published round is meant to be stored: one that was not fails the run.
    const std::string not_stored = db_sink_ ? db_sink_->summary() : std::string();
    if (!not_stored.empty()) outcome.status = sys::ExitStatus::Failed;
    if (!o_.save_cache.empty() && !save_caches(o_.save_cache, loop, cache_files_))
        outcome.status = sys::ExitStatus::Failed;
    // Records loaded from a cache are no sign of a working source.
    long polled = 0;
    for (const HostUnit& u : loop.units()) polled += u.ctl->polled_rounds();
    if (polled == 0) {
        outcome.why += "; no polled round was published";
        outcome.status = sys::ExitStatus::Failed;
    }
    missed_units(loop, polled > 0, outcome);
    if (polled > 0) silent_units(loop, ended_at, outcome);
    // A clean stop by a signal ends by it; a failure says more and wins.
    if (outcome.status == sys::ExitStatus::Done) outcome.status = sys::stopped_by(stop_signal);
    for (HostUnit& u : loop.units()) u.device->ClosePort();
    for (const auto& line : loop.lines())
        if (auto* sim = dynamic_cast<SimulatorLine*>(line.get())) sim->stop();
    if (table_) table_->end();  // the summary below the story, on the terminal's own screen
    print_summary(
        loop, outcome.why,
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    if (!not_stored.empty()) say(not_stored);
    sinks_.flush();
    const std::vector<std::string> unwritten = failed_outputs(o_, capture_.get(), out_.get());
    for (const std::string& line : unwritten) say(line);
    if (!unwritten.empty()) outcome.status = sys::ExitStatus::Failed;
    return outcome.status;
}

}  // namespace

sys::ExitStatus run(int argc, char** argv, const std::string& help) {
    Run r(argc, argv, help);
    for (sys::Step (Run::*step)() :
         {&Run::read_options, &Run::plan, &Run::open_inputs, &Run::open_outputs,
          &Run::load_the_plugin, &Run::start_units, &Run::restore_units})
        if (sys::Step s = (r.*step)()) return *s;
    return r.poll();
}

}  // namespace devhost
