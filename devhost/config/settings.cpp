// SPDX-License-Identifier: Apache-2.0
#include "devhost/config/settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <set>

#include "devhost/output/json.h"
#include "sys/near_miss.h"
#include "sys/read_file.h"

namespace devhost {

bool parse_settings(const std::string& text, const std::string& origin,
                    std::vector<Json::Value>& units, std::string& error) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    // jsoncpp counts an object's member one level deeper than an array's
    // element; with one to spare, both nest kSettingsDepthMax levels.
    builder["stackLimit"] = kSettingsDepthMax + 1;
    // A second "address" or a second object after the first would otherwise
    // be dropped without a word.
    builder["rejectDupKeys"] = true;
    builder["failIfExtra"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errs;
    bool parsed = false;
    try {
        parsed = reader->parse(text.data(), text.data() + text.size(), &root, &errs);
    } catch (const std::exception& e) {
        // jsoncpp throws where the nesting passes the stack limit.
        const bool depth = std::strstr(e.what(), "stackLimit") != nullptr;
        errs = depth ? "nested deeper than " + std::to_string(kSettingsDepthMax) + " levels"
                     : std::string(e.what());
    }
    if (!parsed) {
        while (!errs.empty() && (errs.back() == '\n' || errs.back() == ' ')) errs.pop_back();
        // jsoncpp's message spans lines, and may quote a key with control
        // characters in it: one line here, the characters escaped.
        std::string line;
        for (unsigned char c : errs) {
            if (c == '\n') {
                line.push_back(' ');
            } else if (c < 0x20 || c == 0x7F) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(c));
                line += buf;
            } else {
                line.push_back(char(c));
            }
        }
        error = origin + " is not valid JSON: " + line;
        return false;
    }
    units.clear();
    if (root.isObject()) {
        units.push_back(root);
        return true;
    }
    if (!root.isArray()) {
        error = origin + ": expected a settings object or an array of them";
        return false;
    }
    if (root.empty()) {
        error = origin + ": the array names no unit";
        return false;
    }
    for (Json::ArrayIndex i = 0; i < root.size(); ++i) {
        if (!root[i].isObject()) {
            error = origin + ": unit " + std::to_string(i + 1) + " is not a JSON object";
            return false;
        }
        units.push_back(root[i]);
    }
    return true;
}

bool load_settings_file(const std::string& path, std::vector<Json::Value>& units,
                        std::string& error) {
    std::string text;
    if (!sys::read_file(path, "the settings file ", kSettingsFileMax, text, error)) return false;
    return parse_settings(text, "the settings file " + path, units, error);
}

bool assign_data_ids(const std::vector<Json::Value>& settings, unsigned first,
                     std::vector<Unit>& units, std::string& error) {
    units.clear();
    std::set<unsigned> seen;
    for (std::size_t i = 0; i < settings.size(); ++i) {
        Unit u;
        u.settings = settings[i];
        const unsigned long long default_id = (unsigned long long)first + i;
        u.data_id = unsigned(default_id);
        const Json::Value& id = settings[i]["data_id"];
        if (id.isNull() && default_id > 0xFFFFFFFFull) {
            error = "unit " + std::to_string(i + 1) + ": data id " + std::to_string(default_id) +
                    " (the first data id plus the unit's index) is beyond 4294967295";
            return false;
        }
        if (!id.isNull()) {
            const std::string what = "unit " + std::to_string(i + 1) + ": \"data_id\"";
            std::string text;
            if (id.isString())
                text = id.asString();
            else if (id.isUInt())
                text = std::to_string(id.asUInt());
            else {
                error = what + " must be a whole number from 0 to 4294967295";
                return false;
            }
            char* end = nullptr;
            errno = 0;
            const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
            // The whole text, digits only (no blank, sign or NUL of its own).
            if (text.empty() || end != text.c_str() + text.size() || errno != 0 ||
                v > 0xFFFFFFFFull || !std::isdigit(static_cast<unsigned char>(text[0]))) {
                error = what + " " + quoted(text) + " is not a whole number from 0 to 4294967295";
                return false;
            }
            u.data_id = unsigned(v);
        }
        if (!seen.insert(u.data_id).second) {
            error = "unit " + std::to_string(i + 1) + ": data id " + std::to_string(u.data_id) +
                    " is already another unit's";
            return false;
        }
        units.push_back(u);
    }
    return true;
}

bool echo_setting(const Json::Value& settings, bool& echo, std::string& error) {
    const Json::Value v = settings.get("echo", Json::Value());
    echo = false;
    if (v.isNull()) return true;
    if (v.isBool()) {
        echo = v.asBool();
        return true;
    }
    const std::string text = v.isString() ? v.asString() : v.isIntegral() ? v.toStyledString() : "";
    const std::string word = text.substr(0, text.find_last_not_of(" \n") + 1);
    if (word == "true" || word == "1")
        echo = true;
    else if (word != "false" && word != "0") {
        error = "\"echo\" must be true or false (the adapter hears its own writes)";
        return false;
    }
    return true;
}

namespace {

// Each reader's keys: the frame layer's, devhost's own, the host's alarm
// configuration, the plug-in's.
const char* const kTopKeys[] = {"port",       "address",         "baud_rate", "response_timeout_ms",
                                "data_id",    "turnaround_ms",   "echo",      "hostThresholds",
                                "appSetting", "thresholdSetting"};
const char* const kAppKeys[] = {"has_ac", "has_dc", "no_dc_number", "has_a",
                                "has_b",  "has_c",  "dc_i_adjust",  "b_mode"};
const char* const kThresholdEntryKeys[] = {"SignalName", "NMAlarmID", "ID", "SignalNumber"};

template <std::size_t N>
void unknown_members(const Json::Value& object, const char* const (&known)[N],
                     const std::string& prefix, std::vector<std::string>& out) {
    for (const std::string& key : object.getMemberNames()) {
        if (std::find(std::begin(known), std::end(known), key) != std::end(known)) continue;
        std::string message = "unknown settings key " + quoted(prefix + key) + ", ignored";
        const std::string best = sys::near_miss(key, known);
        if (!best.empty()) message += " (did you mean " + quoted(prefix + best) + "?)";
        out.push_back(message);
    }
}

}  // namespace

std::vector<std::string> unknown_keys(const Json::Value& settings) {
    std::vector<std::string> out;
    if (!settings.isObject()) return out;
    unknown_members(settings, kTopKeys, "", out);
    const Json::Value& app = settings["appSetting"];
    if (app.isObject()) unknown_members(app, kAppKeys, "appSetting.", out);
    const Json::Value& thresholds = settings["thresholdSetting"];
    if (thresholds.isObject())
        for (const std::string& key : thresholds.getMemberNames()) {
            const Json::Value& entry = thresholds[key];
            if (entry.isObject())
                unknown_members(entry, kThresholdEntryKeys, "thresholdSetting." + key + ".", out);
        }
    return out;
}

bool names_port(const Json::Value& settings) {
    const Json::Value& port = settings["port"];
    return !port.isNull() && !(port.isString() && port.asString().empty());
}

std::string port_identity(const std::string& port) {
    struct stat st {};
    if (::stat(port.c_str(), &st) != 0) return "name " + port;
    if (S_ISCHR(st.st_mode)) return "device " + std::to_string((unsigned long long)st.st_rdev);
    return "file " + std::to_string((unsigned long long)st.st_dev) + ":" +
           std::to_string((unsigned long long)st.st_ino);
}

Json::Value demo_settings() {
    // Levels: 1 critical, 2 major, 3 minor. The AC voltage limits are fixed
    // in the plug-in; the frequency and DC bus rules take their values here.
    static const char* const text = R"({
  "address": "1",
  "response_timeout_ms": "1000",
  "appSetting": {"has_ac": "1", "has_dc": "1", "b_mode": "2"},
  "hostThresholds": {
    "220600120010": {"level": 2},
    "220600130010": {"level": 2},
    "220600140010": {"level": 1},
    "220600160010": {"level": 3, "value": 52.0},
    "220600170010": {"level": 3, "value": 48.0},
    "210600320010": {"level": 2, "value": 47.0},
    "210600330010": {"level": 1, "value": 45.0},
    "210600340010": {"level": 2, "value": 57.5}
  }
})";
    std::vector<Json::Value> units;
    std::string error;
    parse_settings(text, "the built-in settings", units, error);
    return units.empty() ? Json::Value(Json::objectValue) : units[0];
}

const char* demo_scenario() {
    // 30 s of a site on mains: four rectifier modules of 13 A carry the 50 A
    // load (branches 10, 15 and 25 A) and float-charge the two batteries at
    // 1 A each. At 6 s both AC inputs fail: the phase alarm bytes read "below
    // the lower limit", the modules stop (off, fault, 0 A) and the batteries
    // carry the load, 25 A each out of them, which the fixed-point reply can
    // only send as 0. The bus sags to 46 V (below the 47 V low threshold,
    // above the 45 V very low one). At 18 s the mains return: the modules
    // restart at 18 A and equalise-charge the batteries at 11 A each, the bus
    // is back at 53.5 V within 6 s, and the charge tapers; at 27 s the
    // modules are back on float.
    return R"({
  "duration": 30,
  "rect": {"module": {"value": 13}},
  "dc": {"groups": [{"m": [1, 1]}]},
  "events": [
    {"at": 6, "set": {"ac.inputs.*.a": 0, "ac.inputs.*.b": 0, "ac.inputs.*.c": 0,
                      "ac.inputs.*.f": 0, "ac.inputs.*.alarm.0": 1, "ac.inputs.*.alarm.1": 1,
                      "ac.inputs.*.alarm.2": 1, "rect.modules.*.value": 0,
                      "rect.modules.*.on": false, "rect.modules.*.alarm": 1,
                      "dc.groups.0.m.*": -25}},
    {"at": 6, "over": 6, "set": {"dc.groups.0.voltage": 46.0, "rect.common": 46.0}},
    {"at": 18, "set": {"ac.inputs.*.a": 220, "ac.inputs.*.b": 220, "ac.inputs.*.c": 220,
                       "ac.inputs.*.f": 50, "ac.inputs.*.alarm.0": 0, "ac.inputs.*.alarm.1": 0,
                       "ac.inputs.*.alarm.2": 0, "rect.modules.*.value": 18,
                       "rect.modules.*.on": true, "rect.modules.*.alarm": 0,
                       "rect.modules.*.state.2": 1, "dc.groups.0.m.*": 11}},
    {"at": 18, "over": 6, "set": {"dc.groups.0.voltage": 53.5, "rect.common": 53.5}},
    {"at": 18, "over": 12, "set": {"rect.modules.*.value": 13, "dc.groups.0.m.*": 1}},
    {"at": 27, "set": {"rect.modules.*.state.2": 0}}
  ]
}
)";
}

}  // namespace devhost
