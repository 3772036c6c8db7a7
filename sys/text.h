// SPDX-License-Identifier: Apache-2.0
// Messages that quote what a user or a file gave (an option's value, a
// member name, a path) and must stay one line on any terminal, and command
// lines printed for a user to run.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

namespace sys {

// `text` with each control character (newline and escape included, DEL too)
// shown as \xNN; every other byte as it is.
inline std::string one_line(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", b);
            out += buf;
        } else {
            out += c;
        }
    }
    return out;
}

// `s` as one word of a shell command line: as it is, or in single quotes.
inline std::string shell_word(const std::string& s) {
    const bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) ||
               (c != '\0' && std::strchr("_./:=+-@%,", c) != nullptr);
    });
    if (plain) return s;
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

}  // namespace sys
