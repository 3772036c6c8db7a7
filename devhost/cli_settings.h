// Units and their settings: from a file (one object, or an array of them) or
// the built-in demo, and the built-in demo scenario of the simulator.
#pragma once

#include <json/json.h>

#include <string>
#include <vector>

namespace cli {

struct Unit {
    Json::Value settings;
    unsigned data_id = 0;
};

// Reads FILE. False with `error` naming the problem.
bool load_settings_file(const std::string& path, std::vector<Json::Value>& units,
                        std::string& error);
// Parses settings text (`origin` names it in messages).
bool parse_settings(const std::string& text, const std::string& origin,
                    std::vector<Json::Value>& units, std::string& error);

// Gives each unit its data id: its own "data_id" key, else first + index.
bool assign_data_ids(const std::vector<Json::Value>& settings, unsigned first,
                     std::vector<Unit>& units, std::string& error);

// True when the settings name a serial port.
bool names_port(const Json::Value& settings);

// The demo: alarm mode 2 with realistic levels and thresholds.
Json::Value demo_settings();
// The demo scenario, in powersim's scenario format.
const char* demo_scenario();

}  // namespace cli
