// SPDX-License-Identifier: Apache-2.0
#include "sys/time_text.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace sys {

namespace {

// The text of a local time's fields, or kOutOfRange. Printable times have
// four-digit years, so every text fits the buffer.
template <typename... Field>
std::string local_text(double t, const char* fmt, Field std::tm::*... fields) {
    std::tm tm{};
    if (!local_tm(t, tm)) return kOutOfRange;
    tm.tm_year += 1900;
    tm.tm_mon += 1;
    char buf[48];
    const int n = std::snprintf(buf, sizeof buf, fmt, (tm.*fields)...);
    return n > 0 && std::size_t(n) < sizeof buf ? std::string(buf, std::size_t(n)) : kOutOfRange;
}

}  // namespace

bool local_tm(double t, std::tm& tm) {
    if (!printable_time(t)) return false;
    const double s = std::floor(t);
    if (s < double(std::numeric_limits<std::time_t>::min()) ||
        s > double(std::numeric_limits<std::time_t>::max()))
        return false;
    const std::time_t whole = static_cast<std::time_t>(s);
    tm = std::tm{};
    return localtime_r(&whole, &tm) != nullptr;
}

bool printable_time(double t) { return t >= kEarliestTime && t <= kLatestTime; }

double millisecond_time(double t) { return std::round(t * 1000) / 1000; }

std::size_t unix_time_text(double t, char (&out)[kUnixTimeTextSize]) {
    if (!printable_time(t)) return 0;
    // At most "-62135510400.000": 16 characters.
    const int n = std::snprintf(out, sizeof out, "%.3f", millisecond_time(t));
    return n > 0 && std::size_t(n) < sizeof out ? std::size_t(n) : 0;
}

std::string local_time(double t) {
    return local_text(t, "%04d-%02d-%02d %02d:%02d:%02d", &std::tm::tm_year, &std::tm::tm_mon,
                      &std::tm::tm_mday, &std::tm::tm_hour, &std::tm::tm_min, &std::tm::tm_sec);
}
std::string local_date(double t) {
    return local_text(t, "%04d-%02d-%02d", &std::tm::tm_year, &std::tm::tm_mon, &std::tm::tm_mday);
}
std::string local_clock(double t, bool seconds) {
    return seconds ? local_text(t, "%02d:%02d:%02d", &std::tm::tm_hour, &std::tm::tm_min,
                                &std::tm::tm_sec)
                   : local_text(t, "%02d:%02d", &std::tm::tm_hour, &std::tm::tm_min);
}
std::string local_month_day(double t) {
    return local_text(t, "%02d-%02d", &std::tm::tm_mon, &std::tm::tm_mday);
}

std::string iso_time(double t) {
    if (!printable_time(t)) return kOutOfRange;
    // Rounded to the millisecond first, so that .9996 is the next second.
    const double ms = std::round(t * 1000);
    const double whole = std::floor(ms / 1000);
    std::tm tm{};
    if (!local_tm(whole, tm)) return kOutOfRange;
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    const int frac = int(ms - whole * 1000);
    if (frac > 0) n += std::snprintf(buf + n, sizeof buf - std::size_t(n), ".%03d", frac);
    const long off = tm.tm_gmtoff;
    const long a = off < 0 ? -off : off;
    if (off == 0)
        std::snprintf(buf + n, sizeof buf - std::size_t(n), "Z");
    else
        std::snprintf(buf + n, sizeof buf - std::size_t(n), "%c%02ld:%02ld", off < 0 ? '-' : '+',
                      a / 3600, a / 60 % 60);
    return buf;
}

long utc_offset_seconds(double t) {
    std::tm tm{};
    return local_tm(t, tm) ? tm.tm_gmtoff : 0;
}

std::string utc_offset(double t) {
    const long off = utc_offset_seconds(t);
    const long a = off < 0 ? -off : off;
    char buf[32];
    std::snprintf(buf, sizeof buf, "UTC%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
    return buf;
}

std::string duration(double seconds) {
    if (std::isnan(seconds) || seconds > kLatestTime - kEarliestTime) return kOutOfRange;
    if (seconds < 0) seconds = 0;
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

}  // namespace sys
