// SPDX-License-Identifier: Apache-2.0
#include "devhost/report/text.h"

#include <cstdint>

#include "devhost/output/utf8.h"

namespace report {

namespace {

// U+FFFD spelled out as its three UTF-8 bytes.
const char kReplacement[] = "\xEF\xBF\xBD";

// Code points that HTML treats as parse errors in text.
bool unwanted(uint32_t cp) {
    if (cp == '\t' || cp == '\n') return false;
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
    if (cp >= 0xFDD0 && cp <= 0xFDEF) return true;
    // Clearing bit 0 matches the last two code points of each plane at once: 0xFFFE and 0xFFFF,
    // but also 0x1FFFF, because 0x1FFFF & 0xFFFE is 0xFFFE.
    return (cp & 0xFFFE) == 0xFFFE;
}

}  // namespace

std::string html(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0;
    while (i < text.size()) {
        uint32_t cp = s[i];
        std::size_t taken = 1;
        // ASCII skips the decoder. For other bytes a length of 0 marks a broken sequence, and
        // taken then gives the bytes to step over.
        const std::size_t len = cp < 0x80 ? 1 : devhost::utf8_sequence(s, i, text.size(), taken, cp);
        if (len == 0 || unwanted(cp)) {
            out += kReplacement;  // one for the maximal part of a broken sequence
            i += len == 0 ? taken : len;
            continue;
        }
        switch (cp) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                // Copies the original bytes of the character, so nothing is encoded again from cp.
                out.append(text, i, len);
        }
        i += len;
    }
    return out;
}

}  // namespace report
