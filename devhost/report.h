// `devhost report`: a self-contained HTML report (inline SVG and CSS, no
// script, nothing fetched) from a site database, per unit: its facts, plots
// of the DC bus, load, battery and branch currents, AC inputs and rectifier
// modules over time, an alarm timeline and a table of alarm occurrences.
#pragma once

#include <string>

namespace cli {

// `devhost report --db FILE --output FILE [--data-id N]... [--since T]
// [--until T]`; argv[0] is the subcommand's name. Exit status: 0 written;
// 1 nothing to report (no unit, no such data id, no history in the span) or
// the output not writable; 2 bad usage or a database that cannot be read.
int report_command(int argc, char** argv);

}  // namespace cli
