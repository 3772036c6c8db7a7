// SPDX-License-Identifier: Apache-2.0
// devhost's whole run: options, plug-in, units, the host's loop, the end.
#pragma once

#include <string>

#include "sys/exit_status.h"

namespace devhost {

// The run as a list of named steps: options, plan, inputs, outputs, plug-in,
// units, restart state, then the poll. `help` is what --help prints.
sys::ExitStatus run(int argc, char** argv, const std::string& help);

}  // namespace devhost
