// SPDX-License-Identifier: Apache-2.0
// A scenario: how the simulated unit is built, what it holds at the start,
// how its values change over time, and which replies go wrong on the line.
// The file format (JSON) is described in powersim/README.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "powersim/model.h"

namespace powersim {

// Which analog forms the unit answers.
enum class Forms { Both, Float, Fixed };

struct Config {
    uint8_t address = 1;
    uint8_t version = 0x20;
    Forms forms = Forms::Both;
    bool dc_count_byte = true;  // DC replies carry the group-count byte
    double duration = 0;        // seconds; 0 runs until stopped
    double reply_delay = 0;     // seconds between a command and its reply
    // The unit's clock at scenario time 0, as seconds on the UTC scale of
    // its date and time fields; empty: the local time when the unit starts.
    std::optional<int64_t> clock;
    std::map<uint8_t, float> parameters;  // by the selector of CID2 0x48
    // What CID2 0x51 (maker information) answers: printable ASCII, padded
    // with spaces to 10 and 20 bytes on the line.
    std::string device_name = "powersim";
    uint8_t software_version[2] = {1, 0};
    std::string maker_name = "mirvak";
};

// One value to set: a number, or blank (the unit has no value).
struct Assignment {
    std::string path;
    bool blank = false;
    double number = 0;
};

// At `at` seconds the assignments take effect; with `over` > 0 readings move
// there in a straight line over that many seconds.
struct Event {
    double at = 0;
    double over = 0;
    std::vector<Assignment> set;
};

enum class FaultKind {
    BadChecksum,   // CHKSUM off by one
    WrongAddress,  // reply from another ADR
    ReturnCode,    // an error RTN instead of the reply
    Silence,       // no reply at all
    Truncate,      // the frame cut short, no EOI
    Split,         // the reply in pieces with pauses between them
    Garbage,       // noise before SOI
    Delay,         // the reply comes late
    Doubled,       // the reply sent twice
    Noise,         // noise in the turnaround, before the reply
    Burst,         // another master's characters after the reply
};

// A fault and the replies it applies to: all of the given selectors must
// hold (none given: every reply), at most `times` times.
struct Fault {
    FaultKind kind = FaultKind::Silence;
    std::optional<uint64_t> reply;   // the Nth reply, counting from 1
    std::optional<double> from, to;  // scenario time window [from, to)
    int cid1 = -1, cid2 = -1;        // the command answered; -1: any
    std::optional<uint64_t> times;
    uint8_t code = 0x06;  // ReturnCode
    int address = -1;     // WrongAddress; -1: the unit's address + 1
    int keep = -1;        // Truncate: characters kept; -1: half
    int pieces = 3;       // Split
    double pause = 0.05;  // Split: seconds between pieces
    // Garbage, Noise, Burst; empty for a Burst: another master's command.
    std::string garbage = "#?!noise\r\n";
    double delay = 0;  // Delay: seconds
    // Doubled: the pause before the copy; Noise: between the command and the
    // noise; Burst: between the reply and the burst. Seconds.
    double after = 0;
};

struct Scenario {
    Config config;
    Values values = default_values();
    std::vector<Event> events;
    std::vector<Fault> faults;
};

// What one powersim serves: the units on its line, each at its own address.
struct LineScenario {
    std::vector<Scenario> units;
    // The file listed its units ("units"), each with its own address.
    bool listed = false;
    // Seconds until the line stops; 0 runs until stopped.
    double duration = 0;
};

// The largest scenario file read, and the deepest nesting of its JSON (a
// scenario needs seven levels).
constexpr std::size_t kMaxScenarioBytes = std::size_t(1) << 20;
constexpr int kMaxScenarioDepth = 64;

// Parses a one-unit scenario from its JSON text. False with `error` naming
// the place of the first problem.
bool parse_scenario(const std::string& text, Scenario& out, std::string& error);
bool load_scenario(const std::string& path, Scenario& out, std::string& error);
// The same for a line: a one-unit scenario, or {"units": [...]} of several.
bool parse_line_scenario(const std::string& text, LineScenario& out, std::string& error);
bool load_line_scenario(const std::string& path, LineScenario& out, std::string& error);

// A date and time as seconds on the UTC scale of its fields. False when the
// fields make no date (month 13, 31 April, hour 24).
bool clock_seconds(int year, int month, int day, int hour, int minute, int second, int64_t& out);

// Sets the assignment's value into every slot its path names; with
// `fraction` below 1 a reading that has a value moves only that part of the
// way there (bytes and blanks take effect at once). The path must be valid
// for `values` (parse_scenario checks every path it reads).
void apply(Values& values, const Assignment& a, double fraction = 1.0);

}  // namespace powersim
