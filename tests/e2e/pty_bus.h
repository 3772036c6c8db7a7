// SPDX-License-Identifier: Apache-2.0
// ptybus as the end-to-end tests meet it, and a probe for a unit on one of
// its ends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sys/child.h"

namespace e2e {

// ptybus as a child that names its ends and, on SIGUSR1 and at its end,
// prints its counters. Stopped by its own pid.
class PtyBus {
public:
    bool start(const std::vector<std::string>& args);
    // The counters now: "end N wrote ..." lines, then "collisions N".
    std::string counters();
    // Stops the bus; its last counters.
    std::string stop();
    bool succeeded() const { return child_.succeeded(); }
    std::vector<std::string> ends;

private:
    std::string through_collisions();
    // The next line of its output without its end; "" at the end or after
    // a minute of silence.
    std::string next_line();
    sys::Child child_;
    std::string buffer_;
};

// A counter of the bus's report: `what` ("wrote", "heard", ...) of end `end`.
long bus_count(const std::string& report, int end, const std::string& what);

// Whether a unit at `address` answers on `port` at `baud`: one command,
// sent again after a growing silence (0.5 s to 8 s) until a reply frame
// comes, for about two minutes of silence at most.
bool answered_on(const std::string& port, uint8_t address, long baud = 9600);

}  // namespace e2e
