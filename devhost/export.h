// devhost export: history and alarms read back from a site database, the
// record decoded under its field names, as jsonl or CSV.
#pragma once

#include <optional>
#include <string>

namespace cli {

// `devhost export --db FILE [--data-id N] [--since T] [--until T]
// [--format jsonl|csv] [--only history|alarms]`; argv[0] is "export".
// Opens FILE read-only, so it works while a run writes to it.
int export_command(int argc, char** argv);

// A time of the command line as Unix seconds: a number of seconds, or local
// time as YYYY-MM-DD, YYYY-MM-DDTHH:MM or YYYY-MM-DDTHH:MM:SS (a blank may
// stand for the T). None when the text is neither.
std::optional<double> parse_time(const std::string& text);

}  // namespace cli
