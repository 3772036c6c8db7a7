// SPDX-License-Identifier: Apache-2.0
// devhost monitor: listens to a line that another master polls, never
// writing to it, and names each exchange and what is wrong on the line.
#pragma once

#include "sys/exit_status.h"

namespace devhost {

// `devhost monitor --port P [--baud B] [--timeout-ms MS] [--stats S]
// [--seconds S] [--format jsonl]`; argv[0] is "monitor".
sys::ExitStatus monitor_command(int argc, char** argv);

}  // namespace devhost
