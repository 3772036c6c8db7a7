// SPDX-License-Identifier: Apache-2.0
// `devhost export`'s command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace devhost {

struct ExportOptions {
    bool help = false;
    std::string db;
    std::vector<int64_t> data_ids;  // none: every unit
    std::optional<double> since, until;
    bool csv = false;
    bool history = true, alarms = true;
    std::string output = "-";  // "-": standard output
    // CSV for spreadsheets: a UTF-8 byte-order mark and CRLF line ends.
    bool excel = false;
    // CSV history columns: the record's struct names instead of readable ones.
    bool struct_names = false;
    // CSV history columns: every element (all), the ones picked (the words of
    // --columns, in their order), or none of these: the ones the exported
    // rows fill.
    bool all_columns = false;
    std::vector<std::string> columns;
};

// Parses export's argv (argv[0] is "export") as parse_options does.
bool parse_export_options(int argc, char** argv, ExportOptions& out, std::string& error);

}  // namespace devhost
