// SPDX-License-Identifier: Apache-2.0
#include "devhost/export/options.h"

#include <tuple>

#include "sys/cli.h"
#include "sys/parse.h"
#include "sys/text.h"
#include "sys/time_text.h"

namespace devhost {

namespace {

// The data ids and the span, read and checked: a span that ends before it
// starts is refused, as in the report.
bool read_units_and_span(const std::vector<std::string>& data_ids,
                         std::pair<const CLI::Option*, const std::string*> since,
                         std::pair<const CLI::Option*, const std::string*> until, ExportOptions& q,
                         std::string& error) {
    // Ids are kept in the order given, repeats included. With no --data-id the loop does nothing
    // and the list stays empty, which stands for every unit.
    for (const std::string& text : data_ids) {
        int64_t id = 0;
        if (!sys::parse_whole_number(text, 0, 0xFFFFFFFFLL, id)) {
            error = "--data-id " + text + ": not a whole number from 0 to 4294967295";
            return false;
        }
        q.data_ids.push_back(id);
    }
    // Each tuple ties an option to its raw text and to the field it fills. An option not given is
    // skipped, so its optional stays unset and that side of the span is open.
    for (auto [opt, text, out] : {std::tuple{since.first, since.second, &q.since},
                                  std::tuple{until.first, until.second, &q.until}}) {
        if (opt->count() == 0) continue;
        double t = 0;
        if (!sys::parse_time(*text, t)) {
            error = opt->get_name() + " " + *text +
                    ": not a time (Unix seconds, ISO 8601 such as 2026-12-18T22:10:00Z or "
                    "2026-12-18T23:10:00+01:00, or YYYY-MM-DD[THH:MM[:SS]] local time)";
            return false;
        }
        *out = t;
    }
    // Compared only when both ends were given. Equal ends pass, so --since 100 --until 100 is
    // accepted.
    if (q.since && q.until && *q.since > *q.until) {
        error = "--since is after --until";
        return false;
    }
    return true;
}

// The checks run in order and stop at the first failure, filling q as they go. After a false
// return q may be half filled and only error is meaningful.
bool parse_export(int argc, char** argv, ExportOptions& q, std::string& error) {
    CLI::App app;
    sys::cli_defaults(app);
    std::string since, until, format, only, names, columns;
    std::vector<std::string> data_ids;
    app.add_flag("-h,--help", q.help);
    CLI::Option* db_opt = app.add_option("--db", q.db);
    // Repeated, a unit more each time, as in the report.
    app.add_option("--data-id", data_ids)
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    CLI::Option* since_opt = app.add_option("--since", since);
    CLI::Option* until_opt = app.add_option("--until", until);
    CLI::Option* format_opt = app.add_option("--format", format);
    CLI::Option* only_opt = app.add_option("--only", only);
    CLI::Option* output_opt = app.add_option("--output", q.output);
    app.add_flag("--excel", q.excel);
    CLI::Option* names_opt = app.add_option("--names", names);
    CLI::Option* columns_opt = app.add_option("--columns", columns);
    if (!sys::cli_parse(app, argc, argv, error, "devhost export --help")) return false;
    // Help returns before the checks below, so --help works without --db. Only a command line that
    // cli_parse itself refuses fails earlier.
    if (q.help) return true;
    // An option of one value given twice is a mistake, not the last one wins.
    for (const CLI::Option* opt :
         {db_opt, since_opt, until_opt, format_opt, only_opt, output_opt, names_opt, columns_opt})
        if (opt->count() > 1) {
            error = opt->get_name() + " is given " + std::to_string(opt->count()) +
                    " times; give it once";
            return false;
        }
    // Catches a missing --db as well as one given with empty text.
    if (q.db.empty()) {
        error = "--db FILE is required";
        return false;
    }
    if (!read_units_and_span(data_ids, {since_opt, &since}, {until_opt, &until}, q, error))
        return false;
    // Without --format, q.csv stays false, which means jsonl, unless one of the CSV options below
    // turns it on.
    if (format_opt->count() > 0) {
        if (format == "csv") {
            q.csv = true;
        } else if (format != "jsonl") {
            error = "--format " + format + ": choose jsonl or csv";
            return false;
        }
    }
    // The CSV options make a CSV export; with --format jsonl they are a mistake.
    for (const auto& [given, name] :
         {std::pair{q.excel, "--excel"}, std::pair{names_opt->count() > 0, "--names"},
          std::pair{columns_opt->count() > 0, "--columns"}}) {
        if (!given) continue;
        // When --format was given, q.csv still holds exactly that choice here, so false means
        // jsonl. --excel alone therefore switches to CSV, while --format jsonl --excel is refused.
        if (format_opt->count() > 0 && !q.csv) {
            error = std::string(name) + " is for --format csv";
            return false;
        }
        q.csv = true;
    }
    if (names_opt->count() > 0) {
        // "readable" is the default, so it is accepted without setting anything.
        if (names == "struct") {
            q.struct_names = true;
        } else if (names != "readable") {
            error = "--names " + names + ": choose readable or struct";
            return false;
        }
    }
    if (columns_opt->count() > 0) {
        // "all" counts only as the whole value. In "all,x" it is taken as a column name like the
        // others, and names are not looked up here.
        if (columns == "all") {
            q.all_columns = true;
        } else {
            // Names are separated by commas; none holds one.
            std::size_t from = 0;
            // For "a, b" the first pass takes "a" and moves to index 2; the second finds no comma,
            // takes " b" and trims it to "b". A trailing comma, as in "a,", leads to one more pass
            // at the end of the text, where substr gives an empty word, and is refused.
            for (;;) {
                const std::size_t comma = columns.find(',', from);
                std::string word = columns.substr(from, comma - from);
                const std::size_t a = word.find_first_not_of(' ');
                const std::size_t b = word.find_last_not_of(' ');
                // Only spaces are trimmed. A word of nothing but spaces has no first character to
                // find and becomes empty, so the next check refuses it.
                word = a == std::string::npos ? std::string() : word.substr(a, b - a + 1);
                if (word.empty()) {
                    error = "--columns " + columns + ": an empty name in the list";
                    return false;
                }
                q.columns.push_back(word);
                if (comma == std::string::npos) break;
                from = comma + 1;
            }
        }
    }
    // This has to come after the CSV options, because the default depends on the final q.csv:
    // without --only, jsonl keeps both history and alarms, and CSV keeps history alone.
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
    // Both options choose or name history columns, so they have no use when history is off.
    // --excel is not refused here, since it applies to an alarms CSV too. When both are given, the
    // message names --names.
    if (!q.history && (names_opt->count() > 0 || columns_opt->count() > 0)) {
        error = std::string(names_opt->count() > 0 ? "--names" : "--columns") +
                " is for the history's columns, not --only alarms";
        return false;
    }
    return true;
}

}  // namespace

// Messages quote arguments as typed, which may hold line breaks, so every failure goes through
// sys::one_line in this one place.
bool parse_export_options(int argc, char** argv, ExportOptions& q, std::string& error) {
    if (parse_export(argc, argv, q, error)) return true;
    error = sys::one_line(error);
    return false;
}

}  // namespace devhost
