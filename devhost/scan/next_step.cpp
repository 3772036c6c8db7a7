// SPDX-License-Identifier: Apache-2.0
#include "devhost/scan/next_step.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "protocol/hex.h"
#include "sys/text.h"

namespace devhost {
namespace scan_cmd {

using sys::shell_word;

namespace {

// The plug-in's protocol version: its `ver_` at construction, which no
// setting changes. devhost takes no reply of another version.
constexpr uint8_t kPluginVersion = 0x20;
// The return code of a unit that refuses the command's version.
constexpr uint8_t kRtnVersionError = 0x01;
// devhost's own reply time-out when the settings give none.
constexpr long kDefaultTimeoutMs = 1000;
constexpr long kHighestTimeoutMs = 600000;
// A master that polls every 10 s is heard in this long at its speed.
constexpr int kListenEachSpeedS = 12;

// Twice what the unit took to answer, in whole tenths of a second, when
// that is more than devhost waits by default; 0 otherwise.
long timeout_for(double latency_s) {
    const double twice_ms = std::ceil(latency_s * 20) * 100;
    if (!(twice_ms > kDefaultTimeoutMs)) return 0;
    return twice_ms >= double(kHighestTimeoutMs) ? kHighestTimeoutMs : long(twice_ms);
}

UnitSettings settings_of(const std::string& port, const Found& f) {
    return {port, f.address, f.baud, f.echo, timeout_for(f.latency)};
}

// A unit's keys, into the object `l` has open.
void put_unit(JsonLine& l, const UnitSettings& u) {
    l.field("port", u.port).field("address", u.address).field("baud_rate", u.baud);
    if (u.echo) l.field("echo", true);
    if (u.response_timeout_ms > 0) l.field("response_timeout_ms", u.response_timeout_ms);
}

std::string speeds_text(const std::vector<long>& speeds) {
    std::string out;
    for (long b : speeds) out += (out.empty() ? "" : " ") + std::to_string(b);
    return out;
}

// The units found at each speed, in the order the scan found them; an
// address once a speed.
std::vector<std::vector<Found>> by_speed(const std::vector<Found>& found) {
    std::vector<std::vector<Found>> out;
    for (const Found& f : found) {
        auto group = std::find_if(out.begin(), out.end(),
                                  [&](const std::vector<Found>& g) { return g[0].baud == f.baud; });
        if (group == out.end()) {
            out.push_back({f});
        } else if (std::none_of(group->begin(), group->end(),
                                [&](const Found& g) { return g.address == f.address; })) {
            group->push_back(f);
        }
    }
    return out;
}

// A run of devhost that polls `units` (all at one speed): one unit by its
// options, several (or one that needs a longer time-out) from a file.
Step poll_step(const std::string& program, const std::vector<UnitSettings>& units,
               const std::string& file, const std::string& purpose) {
    Step s;
    s.purpose = purpose;
    const UnitSettings& u = units[0];
    if (units.size() == 1 && u.response_timeout_ms == 0) {
        s.command = program + " --port " + shell_word(u.port) + " --baud " +
                    std::to_string(u.baud) + " --address " + std::to_string(u.address) +
                    (u.echo ? " --echo" : "");
        return s;
    }
    s.settings_file = file;
    s.settings = units;
    s.command = program + " --settings " + file;
    return s;
}

// The runs that poll `found`, one a speed; their settings files are named
// after `stem`.
void poll_steps(NextSteps& out, const std::string& program, const std::string& port,
                const std::vector<Found>& found, const std::string& stem,
                const std::string& after) {
    const auto groups = by_speed(found);
    if (groups.size() > 1) {
        std::vector<long> speeds;
        for (const auto& g : groups) speeds.push_back(g[0].baud);
        out.notes.push_back("units answered at more than one speed (" + speeds_text(speeds) +
                            " baud): the units of one port share its speed, so each speed's "
                            "units are polled in a run of their own");
    }
    for (const auto& group : groups) {
        std::vector<UnitSettings> units;
        for (const Found& f : group) units.push_back(settings_of(port, f));
        std::string purpose = units.size() == 1 ? "poll it" : "poll them";
        std::string file = stem + ".json";
        if (groups.size() > 1) {
            purpose += " (" + std::to_string(group[0].baud) + " baud)";
            file = stem + "-" + std::to_string(group[0].baud) + ".json";
        }
        out.steps.push_back(poll_step(program, units, file, purpose + after));
    }
}

// A line another master polls: what listens to it and what shadows it,
// both read-only; polling the units found waits for that master to be off
// the line.
void shared_steps(NextSteps& out, const std::string& program, const std::string& port,
                  const std::vector<Found>& found, const Master& master,
                  const std::vector<long>& speeds) {
    const std::string p = shell_word(port);
    if (!master.frames) {
        std::vector<long> others;
        for (long b : speeds)
            if (b != master.baud) others.push_back(b);
        out.notes.push_back("what was heard made no frame at " + std::to_string(master.baud) +
                            " baud: the master polls at another speed, or the line is noisy");
        out.steps.push_back({"listen at each other speed for " + std::to_string(kListenEachSpeedS) +
                                 " s, sending nothing, until the master's exchanges show",
                             "for b in " + speeds_text(others) + "; do " + program +
                                 " monitor --port " + p + " --baud \"$b\" --seconds " +
                                 std::to_string(kListenEachSpeedS) + "; done",
                             "",
                             {}});
    } else {
        const std::string baud = std::to_string(master.baud);
        out.steps.push_back({"listen to the master's exchanges, sending nothing",
                             program + " monitor --port " + p + " --baud " + baud,
                             "",
                             {}});
        std::vector<UnitSettings> units;
        for (int a : master.addresses) units.push_back({port, a, master.baud, false, 0});
        if (units.empty())
            for (const Found& f : found)
                if (f.baud == master.baud) units.push_back({port, f.address, f.baud, false, 0});
        if (!units.empty()) {
            out.steps.push_back(
                poll_step(program + " monitor --shadow", units, "units.json",
                          "run the plug-in on what the master gets, sending nothing"));
        }
    }
    // The shadow's file is units.json: these need another.
    if (!found.empty())
        poll_steps(out, program, port, found, "poll", ", once the other master is off the line");
}

}  // namespace

NextSteps next_steps(const std::string& program, const std::string& port,
                     const std::vector<Found>& found, const Master& master,
                     const std::vector<long>& speeds) {
    NextSteps out;
    const std::string prog = shell_word(program);
    if (master.heard)
        shared_steps(out, prog, port, found, master, speeds);
    else if (!found.empty())
        poll_steps(out, prog, port, found, "units", "");
    for (const Found& f : found) {
        if (f.version.ver == kPluginVersion && f.version.code != kRtnVersionError) continue;
        out.notes.push_back("address " + std::to_string(f.address) +
                            " answers in protocol version " + yd::hex2(f.version.ver) +
                            "; the plug-in sends " + yd::hex2(kPluginVersion) +
                            " and devhost takes no reply in another, so its rounds fail");
    }
    return out;
}

std::string settings_text(const std::vector<UnitSettings>& units) {
    std::string out = "[\n";
    for (std::size_t i = 0; i < units.size(); ++i) {
        JsonLine l;
        put_unit(l, units[i]);
        out += "  " + l.str() + (i + 1 < units.size() ? ",\n" : "\n");
    }
    return out + "]\n";
}

std::vector<std::string> next_lines(const NextSteps& next) {
    std::vector<std::string> out;
    for (const Step& s : next.steps) {
        if (!s.settings_file.empty()) {
            out.push_back("to " + s.purpose + ", save this as " + s.settings_file + ":");
            const std::string text = settings_text(s.settings);
            for (std::size_t from = 0; from < text.size();) {
                const std::size_t end = text.find('\n', from);
                out.push_back("  " + text.substr(from, end - from));
                from = end + 1;
            }
            out.push_back("and run:");
        } else {
            out.push_back("to " + s.purpose + ":");
        }
        out.push_back("  " + s.command);
    }
    for (const std::string& n : next.notes) out.push_back("note: " + n);
    return out;
}

void next_json(JsonLine& l, const NextSteps& next) {
    l.begin_array("next");
    for (const Step& s : next.steps) {
        l.begin_object().field("purpose", s.purpose).field("command", s.command);
        if (!s.settings_file.empty()) {
            l.field("settings_file", s.settings_file).begin_array("settings");
            for (const UnitSettings& u : s.settings) {
                l.begin_object();
                put_unit(l, u);
                l.end_object();
            }
            l.end_array();
        }
        l.end_object();
    }
    l.end_array().begin_array("notes");
    for (const std::string& n : next.notes) l.value(n);
    l.end_array();
}

}  // namespace scan_cmd
}  // namespace devhost
