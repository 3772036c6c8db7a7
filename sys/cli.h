// SPDX-License-Identifier: Apache-2.0
// Command lines as devhost and powersim read them, with CLI11: CLI11 reads
// the words, the command judges the values and keeps its own --help text.
// Every usage error comes out as one line that names the option. Header-only:
// a target that includes it links mirvak_cli11.
#pragma once

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "sys/near_miss.h"
#include "sys/parse.h"
#include "sys/text.h"

namespace sys {

// No built-in --help (the command has its own), the last of a repeated
// option counts, a flag takes no value ("--trace=0" is an error), and words
// that are no option are left for cli_parse to report.
inline void cli_defaults(CLI::App& app) {
    app.set_help_flag();
    app.allow_extras();
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.option_defaults()->disable_flag_override();
}

// The long option of `app` that `word` ("--baudrate=19200") most likely
// misspells, or "".
inline std::string near_option(const CLI::App& app, const std::string& word) {
    const std::size_t start = word.find_first_not_of('-');
    if (start == std::string::npos) return "";
    const std::string name = word.substr(start, word.find('=') - start);
    std::vector<std::string> known;
    for (const CLI::Option* option : app.get_options())
        for (const std::string& long_name : option->get_lnames()) known.push_back(long_name);
    const std::string near = near_miss(name, known);
    return near.empty() ? "" : "--" + near;
}

// Parses argv with `app`; `help` is how to ask for the command's help. On a
// usage error returns false with `error` one line naming the option and the
// problem ("--rounds: needs a value", also for an empty value, "--trace:
// takes no value", "unknown option --bogus (see --help)", "unknown option
// --baudrate (did you mean --baud?)", "unexpected word x: every value follows
// its option (see --help)"), control characters from argv shown as
// \xNN.
inline bool cli_parse(CLI::App& app, int argc, char** argv, std::string& error,
                      const std::string& help = "--help") {
    // An empty value is no value, in either spelling: "--db ''" would
    // otherwise quietly mean no database, and CLI11 reads "--db=" as "--db"
    // taking the next word. A flag takes no value at all ("--trace=true").
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--") break;
        if (word.size() < 3 || word.rfind("--", 0) != 0) continue;
        const std::size_t equals = word.find('=');
        const CLI::Option* option = app.get_option_no_throw(word.substr(0, equals));
        if (option == nullptr) continue;
        const bool flag = option->get_expected_max() == 0;
        if (flag && equals != std::string::npos) {
            error = option->get_name() + ": takes no value";
            return false;
        }
        const bool empty = equals != std::string::npos ? equals + 1 == word.size()
                                                       : i + 1 < argc && argv[i + 1][0] == '\0';
        if (!flag && empty) {
            error = option->get_name() + ": needs a value";
            return false;
        }
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11's messages start with the option's name ("--rounds: 1
        // required TEXT missing", "trace was given a disallowed flag
        // override"); the name finds the option, the kind of error says why.
        const std::string what = e.what();
        std::string name = what.substr(0, what.find_first_of(": "));
        if (name.rfind('-', 0) != 0) name = "--" + name;
        const CLI::Option* option = app.get_option_no_throw(name);
        const bool missing = what.find(" required ") != std::string::npos &&
                             what.find(" missing") != std::string::npos;
        const bool override = what.find("disallowed flag override") != std::string::npos;
        if (option != nullptr && (missing || override))
            error = option->get_name() + (missing ? ": needs a value" : ": takes no value");
        else
            error = one_line(what);
        return false;
    }
    if (!app.remaining().empty()) {
        // A word that is no option is a value without its option
        // ("powersim --check FILE" for "--scenario FILE --check").
        const std::string word = app.remaining().front();
        const bool option = word.rfind('-', 0) == 0;
        error = (option ? "unknown option " : "unexpected word ") +
                (word.empty() ? "''" : one_line(word));
        const std::string near = option ? near_option(app, word) : "";
        error += near.empty()
                     ? (option ? " (see " : ": every value follows its option (see ") + help + ")"
                     : " (did you mean " + near + "?)";
        return false;
    }
    return true;
}

}  // namespace sys
