// SPDX-License-Identifier: Apache-2.0
#include "devhost/config/unit_line.h"

#include <algorithm>
#include <map>
#include <utility>

#include "devhost/config/settings.h"
#include "devhost/framework/host_side.h"
#include "host/PMBusProtocol.h"

namespace devhost {

bool read_unit_line(const Json::Value& settings, UnitLine& line, std::string& error) {
    // A frame layer of its own, on no line: its InitSetting judges its keys
    // and keeps what it took.
    PMBusProtocol frame_layer;
    frame_layer.InitSetting(settings);
    error = hostside::settings_error(frame_layer);
    if (!error.empty()) return false;
    line.port = hostside::port_path(frame_layer);
    line.address = hostside::address(frame_layer);
    line.baud = hostside::baud_rate(frame_layer);
    line.timeout_ms = long(hostside::response_timeout(frame_layer).count());
    line.turnaround_ms = 0;
    if (settings.isObject() && settings.isMember("turnaround_ms")) {
        long long n = 0;
        if (!hostside::setting_integer(settings["turnaround_ms"], n) || n < 0 ||
            n > kTurnaroundMaxMs) {
            error = "\"turnaround_ms\" must be a time from 0 to " +
                    std::to_string(kTurnaroundMaxMs) + " ms";
            return false;
        }
        line.turnaround_ms = long(n);
    }
    line.echo = false;
    return !settings.isObject() || echo_setting(settings, line.echo, error);
}

namespace {

// "units A and B share the line PORT", with B's name for it when it is
// another one (a link to the port, say).
std::string shared_line(const std::vector<UnitOnLine>& units, std::size_t a, std::size_t b) {
    const std::string& name = units[a].name;
    return "units " + std::to_string(a + 1) + " and " + std::to_string(b + 1) + " share the line " +
           name +
           (units[b].name == name
                ? ""
                : " (unit " + std::to_string(b + 1) + " names it " + units[b].name + ")");
}

}  // namespace

bool plan_unit_lines(std::vector<UnitOnLine>& units, std::vector<LinePlan>& lines,
                     std::string& error) {
    lines.clear();
    std::map<std::string, std::size_t> by_key;
    std::map<std::pair<std::size_t, unsigned>, std::size_t> by_address;  // line, address
    for (std::size_t i = 0; i < units.size(); ++i) {
        const UnitLine& u = units[i].line;
        if (!read_unit_line(*units[i].settings, units[i].line, error)) {
            error = "settings of unit " + std::to_string(i + 1) + ": " + error;
            return false;
        }
        const auto found = by_key.find(units[i].key);
        const std::size_t line = found == by_key.end() ? lines.size() : found->second;
        const auto taken = by_address.emplace(std::make_pair(line, u.address), i);
        if (!taken.second) {
            error = shared_line(units, taken.first->second, i) + " but are both at address " +
                    std::to_string(u.address);
            return false;
        }
        if (found == by_key.end()) {
            by_key[units[i].key] = lines.size();
            lines.push_back(LinePlan{{i}, u.baud, u.turnaround_ms, u.echo});
            continue;
        }
        LinePlan& l = lines[found->second];
        if (l.baud != u.baud) {
            error = shared_line(units, l.units.front(), i) +
                    " but disagree on \"baud_rate\": " + std::to_string(l.baud) + " and " +
                    std::to_string(u.baud);
            return false;
        }
        l.turnaround_ms = std::max(l.turnaround_ms, u.turnaround_ms);
        l.echo = l.echo || u.echo;
        l.units.push_back(i);
    }
    return true;
}

}  // namespace devhost
