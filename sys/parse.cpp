// SPDX-License-Identifier: Apache-2.0
#include "sys/parse.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "sys/time_text.h"

namespace sys {

namespace {

// Reads exactly `n` digits at `at` (moved past them) into `out`.
bool digits(const std::string& s, std::size_t& at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = s[at + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    at += n;
    out = v;
    return true;
}

bool leap(long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(long y, int m) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
long days_from_civil(long y, int m, int d) {
    y -= m <= 2;
    const long era = (y >= 0 ? y : y - 399) / 400;
    const long yoe = y - era * 400;
    const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

bool unix_seconds(const std::string& text, double& t) {
    if (text.find_first_not_of("0123456789.") != std::string::npos &&
        !(text[0] == '-' && text.size() > 1 &&
          text.find_first_not_of("0123456789.", 1) == std::string::npos))
        return false;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (errno != 0 || end != text.c_str() + text.size() || !printable_time(v)) return false;
    t = v;
    return true;
}

// The parts of "YYYY-MM-DD[(T| )HH:MM[:SS[.fff]]][Z|(+|-)HH[:MM]]".
struct Written {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    double fraction = 0;
    bool zone = false;  // Z or an offset was given
    long offset = 0;    // seconds east of UTC
};

bool read_written(const std::string& s, Written& w) {
    std::size_t at = 0;
    if (!digits(s, at, 4, w.year) || at >= s.size() || s[at++] != '-' ||
        !digits(s, at, 2, w.month) || at >= s.size() || s[at++] != '-' || !digits(s, at, 2, w.day))
        return false;
    if (w.month < 1 || w.month > 12 || w.day < 1 || w.day > days_in_month(w.year, w.month))
        return false;
    if (at == s.size()) return true;  // a date alone: its local midnight
    if (s[at] != 'T' && s[at] != ' ') return false;
    ++at;
    if (!digits(s, at, 2, w.hour) || at >= s.size() || s[at++] != ':' ||
        !digits(s, at, 2, w.minute))
        return false;
    if (at < s.size() && s[at] == ':') {
        ++at;
        if (!digits(s, at, 2, w.second)) return false;
        if (at < s.size() && s[at] == '.') {
            const std::size_t from = ++at;
            while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
            if (at == from || at - from > 9) return false;
            w.fraction = std::strtod(s.substr(from - 1, at - from + 1).c_str(), nullptr);
        }
    }
    if (w.hour > 23 || w.minute > 59 || w.second > 59) return false;
    if (at == s.size()) return true;
    w.zone = true;
    if (s[at] == 'Z' || s[at] == 'z') return at + 1 == s.size();
    if (s[at] != '+' && s[at] != '-') return false;
    const long sign = s[at++] == '-' ? -1 : 1;
    int oh = 0, om = 0;
    if (!digits(s, at, 2, oh)) return false;
    if (at < s.size()) {
        if (s[at] == ':') ++at;
        if (!digits(s, at, 2, om)) return false;
    }
    if (at != s.size() || oh > 23 || om > 59) return false;
    w.offset = sign * (oh * 3600L + om * 60L);
    return true;
}

// A written time without a zone as local time; mktime must not have to
// move a field to make it real (a time skipped by a daylight-saving change).
bool local_seconds(const Written& w, double& t) {
    std::tm tm{};
    tm.tm_year = w.year - 1900;
    tm.tm_mon = w.month - 1;
    tm.tm_mday = w.day;
    tm.tm_hour = w.hour;
    tm.tm_min = w.minute;
    tm.tm_sec = w.second;
    tm.tm_isdst = -1;
    const std::time_t s = std::mktime(&tm);
    if (s == std::time_t(-1) && !(tm.tm_year == 69 && tm.tm_mday == 31)) return false;
    if (tm.tm_year + 1900 != w.year || tm.tm_mon + 1 != w.month || tm.tm_mday != w.day ||
        tm.tm_min != w.minute || tm.tm_sec != w.second)
        return false;
    t = static_cast<double>(s) + w.fraction;
    return true;
}

}  // namespace

bool parse_time(const std::string& text, double& t) {
    if (text.empty()) return false;
    if (unix_seconds(text, t)) return true;
    Written w;
    if (text.size() < 10 || !read_written(text, w) || w.year < 1) return false;
    double v = 0;
    if (w.zone) {
        v = double(days_from_civil(w.year, w.month, w.day)) * 86400.0 + w.hour * 3600.0 +
            w.minute * 60.0 + w.second + w.fraction - double(w.offset);
    } else if (!local_seconds(w, v)) {
        return false;
    }
    // Years 0001 to 9999 as written: the hours at either end that local time
    // or an offset carries past what devhost shows are taken as its first or
    // last time shown.
    t = std::min(std::max(v, kEarliestTime), kLatestTime);
    return true;
}

}  // namespace sys
