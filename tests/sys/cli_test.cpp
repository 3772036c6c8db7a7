// SPDX-License-Identifier: Apache-2.0
// The command-line helper both commands parse with: CLI11's errors as one
// line naming the option, empty values refused, and whole numbers up to the 32-bit target's
// widest value.
#include "sys/cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Parses `words` with a value option, a flag and an optional-value option,
// as devhost and powersim declare theirs; returns the error, or "" when the
// words are good.
std::string parse(std::vector<std::string> words) {
    words.insert(words.begin(), "cmd");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    CLI::App app;
    sys::cli_defaults(app);
    std::string value, maybe;
    bool flag = false;
    app.add_option("--value", value);
    app.add_flag("-f,--flag", flag);
    app.add_option("--maybe", maybe)->expected(0, 1);
    std::string error;
    return sys::cli_parse(app, int(argv.size()), argv.data(), error) ? "" : error;
}

TEST(Cli, UsageErrorsNameTheOption) {
    const struct {
        std::vector<std::string> words;
        const char* error;
    } cases[] = {
        {{"--value", "a", "--flag", "--maybe"}, ""},
        {{"--value=a", "-f", "--maybe", "b", "--value", "last"}, ""},
        {{"--value"}, "--value: needs a value"},
        {{"--flag", "--value="}, "--value: needs a value"},
        {{"--flag=0"}, "--flag: takes no value"},
        {{"--bogus"}, "unknown option --bogus (see --help)"},
        {{"-x"}, "unknown option -x (see --help)"},
        {{"--flag", "word"}, "unexpected word word: every value follows its option (see --help)"},
        // The command's own --help text serves, not CLI11's.
        {{"--help"}, "unknown option --help (see --help)"},
        // An empty value is none: in either spelling, and for an optional
        // value too ("--value=" is not left to take the next word).
        {{"--value", ""}, "--value: needs a value"},
        {{"--value=", "--flag"}, "--value: needs a value"},
        {{"--maybe", ""}, "--maybe: needs a value"},
        {{"--maybe=", "--flag"}, "--maybe: needs a value"},
        {{"--flag="}, "--flag: takes no value"},
        {{"--flag=true"}, "--flag: takes no value"},
        {{"--flag", ""}, "unexpected word '': every value follows its option (see --help)"},
        // What the words carry cannot break the message's line.
        {{"--flag", "a\nb\x1b"},
         "unexpected word a\\x0Ab\\x1B: every value follows its option (see --help)"},
        // A near miss of an option names it: a typo, a longer or a shorter
        // spelling, a value given with "=", a single dash; a bare word never.
        {{"--vaule", "a"}, "unknown option --vaule (did you mean --value?)"},
        {{"--flagged"}, "unknown option --flagged (did you mean --flag?)"},
        {{"--may"}, "unknown option --may (did you mean --maybe?)"},
        {{"--valeu=3"}, "unknown option --valeu=3 (did you mean --value?)"},
        {{"-value", "a"}, "unknown option -value (did you mean --value?)"},
        {{"--flag", "value"}, "unexpected word value: every value follows its option (see --help)"},
        {{"--va"}, "unknown option --va (see --help)"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.words), c.error) << c.words[0];
}

TEST(Cli, WholeNumbersCoverTheirRangeOnEveryTarget) {
    // The widest range devhost asks for, a data id, is past a 32-bit long.
    const struct {
        const char* text;
        bool ok;
        long long value;
    } cases[] = {
        {"0", true, 0},
        {"4294967295", true, 4294967295LL},
        {"4294967296", false, 0},
        {"-1", false, 0},
        {"99999999999999999999999", false, 0},
        {"", false, 0},
        {"12x", false, 0},
        {"0x10", false, 0},
    };
    for (const auto& c : cases) {
        unsigned long long got = 7;
        EXPECT_EQ(sys::parse_whole_number(c.text, 0, 0xFFFFFFFFLL, got), c.ok) << c.text;
        EXPECT_EQ(got, c.ok ? static_cast<unsigned long long>(c.value) : 7u) << c.text;
    }
    long address = -1;
    EXPECT_TRUE(sys::parse_whole_number("255", 0, 255, address));
    EXPECT_EQ(address, 255);
    EXPECT_FALSE(sys::parse_whole_number("256", 0, 255, address));
}

}  // namespace
