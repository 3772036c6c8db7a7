// SPDX-License-Identifier: Apache-2.0
// Serving a simulated unit on a file descriptor: a pseudo-terminal that a
// host opens as its serial port, or a real tty.
#pragma once

#include <poll.h>

#include <atomic>
#include <string>

#include "powersim/line.h"
#include "powersim/pacing.h"

namespace powersim {

struct RunOptions {
    // Play the line's pace, 10 bit times a character at `baud`: a command
    // is taken once its characters' line time has passed, and each reply
    // character goes out at the end of its own.
    bool pace = false;
    unsigned baud = 9600;
};

// Waits for `fds` at most `seconds` (sub-millisecond; not at all when past),
// as ppoll does.
int wait_for(pollfd* fds, nfds_t count, double seconds);
// Paced characters are released at their own bit time (87 us at 115200
// baud); the default timer slack of 50 us would blur that.
void keep_time_closely();

// Hands the commands received by `now` to the line's units and queues their
// replies. The line carries one exchange at a time, as a half-duplex line
// whose unit is still talking: a command received while a reply is still to
// go out (waiting for its delay, or on the line) is not heard by any unit.
// So the pacer holds at most one reply, however long (a garbage fault's text
// included) and however fast the host sends.
void take_commands(Line& line, Pacer& pacer, double now);

// Reads commands from `fd` and sends the units' replies at their times, on
// the steady clock from the call on (scenario time 0). Returns true when the
// line's duration has run out, `stop` became true, or a fd that is not a
// terminal reached its end; false with `error` set on a read or write error.
bool serve(Line& line, int fd, const RunOptions& options, const std::atomic<bool>& stop,
           std::string& error);

}  // namespace powersim
