// SPDX-License-Identifier: Apache-2.0
// devhost ports: the serial ports present, for finding an adapter's name.
#pragma once

#include "sys/exit_status.h"

namespace devhost {

// `devhost ports [--root DIR]`; argv[0] is "ports".
sys::ExitStatus ports_command(int argc, char** argv);

}  // namespace devhost
