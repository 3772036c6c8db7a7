// SPDX-License-Identifier: Apache-2.0
// How a command of our tools ends, and how each of its steps hands on.
#pragma once

#include <optional>

namespace sys {

// The exit status of every command of devhost and powersim.
enum class ExitStatus : int {
    Done = 0,      // success
    Failed = 1,    // the run failed (a source, the plug-in, an output, the store)
    BadInput = 2,  // bad usage or input, found before any unit started
};

// What a step of a command gives back: nothing to go on with the next step,
// or the status the command stops with.
using Step = std::optional<ExitStatus>;

}  // namespace sys
