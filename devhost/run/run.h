// devhost's whole run: options, plug-in, units, the host's loop, the end.
#pragma once

namespace cli {

// Returns the exit status: 0 success, 2 bad usage or settings, 1 run-time
// failure.
int run(int argc, char** argv);

}  // namespace cli
