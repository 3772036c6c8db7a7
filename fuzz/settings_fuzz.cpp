// SPDX-License-Identifier: Apache-2.0
// devhost's settings reader as a run uses it, from arbitrary text: parse,
// data ids, the unknown-key warnings, then every unit created and
// initialised with its settings as devhost does, and its verdict read back.
// The first byte chooses the first data id (to reach the end of the range);
// the rest is the text.
//
// Checked: nothing throws; every message is one line; a unit whose
// settings pass has the address, time-out and baud rate they give, and one
// that does not is refused naming one of the host's keys; data ids are
// unique and within 32 bits; the lines planned from the settings take
// each unit's line as its Init took it, and are refused, in one line, when
// a unit's Init refused its settings.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "devhost/config/settings.h"
#include "devhost/config/unit_line.h"
#include "devhost/framework/host_side.h"
#include "fuzz/fuzz_device.h"

namespace {

bool one_line(const std::string& s) {
    return !s.empty() && s.find('\n') == std::string::npos && s.find('\r') == std::string::npos;
}

// The value of a host key as a whole number, when it is one a host would
// take (a JSON integer, or the same as decimal text).
bool whole(const Json::Value& v, long long& out) {
    if (v.isString()) {
        const std::string t = v.asString();
        const std::size_t digits = !t.empty() && (t[0] == '+' || t[0] == '-') ? 1 : 0;
        if (t.size() == digits || t.find_first_not_of("0123456789", digits) != std::string::npos)
            return false;
        errno = 0;
        out = std::strtoll(t.c_str(), nullptr, 10);
        return errno == 0;
    }
    if (!v.isInt64()) return false;
    out = v.asInt64();
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet();
    if (size < 1) return 0;
    const unsigned firsts[4] = {1u, 0xFFFFFFFFu, 0xFFFFFFF0u, 100u};
    const unsigned first = firsts[data[0] & 3];
    std::vector<Json::Value> settings;
    std::string error;
    if (!devhost::parse_settings(std::string(reinterpret_cast<const char*>(data + 1), size - 1),
                                 "the settings file f", settings, error)) {
        FUZZ_CHECK(one_line(error) && error.rfind("the settings file f", 0) == 0);
        return 0;
    }
    for (const Json::Value& s : settings)
        for (const std::string& w : devhost::unknown_keys(s))
            FUZZ_CHECK(one_line(w) && w.rfind("unknown settings key \"", 0) == 0);
    std::vector<devhost::Unit> units;
    if (!devhost::assign_data_ids(settings, first, units, error)) {
        FUZZ_CHECK(one_line(error) && error.rfind("unit ", 0) == 0);
        return 0;
    }
    FUZZ_CHECK(units.size() == settings.size());
    std::set<unsigned> ids;
    for (const devhost::Unit& u : units) FUZZ_CHECK(ids.insert(u.data_id).second);

    // A line each, so that only a unit's own settings can refuse the plan.
    std::vector<devhost::UnitOnLine> on_lines;
    for (const devhost::Unit& u : units)
        on_lines.push_back({&u.settings, std::to_string(on_lines.size()), "bus", {}});
    std::vector<devhost::LinePlan> lines;
    const bool planned = devhost::plan_unit_lines(on_lines, lines, error);
    if (!planned) FUZZ_CHECK(one_line(error) && error.rfind("settings of unit ", 0) == 0);
    bool all_taken = true;

    for (std::size_t i = 0; i < units.size(); ++i) {
        const devhost::Unit& u = units[i];
        auto host = std::make_shared<RecordingController>();
        fuzz::LineDevice dev;
        dev.Init(host, u.data_id, u.settings);
        FUZZ_CHECK(rec::u32_le(dev.bytes()) == u.data_id);
        const std::string& refused = hostside::settings_error(dev);
        if (!refused.empty()) {
            FUZZ_CHECK(one_line(refused));
            bool names_key = false;
            for (const char* key :
                 {"\"port\"", "\"address\"", "\"response_timeout_ms\"", "\"baud_rate\""})
                names_key |= refused.rfind(key, 0) == 0;
            FUZZ_CHECK(names_key);
            all_taken = false;
            continue;
        }
        if (planned) {
            const devhost::UnitLine& l = on_lines[i].line;
            FUZZ_CHECK(l.address == hostside::address(dev) && l.baud == dev.baud_rate_ &&
                       l.timeout_ms == hostside::response_timeout(dev).count() &&
                       l.port == hostside::port_path(dev));
        }
        if (!hostside::threshold_settings_error(dev).empty())
            FUZZ_CHECK(one_line(hostside::threshold_settings_error(dev)));
        long long n = 0;
        const Json::Value& s = u.settings;
        if (s.isMember("address"))
            FUZZ_CHECK(whole(s["address"], n) && hostside::address(dev) == n);
        if (s.isMember("response_timeout_ms"))
            FUZZ_CHECK(whole(s["response_timeout_ms"], n) &&
                       hostside::response_timeout(dev).count() == n);
        if (s.isMember("baud_rate")) FUZZ_CHECK(whole(s["baud_rate"], n) && dev.baud_rate_ == n);
        if (s.isMember("port")) FUZZ_CHECK(hostside::port_path(dev) == s["port"].asString());
    }
    // Refused by Init, refused by the plan; refused by the plan alone, for
    // one of devhost's own keys.
    if (!all_taken) FUZZ_CHECK(!planned);
    if (all_taken && !planned)
        FUZZ_CHECK(error.find(": \"turnaround_ms\"") != std::string::npos ||
                   error.find(": \"echo\"") != std::string::npos);
    return 0;
}
