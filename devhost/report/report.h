// SPDX-License-Identifier: Apache-2.0
// `devhost report`: a self-contained HTML report (inline SVG and CSS, no
// script, nothing fetched) from a site database, per unit: its facts, a
// summary, an alarm timeline, lanes of rectifier and AC switch states and of
// missing rounds and line errors, plots of the DC bus, load, battery and
// branch currents, AC inputs and rectifier modules over time, and a table of
// alarm occurrences.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sys/exit_status.h"
#include "sys/time_text.h"

namespace report {

// What a page covers: the database, the units (every one when empty) and
// the span (every printable time by default).
struct PageRequest {
    std::string db_path;
    std::vector<int64_t> data_ids;
    double since = sys::kEarliestTime;
    double until = sys::kLatestTime;
    bool span_given = false;  // for the message when the span holds nothing
    // The page's own words, plain text: its title ("Site report" when
    // empty), the site, the engineer who made it, and notes (kept as
    // written, line breaks included).
    std::string title = {}, site = {}, engineer = {}, notes = {};
};

// The page, or why there is none: status 1 nothing to report (no unit, no
// such data id, no history in the span), 2 a database that cannot be read.
struct Page {
    sys::ExitStatus status = sys::ExitStatus::Done;
    std::string error;  // one line, without the command's name
    std::string html;
    std::size_t units = 0;
    // Times the page shows as out of range, and history records it left out
    // for their time.
    std::size_t bad_times = 0;
};

// Builds the page in memory, the database read-only; writes nothing.
Page build_page(const PageRequest& request);

}  // namespace report

namespace devhost {

// `devhost report --db FILE --output FILE | --pdf FILE [--data-id N]...
// [--since T] [--until T] [--title T] [--site S] [--engineer NAME]
// [--notes FILE]`; argv[0] is the subcommand's name. Exit status: 0 written;
// 1 nothing to report (no unit, no such data id, no history in the span),
// an output not writable or no PDF (no chromium); 2 bad usage or a database
// that cannot be read.
sys::ExitStatus report_command(int argc, char** argv);

}  // namespace devhost
