// SPDX-License-Identifier: Apache-2.0
// devhost's command line.
#pragma once

#include <string>
#include <vector>

#include "sys/help.h"

namespace devhost {

enum class Source { Default, Simulate, Port, Replay };
enum class Format { Auto, Table, Jsonl };
// How the table view is drawn: Auto redraws at a terminal and scrolls elsewhere.
enum class View { Auto, Redraw, Scroll };

struct ControlRequest {
    int code = 0;
    std::string arg;                // as given after the colon
    std::vector<unsigned char> in;  // the bytes handed to DeviceIoControl
};

struct Options {
    std::string plugin;    // empty: mirvak_419.so beside devhost
    std::string powersim;  // empty: powersim beside devhost
    std::string settings;  // empty: built-in demo settings
    unsigned data_id = 1;
    bool data_id_given = false;
    Source source = Source::Default;
    std::string scenario;  // --simulate SCENARIO; empty: built-in
    std::string port;
    long baud = 0;         // --baud: the unit's "baud_rate"; 0: its settings decide
    unsigned address = 0;  // --address: the unit's "address"; 0: its settings decide
    bool echo = false;     // --echo: the unit's "echo"
    std::string replay;
    double replay_speed =
        0;  // --replay-speed: times real time; 0: max (as fast as the plug-in takes it)
    long rounds = 0;     // 0: no limit
    double seconds = 0;  // 0: no limit
    Format format = Format::Auto;
    View view = View::Auto;
    std::string output;      // empty: standard output
    std::string plugin_log;  // the plug-in's standard output; empty: see --help
    bool trace = false;
    bool quiet = false;  // --quiet: errors and the summary only on standard error
    std::vector<std::string> queries;
    std::vector<ControlRequest> controls;
    std::string load_cache;
    std::string save_cache;
    std::string db;                 // --db FILE: the site store; empty: none
    double db_retention_days = 30;  // history kept, in days
    std::string capture;            // --capture FILE: the lines' frames in the --replay format
    bool shadow = false;            // --shadow: the ports are listened to, never polled
    bool help = false;
    bool version = false;
};

// Parses argv. On a usage error returns false with `error` naming the
// problem (one line, control characters shown as \xNN, no program name).
bool parse_options(int argc, char** argv, Options& out, std::string& error);

// Parses the ARG of a control request for its code: hex bytes for 300, the
// text itself otherwise.
bool control_input(int code, const std::string& arg, std::vector<unsigned char>& in,
                   std::string& error);

// The --help of a run (devhost's own, without the commands' list).
sys::Help run_help();

}  // namespace devhost
