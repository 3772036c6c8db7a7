// Serving a simulated unit on a file descriptor: a pseudo-terminal that a
// host opens as its serial port, or a real tty.
#pragma once

#include <atomic>
#include <string>

#include "powersim/line.h"

namespace powersim {

struct RunOptions {
    // Play the line's pace, 10 bit times a character at `baud`: a command
    // is taken once its characters' line time has passed, and each reply
    // character goes out at the end of its own.
    bool pace = false;
    unsigned baud = 9600;
};

// Reads commands from `fd` and sends the units' replies at their times, on
// the steady clock from the call on (scenario time 0). Returns true when the
// line's duration has run out, `stop` became true, or a fd that is not a
// terminal reached its end; false with `error` set on a read or write error.
bool serve(Line& line, int fd, const RunOptions& options, const std::atomic<bool>& stop,
           std::string& error);

}  // namespace powersim
