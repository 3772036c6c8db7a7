// SPDX-License-Identifier: Apache-2.0
// devhost scan: finds the units on a line whose addresses and speed nobody
// wrote down, after making sure no other master is polling it.
#pragma once

#include "sys/exit_status.h"

namespace devhost {

// `devhost scan --port P [--baud LIST] [--address RANGE] [--timeout-ms MS]
// [--listen-ms MS] [--force] [--format table|jsonl]`; argv[0] is "scan".
sys::ExitStatus scan_command(int argc, char** argv);

}  // namespace devhost
