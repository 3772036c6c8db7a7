// SPDX-License-Identifier: Apache-2.0
// How units are reached, read from their settings, and the lines they make:
// the frame layer's keys ("port", "address", "baud_rate",
// "response_timeout_ms") by the frame layer's own reader, as the plug-in's
// InitSetting will read them, and devhost's own ("turnaround_ms", "echo").
// The run and the monitor both plan their lines here, so they take and
// refuse the same settings, in the same words.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <string>
#include <vector>

namespace devhost {

struct UnitLine {
    std::string port;  // empty when the settings name none
    unsigned address = 1;
    long baud = 9600;
    long timeout_ms = 1000;
    long turnaround_ms = 0;
    bool echo = false;  // the unit's adapter hears its own writes
};

// The largest "turnaround_ms" taken.
constexpr long kTurnaroundMaxMs = 10000;

// Reads `settings` into `line` (a key absent: its default). False with
// `error` for the first key refused, naming it and what it must be.
bool read_unit_line(const Json::Value& settings, UnitLine& line, std::string& error);

// A unit to put on a line: its settings, the key of its line (units with
// one key share it) and its name for the line, for messages; `line` is
// what read_unit_line made of the settings.
struct UnitOnLine {
    const Json::Value* settings = nullptr;
    std::string key;
    std::string name;
    UnitLine line;
};

// A line and its units (indices), with what they agree on.
struct LinePlan {
    std::vector<std::size_t> units;
    long baud = 9600;
    long turnaround_ms = 0;  // the largest one asked for
    bool echo = false;       // a unit on it says its adapter echoes
};

// Reads each unit's line and makes the lines, in the order of their first
// unit. Units on one line must agree on the baud rate and each have an
// address of its own (two at one address would poll one unit and publish
// it twice). False with `error` (naming the unit or units) otherwise.
bool plan_unit_lines(std::vector<UnitOnLine>& units, std::vector<LinePlan>& lines,
                     std::string& error);

}  // namespace devhost
