// SPDX-License-Identifier: Apache-2.0
#include "devhost/report/text.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "devhost/output/utf8.h"
#include "sys/number_text.h"

namespace report {

namespace {

const char kReplacement[] = "\xEF\xBF\xBD";
// Between a number and its unit, which a line never parts.
const char kNoBreakSpace[] = "\xC2\xA0";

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
        const std::size_t len =
            cp < 0x80 ? 1 : devhost::utf8_sequence(s, i, text.size(), taken, cp);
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
                out.append(text, i, len);
        }
        i += len;
    }
    return out;
}

std::string shortest(float v) { return sys::shortest(v); }

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }
bool word_char(char c) {
    return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '.';
}

// The length of the decimal number at text[i] ([-]digits[.digits][e[+-]digits]),
// or 0.
std::size_t number_at(const std::string& text, std::size_t i) {
    std::size_t j = i;
    if (j < text.size() && text[j] == '-') ++j;
    const std::size_t digits_from = j;
    while (j < text.size() && digit(text[j])) ++j;
    if (j == digits_from) return 0;
    if (j + 1 < text.size() && text[j] == '.' && digit(text[j + 1])) {
        ++j;
        while (j < text.size() && digit(text[j])) ++j;
    }
    if (j < text.size() && (text[j] == 'e' || text[j] == 'E')) {
        std::size_t k = j + 1;
        if (k < text.size() && (text[k] == '+' || text[k] == '-')) ++k;
        if (k < text.size() && digit(text[k])) {
            while (k < text.size() && digit(text[k])) ++k;
            j = k;
        }
    }
    // A number that runs on into a word ("12ab") is not one.
    if (j < text.size() && word_char(text[j]) && text[j] != '.') return 0;
    return j - i;
}

}  // namespace

std::string shortest_numbers(const std::string& text, const std::string& unit) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const bool starts = i == 0 || !word_char(text[i - 1]);
        const std::size_t n = starts ? number_at(text, i) : 0;
        if (n == 0) {
            out += text[i++];
            continue;
        }
        // Whole numbers (counts, ids) stay as written; a decimal is read as
        // the single it was printed from.
        const char* from = text.data() + i;
        float v = 0;
        const bool decimal = std::string(from, n).find_first_of(".eE") != std::string::npos;
        const auto r = std::from_chars(from, from + n, v);
        if (decimal && r.ec == std::errc() && r.ptr == from + n && std::isfinite(v))
            out += shortest(v);
        else
            out.append(from, n);
        if (!unit.empty()) out += kNoBreakSpace + unit;
        i += n;
    }
    return out;
}

}  // namespace report
