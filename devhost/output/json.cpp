// SPDX-License-Identifier: Apache-2.0
#include "devhost/output/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace devhost {

std::string float_text(float v) {
    if (std::isnan(v)) return std::signbit(v) ? "-nan" : "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[32];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

namespace {

// Bytes that are written as they are: printable ASCII but the quote and the
// backslash. Everything else takes the careful path below.
constexpr bool plain(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    out.push_back('"');
    for (std::size_t i = 0; i < n;) {
        // The fast path: a run of plain bytes goes in one append.
        std::size_t j = i;
        while (j < n && plain(s[j])) ++j;
        if (j > i) {
            out.append(text.data() + i, j - i);
            i = j;
            if (i == n) break;
        }
        const unsigned char c = s[i];
        uint32_t code = c;
        std::size_t len = 1;
        if (c >= 0x80) {
            std::size_t taken = 1;
            len = utf8_sequence(s, i, n, taken, code);
            if (len == 0) {
                out += "\xEF\xBF\xBD";  // U+FFFD for what is not UTF-8
                i += taken;
                continue;
            }
        }
        switch (code) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // Control characters (C0, DEL, C1) as escapes: JSON needs the
                // first, a terminal showing the stream is safer without all.
                if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) {
                    static const char digits[] = "0123456789abcdef";
                    const char esc[6] = {'\\', 'u', '0', '0', digits[code >> 4 & 0xF],
                                         digits[code & 0xF]};
                    out.append(esc, sizeof esc);
                } else {
                    out.append(text.data() + i, len);
                }
        }
        i += len;
    }
    out.push_back('"');
}

std::string quoted(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_quoted(out, text);
    return out;
}

void JsonLine::open(char opener, char closer) {
    out_.push_back(opener);
    open_.push_back({closer, true});
}

JsonLine& JsonLine::close() {
    if (open_.empty()) return *this;
    out_.push_back(open_.back().closer);
    open_.pop_back();
    after_key_ = false;
    return *this;
}

void JsonLine::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!open_.empty()) {
        if (!open_.back().first) out_.push_back(',');
        open_.back().first = false;
    }
}

JsonLine& JsonLine::key(std::string_view k) {
    before_value();
    append_quoted(out_, k);
    out_.push_back(':');
    after_key_ = true;
    return *this;
}

JsonLine& JsonLine::value(std::string_view s) {
    before_value();
    append_quoted(out_, s);
    return *this;
}

JsonLine& JsonLine::value(float v) {
    if (!std::isfinite(v)) return null();
    before_value();
    out_ += float_text(v);
    return *this;
}

JsonLine& JsonLine::value(double v) {
    if (!std::isfinite(v)) return null();
    before_value();
    char buf[32];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
    return *this;
}

JsonLine& JsonLine::integer(int64_t v) {
    before_value();
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
    return *this;
}

JsonLine& JsonLine::value(bool v) {
    before_value();
    out_ += v ? "true" : "false";
    return *this;
}

JsonLine& JsonLine::null() {
    before_value();
    out_ += "null";
    return *this;
}

JsonLine& JsonLine::begin_object() {
    before_value();
    open('{', '}');
    return *this;
}

JsonLine& JsonLine::begin_array() {
    before_value();
    open('[', ']');
    return *this;
}

std::string JsonLine::str() {
    while (!open_.empty()) close();
    return out_;
}

void JsonLine::append_to(std::string& out) {
    while (!open_.empty()) close();
    out += out_;
}

}  // namespace devhost
