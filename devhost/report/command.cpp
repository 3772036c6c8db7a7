// SPDX-License-Identifier: Apache-2.0
// `devhost report`: the command line, the files it reads and writes, and the
// PDF through chromium. The page itself is report.cpp's.
#include <cstdio>
#include <cstring>

#include "devhost/report/report.h"
#include "sys/help.h"

namespace devhost {
namespace {

// The help, also where the command is not built.
const sys::Help kHelp = {
    {"devhost report --db FILE --output FILE [OPTION]...",
     "devhost report --db FILE --pdf FILE [OPTION]..."},
    "Writes a self-contained HTML report (plots, alarm timeline, alarm table) from a devhost "
    "database, and with --pdf prints it to PDF through headless chromium.",
    {{"Options",
      {{"--db FILE", "the database (opened read-only), required"},
       {"--output FILE", "the HTML file to write"},
       {"--pdf FILE", "the page printed to PDF (A4) by chromium, which must be installed"},
       {"--data-id N", "only this unit (repeatable); default: every unit"},
       {"--since T", "from this time: Unix seconds or local \"YYYY-MM-DD[ HH:MM[:SS]]\""},
       {"--until T", "up to this time, in the same forms"},
       {"--title TEXT", "the page's title (default \"Site report\"), at most 200 characters"},
       {"--site TEXT", "the site's name, at most 200 characters"},
       {"--engineer NAME", "who made the report, at most 200 characters"},
       {"--notes FILE", "notes shown on the page as written, UTF-8 text of at most 32 KiB"},
       {"-h, --help", "this text"}}}},
    {{"0", "success"},
     {"1",
      "nothing to report (no unit, no such data id, no history in the span), the page could "
      "not be written, or no PDF (no chromium, or chromium failed)"},
     {"2",
      "bad usage, an output that names one of the files read, or a database or notes that "
      "cannot be read"}},
    "devhost(1), devhost-export(1), chromium(1)",
};

}  // namespace
}  // namespace devhost

// Built with the database (SQLite and CLI11), or (the mipsel build) as a
// subcommand that says it has none. The guard also keeps the target's check
// for host headers, a preprocessor pass over every devhost source, off them.
#if MIRVAK_HAVE_DATABASE

#include <CLI/CLI.hpp>
#include <iostream>
#include <tuple>

#include "devhost/report/pdf.h"
#include "devhost/say.h"
#include "devhost/store/store.h"
#include "sys/cli.h"
#include "sys/out_path.h"
#include "sys/parse.h"
#include "sys/read_file.h"
#include "sys/time_text.h"

namespace devhost {

namespace {

using namespace report;

// The longest title, site and engineer's name, in characters, and the
// largest notes file.
constexpr std::size_t kWordsChars = 200;
constexpr std::size_t kNotesBytes = 32 * 1024;

// What `devhost report` was asked.
struct ReportRequest {
    std::string db_path, out_path, pdf_path, notes_path, since_text, until_text;
    std::vector<int64_t> ids;
    double since = sys::kEarliestTime, until = sys::kLatestTime;
    std::string title, site, engineer, notes;
    std::string chromium;  // for --pdf
};

// Characters of UTF-8 text (its bytes other than continuation bytes).
std::size_t characters(const std::string& text) {
    std::size_t n = 0;
    for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// The checks of what the options say, once they are parsed.
sys::Step check_report_options(const std::vector<std::string>& id_texts, ReportRequest& r) {
    for (const std::string& text : id_texts) {
        int64_t id = 0;
        if (!sys::parse_whole_number(text, 0, 0xFFFFFFFFLL, id)) {
            say_as("report", "--data-id " + text + ": not a whole number from 0 to 4294967295");
            return sys::ExitStatus::BadInput;
        }
        r.ids.push_back(id);
    }
    if (r.db_path.empty() || (r.out_path.empty() && r.pdf_path.empty())) {
        say_as("report", r.db_path.empty() ? "--db FILE is required"
                                           : "--output FILE or --pdf FILE (or both) is required");
        return sys::ExitStatus::BadInput;
    }
    for (const auto& [name, text] : {std::pair{"--title", &r.title}, std::pair{"--site", &r.site},
                                     std::pair{"--engineer", &r.engineer}})
        if (characters(*text) > kWordsChars) {
            say_as("report", std::string(name) + ": longer than " + std::to_string(kWordsChars) +
                                 " characters");
            return sys::ExitStatus::BadInput;
        }
    for (const auto& [name, text, t] : {std::tuple{"--since", &r.since_text, &r.since},
                                        std::tuple{"--until", &r.until_text, &r.until}}) {
        if (!text->empty() && !sys::parse_time(*text, *t)) {
            say_as("report", std::string(name) + ": not a time: \"" + *text +
                                 "\" (Unix seconds or local \"YYYY-MM-DD[ HH:MM[:SS]]\")");
            return sys::ExitStatus::BadInput;
        }
    }
    if (r.since > r.until) {
        say_as("report", "--since is after --until");
        return sys::ExitStatus::BadInput;
    }
    return std::nullopt;
}

// The command line; --help ends the command here.
sys::Step read_report_options(int argc, char** argv, ReportRequest& r) {
    CLI::App app;
    sys::cli_defaults(app);
    std::vector<std::string> id_texts;
    bool help = false;
    app.add_flag("-h,--help", help);
    for (const auto& [name, value] :
         {std::pair{"--db", &r.db_path}, std::pair{"--output", &r.out_path},
          std::pair{"--pdf", &r.pdf_path}, std::pair{"--since", &r.since_text},
          std::pair{"--until", &r.until_text}, std::pair{"--title", &r.title},
          std::pair{"--site", &r.site}, std::pair{"--engineer", &r.engineer},
          std::pair{"--notes", &r.notes_path}})
        app.add_option(name, *value);
    app.add_option("--data-id", id_texts)
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    std::string error;
    if (!sys::cli_parse(app, argc, argv, error, "devhost report --help")) {
        say_as("report", error);
        return sys::ExitStatus::BadInput;
    }
    if (help) {
        std::cout << sys::help_text(kHelp);
        return sys::ExitStatus::Done;
    }
    return check_report_options(id_texts, r);
}

// The notes as the page shows them: text (no NUL), line ends as written
// (a CR before a LF dropped).
sys::Step read_notes(ReportRequest& r) {
    if (r.notes_path.empty()) return std::nullopt;
    std::string text, error;
    if (!sys::read_file(r.notes_path, "--notes ", kNotesBytes, text, error)) {
        say_as("report", error);
        return sys::ExitStatus::BadInput;
    }
    if (text.find('\0') != std::string::npos) {
        say_as("report", "--notes " + r.notes_path + ": not text (it holds NUL bytes)");
        return sys::ExitStatus::BadInput;
    }
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) r.notes += text[i];
    while (!r.notes.empty() && (r.notes.back() == '\n' || r.notes.back() == ' '))
        r.notes.pop_back();
    return std::nullopt;
}

// The outputs, judged before anything is read: never one of the files read
// (the database's, the notes), nor one another; a FIFO or a device is opened
// now (a FIFO nobody reads is refused), a file is made beside the target at
// the end and renamed over it, so that a failed run leaves no half file.
sys::Step open_outputs(const ReportRequest& r, sys::OutFile& page_file, sys::OutFile& pdf_file) {
    std::vector<sys::NamedPath> inputs{{"--db", sys::judge_path(r.db_path), ""}};
    for (const std::string& f : store::companion_files(r.db_path))
        inputs.push_back({"--db", sys::judge_path(f), ""});
    if (!r.notes_path.empty()) inputs.push_back({"--notes", sys::judge_path(r.notes_path), ""});
    std::vector<std::tuple<const char*, const std::string*, sys::OutFile*>> wanted;
    std::vector<sys::NamedPath> outputs;
    for (const auto& [name, path, file] : {std::tuple{"--output", &r.out_path, &page_file},
                                           std::tuple{"--pdf", &r.pdf_path, &pdf_file}})
        if (!path->empty()) {
            wanted.emplace_back(name, path, file);
            outputs.push_back({name, sys::judge_path(*path), ""});
        }
    std::string error;
    if (!store::companions_sound(r.db_path, error))
        error = "database '" + r.db_path + "': " + error;
    if (!error.empty() || !sys::distinct_outputs(outputs, inputs, error)) {
        say_as("report", error);
        return sys::ExitStatus::BadInput;
    }
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        const auto& [name, path, file] = wanted[i];
        if (!file->open(outputs[i].path, sys::OutFile::Use::Whole, error)) {
            say_as("report", "cannot write " + *path + ": " + error);
            return sys::ExitStatus::Failed;
        }
    }
    return std::nullopt;
}

std::string shown_path(const std::string& path) {
    return path == "-" ? std::string("standard output") : path;
}

// The page printed by chromium and written to --pdf.
sys::ExitStatus write_pdf(const ReportRequest& r, const std::string& html_page,
                          sys::OutFile& pdf_file) {
    std::string pdf, error;
    if (!print_pdf(r.chromium, html_page, pdf, error)) {
        say_as("report", "no PDF: " + error);
        return sys::ExitStatus::Failed;
    }
    if (!pdf_file.write_whole(pdf, 60000, error)) {
        say_as("report", "cannot write " + r.pdf_path + ": " + error);
        return sys::ExitStatus::Failed;
    }
    say_as("report", "wrote " + shown_path(r.pdf_path) + " (PDF, " +
                         std::to_string((pdf.size() + 1023) / 1024) + " KiB)");
    return sys::ExitStatus::Done;
}

// The page built from the database and written, then printed.
sys::ExitStatus write_page(const ReportRequest& r, sys::OutFile& page_file,
                           sys::OutFile& pdf_file) {
    PageRequest request{r.db_path, r.ids, r.since, r.until,
                        !r.since_text.empty() || !r.until_text.empty()};
    request.title = r.title;
    request.site = r.site;
    request.engineer = r.engineer;
    request.notes = r.notes;
    const Page page = build_page(request);
    if (page.status != sys::ExitStatus::Done) {
        say_as("report", page.error);
        return page.status;
    }
    if (page.bad_times > 0)
        devhost::say("report: " + r.db_path + " holds " + std::to_string(page.bad_times) +
                     " times out of range: shown as \"" + sys::kOutOfRange +
                     "\", history records left out");
    std::string error;
    if (!r.out_path.empty()) {
        if (!page_file.write_whole(page.html, 60000, error)) {
            say_as("report", "cannot write " + r.out_path + ": " + error);
            return sys::ExitStatus::Failed;
        }
        say_as("report", "wrote " + shown_path(r.out_path) + " (" + std::to_string(page.units) +
                             (page.units == 1 ? " unit, " : " units, ") +
                             std::to_string((page.html.size() + 1023) / 1024) + " KiB)");
    }
    return r.pdf_path.empty() ? sys::ExitStatus::Done : write_pdf(r, page.html, pdf_file);
}

}  // namespace

sys::ExitStatus report_command(int argc, char** argv) {
    ReportRequest request;
    sys::OutFile page_file, pdf_file;
    if (sys::Step s = read_report_options(argc, argv, request)) return *s;
    if (sys::Step s = open_outputs(request, page_file, pdf_file)) return *s;
    if (sys::Step s = read_notes(request)) return *s;
    if (!request.pdf_path.empty()) {
        request.chromium = find_chromium();
        if (request.chromium.empty()) {
            say_as("report",
                   "--pdf needs chromium (headless) to print the page, and there is no chromium "
                   "or chromium-browser on PATH: install chromium, or write the page with "
                   "--output and print it from a browser");
            return sys::ExitStatus::Failed;
        }
    }
    return write_page(request, page_file, pdf_file);
}

}  // namespace devhost

#else  // no database support

#include "devhost/say.h"

namespace devhost {

sys::ExitStatus report_command(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(sys::help_text(kHelp).c_str(), stdout);
            return sys::ExitStatus::Done;
        }
    say_as("report", "devhost was built without database support");
    return sys::ExitStatus::BadInput;
}

}  // namespace devhost

#endif
