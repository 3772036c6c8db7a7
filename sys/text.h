// SPDX-License-Identifier: Apache-2.0
// Messages that quote what a user or a file gave (an option's value, a
// member name, a path) and must stay one line on any terminal.
#pragma once

#include <cstdio>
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

}  // namespace sys
