// SPDX-License-Identifier: Apache-2.0
#include "devhost/export/options.h"

#include <tuple>

#include "sys/cli.h"
#include "sys/parse.h"
#include "sys/text.h"
#include "sys/time_text.h"

namespace devhost {

namespace {

// Turns export's command line into ExportOptions. The values are first taken as text, so that each
// is checked here and a refusal can quote what was typed. Fields of q are set as the checks pass,
// so after a false return q may be partly filled and only the error text counts.
bool parse_export(int argc, char** argv, ExportOptions& q, std::string& error) {
    CLI::App app;
    sys::cli_defaults(app);
    std::string data_id, since, until, format, only;
    app.add_flag("-h,--help", q.help);
    app.add_option("--db", q.db);
    CLI::Option* data_id_opt = app.add_option("--data-id", data_id);
    CLI::Option* since_opt = app.add_option("--since", since);
    CLI::Option* until_opt = app.add_option("--until", until);
    CLI::Option* format_opt = app.add_option("--format", format);
    CLI::Option* only_opt = app.add_option("--only", only);
    if (!sys::cli_parse(app, argc, argv, error, "devhost export --help")) return false;
    // Help wins over the checks below: "export --help" succeeds without --db.
    if (q.help) return true;
    if (q.db.empty()) {
        error = "--db FILE is required";
        return false;
    }
    int64_t id = 0;
    // count() tells an option given with empty text from one left out, which leaves q.data_id
    // unset.
    if (data_id_opt->count() > 0) {
        if (!sys::parse_whole_number(data_id, 0, 0xFFFFFFFFLL, id)) {
            error = "--data-id " + data_id + ": not a whole number from 0 to 4294967295";
            return false;
        }
        q.data_id = id;
    }
    // One check for both times; get_name() puts the right option into the message.
    for (auto [opt, text, out] :
         {std::tuple{since_opt, &since, &q.since}, std::tuple{until_opt, &until, &q.until}}) {
        if (opt->count() == 0) continue;
        double t = 0;
        if (!sys::parse_time(*text, t)) {
            error = opt->get_name() + " " + *text +
                    ": not a time (Unix seconds, or YYYY-MM-DD[THH:MM[:SS]] local time)";
            return false;
        }
        *out = t;
    }
    if (format_opt->count() > 0) {
        if (format == "csv") {
            q.csv = true;
        } else if (format != "jsonl") {
            error = "--format " + format + ": choose jsonl or csv";
            return false;
        }
    }
    // With neither --only nor csv both tables stay on. "--format csv --only alarms" exports
    // alarms, as the csv default below applies just when --only is absent.
    if (only_opt->count() > 0) {
        if (only == "history") {
            q.alarms = false;
        } else if (only == "alarms") {
            q.history = false;
        } else {
            error = "--only " + only + ": choose history or alarms";
            return false;
        }
    } else if (q.csv) {
        q.alarms = false;  // one table a file
    }
    return true;
}

}  // namespace

bool parse_export_options(int argc, char** argv, ExportOptions& q, std::string& error) {
    if (parse_export(argc, argv, q, error)) return true;
    // The messages quote arguments as typed, line breaks included.
    error = sys::one_line(error);
    return false;
}

}  // namespace devhost
