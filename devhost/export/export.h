// SPDX-License-Identifier: Apache-2.0
// devhost export: history and alarms read back from a site database, the
// record decoded under its field names, as jsonl or CSV.
#pragma once

#include "sys/exit_status.h"

namespace devhost {

// `devhost export --db FILE [--data-id N] [--since T] [--until T]
// [--format jsonl|csv] [--only history|alarms]`; argv[0] is "export".
// Opens FILE read-only, so it works while a run writes to it.
sys::ExitStatus export_command(int argc, char** argv);

}  // namespace devhost
