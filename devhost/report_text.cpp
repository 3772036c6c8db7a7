/*
 * Turns text and Unix times into strings for the report, and parses times given as text. Escaping
 * walks the input one code point at a time and copies, escapes or replaces each. The local time
 * helpers share one conversion to broken-down time, so they agree on the zone and on how fractions
 * are dropped.
 */
#include "devhost/report_text.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "devhost/utf8.h"

namespace report {

namespace {

const char kReplacement[] = "\xEF\xBF\xBD";

// Code points that HTML treats as parse errors in text.
bool unwanted(uint32_t cp) {
    if (cp == '\t' || cp == '\n') return false;
    // Carriage return falls in this range too, since only tab and newline were let through above.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
    if (cp >= 0xFDD0 && cp <= 0xFDEF) return true;
    // Matches the last two code points of every plane: 0x1FFFE and 0x1FFFF both give 0xFFFE under
    // the mask.
    return (cp & 0xFFFE) == 0xFFFE;
}

std::tm local_tm(double t) {
    // Rounding down rather than toward zero keeps times before 1970 in their own second: -0.5
    // becomes -1, not 0.
    const std::time_t s = static_cast<std::time_t>(std::floor(t));
    std::tm tm{};
    localtime_r(&s, &tm);
    return tm;
}

std::string format(double t, const char* fmt) {
    const std::tm tm = local_tm(t);
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
    return std::string(buf, n);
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
        // A length of 0 marks a broken sequence, and taken then says how many bytes to skip; the
        // loop moves on only because that is at least 1.
        const std::size_t len = cp < 0x80 ? 1 : cli::utf8_sequence(s, i, text.size(), taken, cp);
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

std::string local_time(double t) { return format(t, "%Y-%m-%d %H:%M:%S"); }
std::string local_date(double t) { return format(t, "%Y-%m-%d"); }
std::string local_clock(double t, bool seconds) {
    return format(t, seconds ? "%H:%M:%S" : "%H:%M");
}
std::string local_month_day(double t) { return format(t, "%m-%d"); }

long utc_offset_seconds(double t) { return local_tm(t).tm_gmtoff; }

std::string utc_offset(double t) {
    const long off = utc_offset_seconds(t);
    // The sign is split off first so that both divisions work on a positive number: -12600 gives 3
    // and 30, printed as UTC-03:30.
    const long a = off < 0 ? -off : off;
    char buf[32];
    std::snprintf(buf, sizeof buf, "UTC%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
    return buf;
}

std::string duration(double seconds) {
    // The negated test also turns NaN into 0, which a plain "less than 0" would let through to
    // llround.
    if (!(seconds >= 0)) seconds = 0;
    // Rounding comes before the choice of units, so 59.6 prints as "1 min 0 s" and never as "60
    // s".
    const long long s = static_cast<long long>(std::llround(seconds));
    char buf[64];
    if (s < 60)
        std::snprintf(buf, sizeof buf, "%lld s", s);
    else if (s < 3600)
        std::snprintf(buf, sizeof buf, "%lld min %lld s", s / 60, s % 60);
    else if (s < 86400)
        std::snprintf(buf, sizeof buf, "%lld h %lld min", s / 3600, s / 60 % 60);
    else
        std::snprintf(buf, sizeof buf, "%lld d %lld h", s / 86400, s / 3600 % 24);
    return buf;
}

bool parse_time(const std::string& text, double& t) {
    if (text.empty()) return false;
    // Unix seconds.
    if (text.find_first_not_of("0123456789.") == std::string::npos ||
        (text[0] == '-' && text.size() > 1 &&
         text.find_first_not_of("0123456789.", 1) == std::string::npos)) {
        char* end = nullptr;
        // strtod sets errno on a range error but does not clear it on success, so an old value
        // would look like a failure.
        errno = 0;
        const double v = std::strtod(text.c_str(), &end);
        // The end check refuses "1.2.3", where strtod stops at the second point, and a lone ".",
        // where it reads nothing.
        if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(v)) return false;
        t = v;
        return true;
    }
    // Local time; mktime must not have to move a field to make it real.
    std::tm tm{};
    char sep = 0;
    char tail = 0;
    // Any character after the seconds fills tail and makes the count 8, which no form accepts. The
    // length tests demand full padding: "2024-5-1" gives 3 fields but only 8 characters.
    int fields = std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%c", &tm.tm_year, &tm.tm_mon,
                             &tm.tm_mday, &sep, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &tail);
    const bool date_only = fields == 3 && text.size() == 10;
    const bool minutes = fields == 6 && text.size() == 16;
    const bool seconds = fields == 7 && text.size() == 19;
    if (!date_only && !minutes && !seconds) return false;
    if (!date_only && sep != ' ' && sep != 'T') return false;
    // mktime rewrites tm in place, turning February 30 into a day in March, so the fields as typed
    // are kept to compare with.
    const std::tm want = tm;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // A negative value leaves it to the zone's rules whether daylight saving time applies.
    tm.tm_isdst = -1;
    const std::time_t s = std::mktime(&tm);
    if (s == std::time_t(-1) && !(tm.tm_year == 69 && tm.tm_mday == 31)) return false;
    if (tm.tm_year + 1900 != want.tm_year || tm.tm_mon + 1 != want.tm_mon ||
        tm.tm_mday != want.tm_mday || tm.tm_min != want.tm_min || tm.tm_sec != want.tm_sec ||
        want.tm_hour > 23)
        return false;
    t = static_cast<double>(s);
    return true;
}

}  // namespace report
