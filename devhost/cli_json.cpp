/*
 * Builds one JSON text by appending to a string, with a stack of open containers that decides
 * where commas go. Each key, value or nested container passes through before_value() first, and
 * key() leaves a flag so that the value after it gets no comma. Calls must come in document order,
 * a key before its value inside an object. str() closes whatever is still open and returns the
 * text.
 */
#include "devhost/cli_json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace cli {

std::string float_text(float v) {
    if (std::isnan(v)) return std::signbit(v) ? "-nan" : "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[32];
    for (int precision = 1; precision <= 9; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*g", precision, double(v));
        if (std::strtof(buf, nullptr) == v) break;
    }
    return buf;
}

std::string hex(const unsigned char* data, std::size_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * count);
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0F]);
    }
    return out;
}

std::string quoted(const std::string& s) {
    std::string out = "\"";
    // The unsigned type matters: as signed chars, UTF-8 bytes from 0x80 up would be negative and
    // fall into the control-character branch.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out.push_back(char(c));  // UTF-8 passes through
                }
        }
    }
    out.push_back('"');
    return out;
}

void JsonLine::open(char opener, char closer) {
    out_.push_back(opener);
    open_.push_back({closer, true});
}

JsonLine& JsonLine::close() {
    // A surplus close() is ignored, so it cannot pop an empty stack.
    if (open_.empty()) return *this;
    out_.push_back(open_.back().closer);
    open_.pop_back();
    after_key_ = false;
    return *this;
}

// For {"a":1,"b":2}, key a finds first set, clears it and writes no comma. The value 1 only clears
// after_key_. Key b then finds first cleared and writes the comma.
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
    // JSON has no NaN or infinity. null() calls before_value() itself, so this return must come
    // before the call below.
    if (!std::isfinite(v)) return null();
    before_value();
    out_ += float_text(v);
    return *this;
}

JsonLine& JsonLine::value(double v) {
    if (!std::isfinite(v)) return null();
    before_value();
    char buf[32];
    // Seventeen digits reproduce any finite double, so this is the fallback when no shorter form
    // does.
    std::snprintf(buf, sizeof buf, "%.17g", v);
    // Prefer the short form when it reads back exactly.
    for (int precision = 1; precision < 17; ++precision) {
        char shorter[32];
        std::snprintf(shorter, sizeof shorter, "%.*g", precision, v);
        if (std::strtod(shorter, nullptr) == v) {
            out_ += shorter;
            return *this;
        }
    }
    out_ += buf;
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

// Closes innermost containers first, so callers may leave the outer object open until the line is
// emitted.
std::string JsonLine::str() {
    while (!open_.empty()) close();
    return out_;
}

}  // namespace cli
