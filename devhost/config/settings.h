// SPDX-License-Identifier: Apache-2.0
// Units and their settings: from a file (one object, or an array of them) or
// the built-in demo, and the built-in demo scenario of the simulator.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <string>
#include <vector>

namespace devhost {

// Upper bounds of the files: far above any real one, low enough that an
// endless input (a FIFO fed without end) cannot exhaust memory.
constexpr std::size_t kSettingsFileMax = std::size_t(1) << 20;
constexpr std::size_t kScenarioFileMax = std::size_t(1) << 20;  // powersim's own bound

// Deepest nesting of arrays and objects in a settings file (real ones need 4).
constexpr unsigned kSettingsDepthMax = 64;

struct Unit {
    Json::Value settings;
    unsigned data_id = 0;
};

// Reads FILE (at most kSettingsFileMax bytes). False with `error` naming the
// problem.
bool load_settings_file(const std::string& path, std::vector<Json::Value>& units,
                        std::string& error);
// Parses settings text (`origin` names it in messages). Duplicate members,
// text after the root and nesting beyond kSettingsDepthMax are refused.
bool parse_settings(const std::string& text, const std::string& origin,
                    std::vector<Json::Value>& units, std::string& error);

// Gives each unit its data id: its own "data_id" key, else first + index.
bool assign_data_ids(const std::vector<Json::Value>& settings, unsigned first,
                     std::vector<Unit>& units, std::string& error);

// The keys of one unit's settings that nobody reads: not devhost's, not the
// frame layer's or the host's, not the plug-in's (top level, "appSetting"
// and the members of "thresholdSetting" entries). One message per key, with
// its path and, for a near miss, the key it was probably meant to be.
std::vector<std::string> unknown_keys(const Json::Value& settings);

// The unit's "echo": true when its adapter is known to hear its own writes
// (true, false, 1, 0, or those as text; absent: false). False with `error`
// for anything else.
bool echo_setting(const Json::Value& settings, bool& echo, std::string& error);

// True when the settings name a serial port.
bool names_port(const Json::Value& settings);

// What makes the ports of two units one line: the same file under any name
// (a link, another path, another node of the device), judged by its
// identity where the port exists: a character device by its device number,
// anything else by its file system and inode. A port that does not exist
// (yet, or a name under --simulate) is its name as written.
std::string port_identity(const std::string& port);

// The demo: alarm mode 2 with realistic levels and thresholds.
Json::Value demo_settings();
// The demo scenario, in powersim's scenario format.
const char* demo_scenario();

}  // namespace devhost
