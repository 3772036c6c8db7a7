// SPDX-License-Identifier: Apache-2.0
#include "sys/help.h"

#include <algorithm>
#include <cstddef>

namespace sys {

namespace {

constexpr std::size_t kWidth = 79;
constexpr std::size_t kTermsUpTo = 24;  // the text column, at most

// `text` wrapped into lines of at most `width - indent` characters after
// `indent` blanks; "\n" breaks a line, "\n\n" leaves a blank one, and a line
// that starts with two blanks is not wrapped. The first line's indent is left
// to the caller.
std::string wrap(const std::string& text, std::size_t indent) {
    std::string out;
    std::size_t column = indent;
    bool line_empty = true;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '\n') {
            out += '\n';
            ++i;
            if (i < text.size() && text[i] != '\n') out.append(indent, ' ');
            column = indent;
            line_empty = true;
            // A line that starts with two blanks (an example) is kept as it is.
            if (text.compare(i, 2, "  ") == 0) {
                const std::size_t end = std::min(text.find('\n', i), text.size());
                out.append(text, i, end - i);
                i = end;
            }
            continue;
        }
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        const std::size_t end = std::min(text.find_first_of(" \n", i), text.size());
        const std::size_t length = end - i;
        if (!line_empty && column + 1 + length > kWidth) {
            out += '\n';
            out.append(indent, ' ');
            column = indent;
            line_empty = true;
        }
        if (!line_empty) {
            out += ' ';
            ++column;
        }
        out.append(text, i, length);
        column += length;
        line_empty = false;
        i = end;
    }
    return out;
}

void table(std::string& out, const std::vector<HelpItem>& items) {
    std::size_t terms = 0;
    for (const HelpItem& item : items)
        if (item.term.size() + 4 <= kTermsUpTo) terms = std::max(terms, item.term.size());
    const std::size_t column = terms + 4;
    for (const HelpItem& item : items) {
        out += "  " + item.term;
        if (item.term.size() + 4 > column) {
            out += '\n';
            out.append(column, ' ');
        } else {
            out.append(column - 2 - item.term.size(), ' ');
        }
        out += wrap(item.text, column) + '\n';
    }
}

}  // namespace

std::string help_text(const Help& help) {
    std::string out;
    for (std::size_t i = 0; i < help.usage.size(); ++i)
        out += (i == 0 ? "Usage: " : "  or:  ") + help.usage[i] + '\n';
    if (!help.description.empty()) out += '\n' + wrap(help.description, 0) + '\n';
    for (const HelpSection& s : help.sections) {
        out += '\n' + s.title + ":\n";
        table(out, s.items);
        if (!s.text.empty()) out += "  " + wrap(s.text, 2) + '\n';
    }
    if (!help.exit_statuses.empty()) {
        out += "\nExit status:\n";
        table(out, help.exit_statuses);
    }
    if (!help.see_also.empty()) out += "\nSee also:\n  " + wrap(help.see_also, 2) + '\n';
    return out;
}

}  // namespace sys
