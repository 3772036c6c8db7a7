// How a devhost command ends, and how each of its steps hands on.
#pragma once

#include <optional>

namespace cli {

// The exit status of every devhost command.
enum class ExitStatus : int {
    Done = 0,      // success
    Failed = 1,    // the run failed (a source, the plug-in, an output, the store)
    BadInput = 2,  // bad usage or input, found before any unit started
};

// What a step of a command gives back: nothing to go on with the next step,
// or the status the command stops with.
using Step = std::optional<ExitStatus>;

// The worse of two statuses (a failed run is not made good by a later step).
inline ExitStatus worse(ExitStatus a, ExitStatus b) { return int(a) >= int(b) ? a : b; }

}  // namespace cli
