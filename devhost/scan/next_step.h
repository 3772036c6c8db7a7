// SPDX-License-Identifier: Apache-2.0
// What to run after a scan: the devhost command that polls the units found,
// with the settings they need; on a line another master polls, the
// commands that listen to it and shadow it without sending anything.
#pragma once

#include <string>
#include <vector>

#include "devhost/output/json.h"
#include "devhost/scan/scanner.h"

namespace devhost {
namespace scan_cmd {

// One unit as devhost's settings name it.
struct UnitSettings {
    std::string port;
    int address = 0;
    long baud = 0;
    bool echo = false;
    long response_timeout_ms = 0;  // 0: devhost's default does
};

// One command to run, and the settings file it reads, if any.
struct Step {
    std::string purpose;                 // "poll it", "listen to the line, sending nothing"
    std::string command;                 // a shell command line
    std::string settings_file;           // the file the command names; "" when none
    std::vector<UnitSettings> settings;  // what that file holds
};

struct NextSteps {
    std::vector<Step> steps;
    std::vector<std::string> notes;  // what may still stand in the way
};

// `program` is devhost as it was started; `speeds` those the scan could
// try, for a master heard at none.
NextSteps next_steps(const std::string& program, const std::string& port,
                     const std::vector<Found>& found, const Master& master,
                     const std::vector<long>& speeds);

// The steps as lines for standard output: each purpose, the settings file's
// text to save, and the command, indented.
std::vector<std::string> next_lines(const NextSteps& next);
// A settings file's text: a JSON array, one unit a line.
std::string settings_text(const std::vector<UnitSettings>& units);
// The steps as the "next" array of a jsonl object, and the notes.
void next_json(JsonLine& l, const NextSteps& next);

}  // namespace scan_cmd
}  // namespace devhost
