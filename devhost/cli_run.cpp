/*
 * Runs the whole tool: reads options and settings, loads the plug-in, creates one device per unit,
 * starts simulators or replays, and then polls until a stop condition is met. A single thread does
 * all of it, so the plug-in calls made here and the callbacks they trigger need no locking. In
 * each pass the loop checks time-outs, sends control requests, starts rounds, waits briefly for
 * input and feeds received bytes to the devices. UnitRun holds a unit's state, and the counters in
 * its UnitController tell the loop what a call into the plug-in led to. After the loop come
 * queries, the cache file, shutdown and the summary.
 */
#include "devhost/cli_run.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "devhost/cli_options.h"
#include "devhost/cli_output.h"
#include "devhost/cli_record.h"
#include "devhost/cli_settings.h"
#include "devhost/cli_sources.h"
#include "host/HLXSPDevice.h"
#include "host/PMBusProtocol.h"
#include "host/Provider.h"

namespace cli {

namespace {

// The handler only stores the signal number, which is allowed in a signal handler. The loop tests
// it at the top of each pass and stops in the normal way.
volatile sig_atomic_t g_signal = 0;
extern "C" void on_signal(int sig) { g_signal = sig; }

using Clock = std::chrono::steady_clock;

// A file beside the running devhost binary.
std::string beside_self(const char* argv0, const std::string& name) {
    char buf[PATH_MAX];
    // readlink() adds no terminator, so the returned length is used to build the string. If it
    // fails, argv[0] serves instead, and a name without a slash gives the current directory.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string self = n > 0 ? std::string(buf, std::size_t(n)) : std::string(argv0);
    const auto slash = self.rfind('/');
    return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/" + name;
}

void fail_line(const std::string& message) {
    std::fprintf(stderr, "devhost: %s\n", message.c_str());
}

enum class Kind { Simulator, Replay, Port };

// One unit with everything that belongs to it. The unique_ptrs own the device and its source, and
// sim and replay stay null for kinds that do not use them.
struct UnitRun {
    Unit unit;
    int index = 0;
    Kind kind = Kind::Port;
    std::shared_ptr<UnitController> ctl;
    std::unique_ptr<HLXSPDevice> device;
    // The same object as device, seen through its protocol interface. It is not owned and must not
    // be used after device is reset.
    PMBusProtocol* proto = nullptr;
    std::unique_ptr<Simulator> sim;
    pid_t sim_pid = -1;
    std::unique_ptr<Replay> replay;
    std::string port;
    bool ended = false;
    bool failed = false;
    std::string end_reason;

    // Control requests, one at a time.
    std::size_t next_control = 0;
    bool control_waiting = false;
    // Counter values taken when the current control request went out. Later movement beyond them
    // means that it was answered or failed.
    long replies_mark = 0;
    long outcomes_mark = 0;
    UnitController::ControlResult pending;

    // True once the last request has been sent and its result reported, not merely sent.
    bool controls_done(std::size_t count) const { return next_control >= count && !control_waiting; }
};

// Per-unit file name: FILE itself for one unit, FILE.<data id> for several.
std::string unit_file(const std::string& file, const UnitRun& u, std::size_t units) {
    // With data ids 7 and 8, "cache.bin" becomes "cache.bin.7" and "cache.bin.8". A single unit
    // uses the name unchanged.
    return units == 1 ? file : file + "." + std::to_string(u.unit.data_id);
}

// Asks the device with control code 0 and no input. Gives -1 if the call throws or does not write
// exactly four bytes.
int read_back(UnitRun& u) {
    unsigned char out[4] = {};
    int written = 0;
    try {
        u.device->DeviceIoControl(0, nullptr, 0, out, int(sizeof out), written);
    } catch (const std::exception&) {
        return -1;
    }
    int value = -1;
    // memcpy avoids reading an int through a pointer to bytes, which breaks aliasing and alignment
    // rules.
    if (written == 4) std::memcpy(&value, out, sizeof value);
    return value;
}

// Reads the result back before reporting, so that the report carries it, and then lets the next
// request go.
void finish_control(UnitRun& u, bool answered) {
    u.pending.answered = answered;
    u.pending.readback = read_back(u);
    u.ctl->report_control(u.pending);
    u.control_waiting = false;
}

void send_control(UnitRun& u, const ControlRequest& c) {
    UnitController::ControlResult r;
    r.code = c.code;
    r.request = c.arg;
    // The call's return value does not tell whether a command was sent. A count that goes from 5
    // to 6 during the call does.
    const long before = u.ctl->commands();
    unsigned char out[4] = {};
    int written = 0;
    try {
        r.result = u.device->DeviceIoControl(c.code, c.in.empty() ? nullptr : c.in.data(),
                                             int(c.in.size()), out, int(sizeof out), written);
    } catch (const std::exception& e) {
        // An exception from the device is printed and turned into result -1, so one bad request
        // does not end the run.
        r.result = -1;
        fail_line("unit " + std::to_string(u.index + 1) + ": control " + std::to_string(c.code) +
                  " threw: " + e.what());
    }
    if (written == 4) {
        std::memcpy(&r.out, out, sizeof r.out);
        r.has_out = true;
    }
    r.sent = u.ctl->commands() > before;
    u.pending = r;
    u.control_waiting = true;
    // The marks are taken after the call, so only replies and errors handled later count as this
    // request's outcome.
    u.replies_mark = u.ctl->replies();
    u.outcomes_mark = u.ctl->outcomes();
    // Nothing went out: nothing to wait for.
    if (!r.sent) finish_control(u, false);
}

// Once the unit's first round has ended, its control requests go out one at
// a time, each after the previous one's reply (or error) has been handled.
void advance_controls(UnitRun& u, const std::vector<ControlRequest>& controls) {
    // Example: the marks are 8 replies and 10 outcomes. A reply moves them to 9 and 11, so the
    // request was answered. An error moves them to 8 and 11, so it finishes unanswered.
    if (u.control_waiting && u.ctl->outcomes() > u.outcomes_mark)
        finish_control(u, u.ctl->replies() > u.replies_mark);
    // This is a loop because a request that sent nothing finishes inside send_control(), and the
    // next one can then follow in the same call. No request goes out while a command is
    // outstanding, so a polling reply is not taken for a control's answer.
    while (!u.control_waiting && u.next_control < controls.size() && u.ctl->polled_rounds() >= 1 &&
           !u.proto->CommandOutstanding())
        send_control(u, controls[u.next_control++]);
}

// A query the device refuses by throwing is reported with the exception's text, and the remaining
// names are still asked.
void run_queries(UnitRun& u, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        try {
            const float v = u.device->Get_Value(0, name);
            u.ctl->report_query(name, true, v, "");
        } catch (const std::exception& e) {
            u.ctl->report_query(name, false, 0.0f, e.what());
        }
    }
}

bool write_file(const std::string& path, const std::vector<unsigned char>& bytes,
                std::string& error) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    out.close();
    // Tested after close(), because buffered bytes may fail only when they are flushed there.
    if (!out) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

// Where devhost's own output goes. When that is standard output, the
// plug-in's standard output (its diagnostic lines) is moved to standard
// error so that the two never mix.
std::FILE* open_output(const Options& o, std::string& error) {
    if (!o.output.empty()) {
        std::FILE* f = std::fopen(o.output.c_str(), "we");
        if (f == nullptr) error = "cannot write the output file " + o.output + ": " + std::strerror(errno);
        return f;
    }
    // Anything already buffered has to reach the real standard output before the descriptor is
    // pointed elsewhere.
    std::fflush(stdout);
    // The copy gets a number of at least 3, clear of the standard descriptors, and is closed on
    // exec so that started programs do not hold the output open.
    const int saved = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    std::FILE* f = saved >= 0 ? ::fdopen(saved, "w") : nullptr;
    if (f == nullptr) {
        error = std::string("cannot keep standard output: ") + std::strerror(errno);
        return nullptr;
    }
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    return f;
}

// Used both when a unit starts and in the summary, so port and sim_pid must be set before the
// first call.
std::string kind_text(const UnitRun& u) {
    switch (u.kind) {
        case Kind::Simulator: return u.port + " (powersim, pid " + std::to_string(u.sim_pid) + ")";
        case Kind::Replay: return u.port + " (replay)";
        case Kind::Port: return u.port;
    }
    return u.port;
}

void print_summary(const std::vector<UnitRun>& units, const std::string& why, double seconds) {
    std::fprintf(stderr, "devhost: stopped after %.1f s: %s\n", seconds, why.c_str());
    for (const UnitRun& u : units) {
        std::string active;
        // Lists only the keys of the alarms still active, separated by commas. The names are left
        // out to keep the summary to one line a unit.
        for (const auto& a : u.ctl->active_alarms()) active += (active.empty() ? "" : ", ") + a.first;
        std::fprintf(stderr,
                     "devhost: unit %d (data id %u, %s): %ld rounds, %ld commands, %ld replies, "
                     "%ld errors, %ld alarms started, %ld ended, active: %s%s%s\n",
                     u.index + 1, u.unit.data_id, kind_text(u).c_str(), u.ctl->polled_rounds(),
                     u.ctl->commands(), u.ctl->replies(), u.ctl->errors(), u.ctl->alarms_started(),
                     u.ctl->alarms_ended(), active.empty() ? "none" : active.c_str(),
                     u.end_reason.empty() ? "" : "; ", u.end_reason.c_str());
    }
}

}  // namespace

// Returns 0 for a normal end. Unusable options, settings or files found during preparation give 2.
// Failures to load the plug-in, start a source or open a port give 1, as do problems during or
// after the loop.
int run(int argc, char** argv) {
    Options o;
    std::string error;
    if (!parse_options(argc, argv, o, error)) {
        fail_line(error);
        return 2;
    }
    if (o.help) {
        std::fputs(help_text(), stdout);
        return 0;
    }

    // Units and their settings.
    std::vector<Json::Value> settings;
    if (o.settings.empty())
        settings.push_back(demo_settings());
    else if (!load_settings_file(o.settings, settings, error)) {
        fail_line(error);
        return 2;
    }
    std::vector<Unit> unit_list;
    if (!assign_data_ids(settings, o.data_id, unit_list, error)) {
        fail_line(error);
        return 2;
    }
    // Sized once and not resized afterwards. The loop keeps pointers to its elements, and a
    // reallocation would leave them dangling.
    std::vector<UnitRun> units(unit_list.size());
    std::size_t portless = 0;
    for (std::size_t i = 0; i < units.size(); ++i) {
        units[i].unit = unit_list[i];
        units[i].index = int(i);
        if (!names_port(units[i].unit.settings)) ++portless;
    }
    // One --port value can stand in for one missing setting only. Two units without a port would
    // otherwise open the same line.
    if (o.source == Source::Port && portless > 1) {
        fail_line("--port names one device but " + std::to_string(portless) +
                  " units have no \"port\" setting");
        return 2;
    }
    // An explicit source applies to all units. By default a unit with its own port uses it and the
    // others are simulated, so a single run can mix both.
    for (UnitRun& u : units) {
        const bool own_port = names_port(u.unit.settings);
        switch (o.source) {
            case Source::Simulate: u.kind = Kind::Simulator; break;
            case Source::Replay: u.kind = Kind::Replay; break;
            case Source::Port: u.kind = Kind::Port; break;
            case Source::Default: u.kind = own_port ? Kind::Port : Kind::Simulator; break;
        }
        if (u.kind == Kind::Port) {
            // A "port" that is not text is the frame layer's to refuse.
            const Json::Value& p = u.unit.settings["port"];
            // The unit's own port wins over --port. The --port value is also stored in the
            // settings, because SetPortPath() is not called for this kind and Init() gets the path
            // from there.
            u.port = !own_port ? o.port : p.isString() ? p.asString() : std::string();
            if (!own_port) u.unit.settings["port"] = u.port;
        }
    }
    std::vector<std::string> frames;
    if (o.source == Source::Replay && !Replay::load(o.replay, frames, error)) {
        fail_line(error);
        return 2;
    }

    // Output. Table for people at a terminal, jsonl otherwise.
    if (o.format == Format::Auto)
        o.format = o.output.empty() && ::isatty(STDOUT_FILENO) ? Format::Table : Format::Jsonl;
    // Done before the plug-in is loaded, so that text it prints while loading does not land in
    // devhost's own output.
    std::FILE* out = open_output(o, error);
    if (out == nullptr) {
        fail_line(error);
        return 2;
    }
    if (!o.plugin_log.empty()) {
        // Only standard output is redirected to the log. devhost's own stream already has its own
        // descriptor, so it is unaffected.
        const int fd = ::open(o.plugin_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            fail_line("cannot write the plug-in log " + o.plugin_log + ": " + std::strerror(errno));
            return 2;
        }
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
    // Line buffering makes diagnostic lines appear as they are written, even when standard output
    // is now a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Sink sink(out, o.format, o.trace);

    // The plug-in, loaded as the site host loads it.
    const std::string plugin = o.plugin.empty() ? beside_self(argv[0], "mirvak_419.so") : o.plugin;
    // RTLD_NOW resolves the symbols at once, so a missing function shows up here and not in the
    // middle of a run.
    void* handle = ::dlopen(plugin.c_str(), RTLD_NOW);
    if (handle == nullptr) {
        fail_line("cannot load the plug-in " + plugin + ": " + ::dlerror());
        return 1;
    }
    auto entry = reinterpret_cast<get_providers_fn>(::dlsym(handle, "get_providers"));
    if (entry == nullptr) {
        fail_line("the plug-in " + plugin + " has no get_providers");
        return 1;
    }
    // This vector keeps the providers alive. factory below is a plain pointer into one of them, so
    // the vector has to last as long as devices are being created.
    std::vector<std::shared_ptr<Provider>> providers = entry();
    HLXSPDeviceProvider* factory = nullptr;
    for (auto& p : providers)
        if (factory == nullptr) factory = dynamic_cast<HLXSPDeviceProvider*>(p.get());
    if (factory == nullptr) {
        fail_line("the plug-in " + plugin + " provides no serial device type");
        return 1;
    }

    // A signal makes poll() return early with EINTR, and the loop then sees g_signal. SIGPIPE is
    // ignored so that a reader closing the output leads to a write error the loop can notice,
    // rather than killing the process.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    // Declared outside the unit loop, so that the built-in scenario is written once and stays
    // available while simulators run.
    TempFile scenario_file;
    std::string scenario = o.scenario;
    const std::string powersim = o.powersim.empty() ? beside_self(argv[0], "powersim") : o.powersim;
    int status = 0;
    // Also called when setup fails part-way, hence the tests for devices and simulators that do
    // not exist yet.
    auto stop_all = [&]() {
        for (UnitRun& u : units) {
            if (u.device) u.device->ClosePort();
            if (u.sim) u.sim->stop();
        }
    };

    // Devices: create, then Init with the controller, data id and settings;
    // the settings are judged before any source is started.
    for (UnitRun& u : units) {
        u.ctl = std::make_shared<UnitController>(sink, u.index, u.unit.data_id);
        u.device.reset(factory->create());
        // The provider returns the device under its serial type. The cast reaches the protocol
        // interface that the loop needs for time-outs and outstanding commands.
        u.proto = dynamic_cast<PMBusProtocol*>(u.device.get());
        if (u.proto == nullptr) {
            fail_line("the plug-in's device is not a frame-protocol device");
            stop_all();
            return 1;
        }
        u.device->Init(u.ctl, u.unit.data_id, u.unit.settings);
        // The frame layer's own keys and the host's thresholds.
        std::string problem = u.proto->SettingsError();
        if (problem.empty()) problem = u.proto->ThresholdSettingsError();
        if (!problem.empty()) {
            fail_line("settings of unit " + std::to_string(u.index + 1) + ": " + problem);
            stop_all();
            return 2;
        }
    }

    // Sources: simulators and replays make the pty that the unit's port names.
    for (UnitRun& u : units) {
        if (u.kind == Kind::Simulator) {
            if (scenario.empty()) {
                if (scenario_file.path().empty() &&
                    !scenario_file.write("devhost-scenario", ".json", demo_scenario(), error)) {
                    fail_line(error);
                    stop_all();
                    return 1;
                }
                // From here scenario is no longer empty, so later units use this same file.
                scenario = scenario_file.path();
            }
            u.sim.reset(new Simulator);
            if (!u.sim->start(powersim, scenario, error)) {
                fail_line(error);
                stop_all();
                return 1;
            }
            u.port = u.sim->pty();
            u.sim_pid = u.sim->pid();
        } else if (u.kind == Kind::Replay) {
            u.replay.reset(new Replay);
            if (!u.replay->open(frames, error)) {
                fail_line(error);
                stop_all();
                return 1;
            }
            u.port = u.replay->pty();
        }
        // The pty exists only once its source has started, so the path is set here, after Init()
        // and before OpenPort().
        if (u.kind != Kind::Port) u.device->SetPortPath(u.port);
    }

    if (!o.load_cache.empty()) {
        for (UnitRun& u : units) {
            const std::string path = unit_file(o.load_cache, u, units.size());
            std::string image;
            if (!read_file(path, "", image, error)) {
                fail_line("--load-cache: " + error);
                stop_all();
                return 2;
            }
            // The flag is up only during this call. A record published inside it is labelled
            // "cache" and is not counted as a polled round.
            u.ctl->set_loading_cache(true);
            const bool ok = u.device->LoadFromCache(image);
            u.ctl->set_loading_cache(false);
            if (!ok) {
                fail_line("--load-cache: the plug-in refused " + path + " (" +
                          std::to_string(image.size()) + " bytes; a record image is " +
                          std::to_string(kRecordSize) + ")");
                stop_all();
                return 2;
            }
        }
    }

    // Ports are opened after caches are loaded, so a refused cache file ends the run before any
    // line is touched.
    for (UnitRun& u : units) {
        if (!u.device->OpenPort()) {
            fail_line("unit " + std::to_string(u.index + 1) + ": " + u.device->LastPortError());
            stop_all();
            return 1;
        }
        sink.progress("unit " + std::to_string(u.index + 1) + " (data id " +
                      std::to_string(u.unit.data_id) + ") on " + kind_text(u));
    }

    // The host's loop.
    const auto started = Clock::now();
    const bool timed = o.seconds > 0;
    // For example, 2.5 seconds becomes 2500000 microseconds. Without a time limit this equals the
    // start, so it is tested only together with timed.
    const auto deadline = started + std::chrono::microseconds(int64_t(o.seconds * 1e6));
    std::string why;
    std::vector<pollfd> fds;
    struct Watch {
        UnitRun* unit;
        int what;  // 0 port, 1 replay's far end, 2 simulator's output
    };
    std::vector<Watch> watches;
    for (;;) {
        if (g_signal != 0) {
            why = g_signal == SIGINT ? "interrupted (SIGINT)" : "terminated (SIGTERM)";
            break;
        }
        const auto now = Clock::now();
        if (timed && now >= deadline) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "--seconds %g reached", o.seconds);
            why = buf;
            break;
        }
        // Without a round limit all_done starts false and stays so. The run then ends by time, by
        // a signal, by an error or when its sources end.
        bool all_ended = true, all_done = o.rounds > 0;
        for (UnitRun& u : units) {
            if (!u.ended) all_ended = false;
            // A unit that has ended counts as done, so it cannot hold up the others. A running one
            // needs both its rounds and its finished control requests.
            if (!u.ended && !(u.ctl->polled_rounds() >= o.rounds && u.controls_done(o.controls.size())))
                all_done = false;
        }
        if (all_ended) {
            why = units.size() == 1 ? units[0].end_reason : "every source ended";
            break;
        }
        if (all_done) {
            why = std::to_string(o.rounds) + (o.rounds == 1 ? " round" : " rounds") + " published";
            break;
        }
        // The sink does not check its writes. The stream's error flag stays set, so testing it
        // once a pass is enough to stop when the reader is gone.
        if (std::ferror(out)) {
            why = "the output is closed";
            status = 1;
            break;
        }

        for (UnitRun& u : units) {
            if (u.ended) continue;
            // Comes before advance_controls(), so that an outcome reported by a time-out can
            // release a waiting control in the same pass.
            u.proto->CheckTimeout(now);
            advance_controls(u, o.controls);
            const bool enough = o.rounds > 0 && u.ctl->polled_rounds() >= o.rounds;
            // RefreshStatus() is called last in the condition, so no new round is tried once the
            // limit is reached or while a control waits. The round's clock starts only if the call
            // returns true.
            if (!enough && !u.control_waiting && u.device->RefreshStatus()) u.ctl->round_started();
        }

        // Rebuilt in each pass because ports can close or reopen and units can end. Both vectors
        // grow in pairs, so watches[i] describes fds[i].
        fds.clear();
        watches.clear();
        for (UnitRun& u : units) {
            if (u.ended) continue;
            if (u.device->PortFd() >= 0) {
                fds.push_back({u.device->PortFd(), POLLIN, 0});
                watches.push_back({&u, 0});
            }
            if (u.replay) {
                fds.push_back({u.replay->fd(), POLLIN, 0});
                watches.push_back({&u, 1});
            }
            if (u.sim && u.sim->output_fd() >= 0) {
                fds.push_back({u.sim->output_fd(), POLLIN, 0});
                watches.push_back({&u, 2});
            }
        }
        // The 20 ms limit brings the loop back without input, so that time-outs, the deadline and
        // new rounds are still handled.
        const int ready = ::poll(fds.data(), nfds_t(fds.size()), 20);
        if (ready < 0 && errno != EINTR) {
            why = std::string("poll: ") + std::strerror(errno);
            status = 1;
            break;
        }
        // After an interrupted or timed-out poll, ready is not positive and no descriptor is
        // looked at.
        for (std::size_t i = 0; ready > 0 && i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            UnitRun& u = *watches[i].unit;
            if (watches[i].what == 1) {
                u.replay->serve();
                continue;
            }
            if (watches[i].what == 2) {
                u.sim->forward_output();
                continue;
            }
            if (u.kind == Kind::Port) {
                // A real line: the serial device reports a lost port and
                // closes it; the gate reopens it before the next round.
                if (u.device->ReadAvailable() > 0) advance_controls(u, o.controls);
                continue;
            }
            // For a simulator or replay the loop reads the pty itself, so that it can tell a
            // hang-up from a pause and end the unit instead of having the port reopened.
            unsigned char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                u.device->process(buf, unsigned(n));
                advance_controls(u, o.controls);
                continue;
            }
            // An interrupted read or one with nothing available is no hang-up, so the unit is
            // simply tried again in the next pass.
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            // A tty may read zero bytes without having gone away.
            if (n == 0 && !(fds[i].revents & (POLLHUP | POLLERR))) continue;
            // The line is gone: the simulator ended, or the capture's pty
            // went away.
            u.ended = true;
            // A simulator closing its side is the normal end of a scenario. For a replay it is a
            // failure, which later turns the exit status to 1.
            if (u.kind == Kind::Simulator) {
                u.end_reason = "the scenario ended";
            } else {
                u.failed = true;
                u.end_reason = "the line " + u.port + " hung up";
            }
        }
        for (UnitRun& u : units) {
            if (u.ended) continue;
            // Catches a simulator whose process has ended even if its pty gave no hang-up in this
            // pass.
            if (u.sim && u.sim->exited()) {
                u.ended = true;
                u.end_reason = "the scenario ended";
            } else if (u.replay && u.replay->used_up() &&
                       (!u.proto->CommandOutstanding() || u.replay->asked_beyond())) {
                // The last reply may have freed the next control request, so it is sent before the
                // unit is given up. If that leaves a control waiting, the unit stays until its
                // outcome arrives or the replay is asked for more than it holds.
                advance_controls(u, o.controls);
                if (!u.control_waiting || u.replay->asked_beyond()) {
                    u.ended = true;
                    u.end_reason = "the capture is used up (" + std::to_string(u.replay->served()) +
                                   " frames)";
                }
            }
        }
    }

    // A control still waiting gets its result as it stands.
    for (UnitRun& u : units)
        if (u.control_waiting) finish_control(u, u.ctl->replies() > u.replies_mark);
    // Runs while the devices still exist and before their ports are closed, so the answers reflect
    // the state at the end of the loop.
    for (UnitRun& u : units) run_queries(u, o.queries);
    if (!o.save_cache.empty()) {
        for (UnitRun& u : units) {
            const std::string path = unit_file(o.save_cache, u, units.size());
            // OnPublish() keeps the last record from either source, so a record loaded from a
            // cache can be saved again without a polled round.
            if (u.ctl->last_record().empty()) {
                fail_line("unit " + std::to_string(u.index + 1) + " published no record; " + path +
                          " not written");
                status = 1;
            } else if (!write_file(path, u.ctl->last_record(), error)) {
                fail_line("--save-cache: " + error);
                status = 1;
            }
        }
    }
    for (UnitRun& u : units)
        if (u.failed) status = 1;

    // Simulators are stopped only after queries and cache files are done. The summary follows and
    // still reads the controllers, which outlive the ports.
    stop_all();
    print_summary(units, why, std::chrono::duration<double>(Clock::now() - started).count());
    std::fflush(out);
    // Devices go before the plug-in's code would; the plug-in stays loaded
    // until the process ends, as on the site host.
    for (UnitRun& u : units) u.device.reset();
    // Closed after the devices are destroyed, because their controllers hold the sink that writes
    // to this stream.
    if (out != nullptr) std::fclose(out);
    return status;
}

}  // namespace cli
