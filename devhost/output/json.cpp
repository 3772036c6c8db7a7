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

std::string quoted(const std::string& text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::string out = "\"";
    out.reserve(n + 2);
    for (std::size_t i = 0; i < n;) {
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
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(code));
                    out += buf;
                } else {
                    out.append(text, i, len);
                }
        }
        i += len;
    }
    out.push_back('"');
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

JsonLine& JsonLine::key(const std::string& k) {
    before_value();
    out_ += quoted(k);
    out_.push_back(':');
    after_key_ = true;
    return *this;
}

JsonLine& JsonLine::value(const std::string& s) {
    before_value();
    out_ += quoted(s);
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
    out_ += std::to_string(v);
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

}  // namespace devhost
