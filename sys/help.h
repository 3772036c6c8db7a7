// SPDX-License-Identifier: Apache-2.0
// The --help of every command, in one layout: usage lines, a description,
// tables of options, the exit statuses, and where to read on. The man pages
// are made from it at build time (help2man), so the layout is the one that
// tool reads: "Usage:" lines, option lines that start with "  -", sections
// headed "Title:".
#pragma once

#include <string>
#include <vector>

namespace sys {

// A row of a table: the term ("--port DEVICE", "0", "\"port\"") and what it
// means, wrapped beside it. A "\n" in the text starts a new line there; a
// line that starts with two blanks (an example) is kept as it is.
struct HelpItem {
    std::string term;
    std::string text;
};

// A titled table with an optional paragraph after it (or a paragraph alone).
struct HelpSection {
    std::string title;
    std::vector<HelpItem> items;
    std::string text = "";
};

struct Help {
    std::vector<std::string> usage;  // "devhost export --db FILE [OPTION]...", one line each
    std::string description;         // paragraphs, separated by "\n\n"
    std::vector<HelpSection> sections;
    std::vector<HelpItem> exit_statuses;  // {"0", "success"}, ...
    std::string see_also;                 // "devhost(1), devhost-report(1)"
};

// The help as printed: 79 columns at most where the words allow it.
std::string help_text(const Help& help);

}  // namespace sys
