// SPDX-License-Identifier: Apache-2.0
// `devhost export`'s command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace devhost {

struct ExportOptions {
    bool help = false;
    std::string db;
    std::optional<int64_t> data_id;
    std::optional<double> since, until;
    bool csv = false;
    bool history = true, alarms = true;
};

// Parses export's argv (argv[0] is "export") as parse_options does.
bool parse_export_options(int argc, char** argv, ExportOptions& out, std::string& error);

}  // namespace devhost
