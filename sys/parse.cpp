// SPDX-License-Identifier: Apache-2.0
#include "sys/parse.h"

#include <cstdio>
#include <ctime>

#include "sys/time_text.h"

namespace sys {

// Takes text made of digits and dots, with an optional minus sign, as Unix seconds and anything
// else as a local date, so "20240501" is a count of seconds and not a day.
bool parse_time(const std::string& text, double& t) {
    if (text.empty()) return false;
    // Unix seconds.
    if (text.find_first_not_of("0123456789.") == std::string::npos ||
        (text[0] == '-' && text.size() > 1 &&
         text.find_first_not_of("0123456789.", 1) == std::string::npos)) {
        char* end = nullptr;
        errno = 0;
        const double v = std::strtod(text.c_str(), &end);
        if (errno != 0 || end != text.c_str() + text.size() || !printable_time(v)) return false;
        t = v;
        return true;
    }
    // Local time; mktime must not have to move a field to make it real.
    std::tm tm{};
    char sep = 0;
    char tail = 0;
    int fields = std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%c", &tm.tm_year, &tm.tm_mon,
                             &tm.tm_mday, &sep, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &tail);
    // Field count and length together fix the shape: "2024-05-01" gives 3 fields in 10 characters.
    // `tail` matches only surplus text, which makes 8 fields and fits no shape.
    const bool date_only = fields == 3 && text.size() == 10;
    const bool minutes = fields == 6 && text.size() == 16;
    const bool seconds = fields == 7 && text.size() == 19;
    if (!date_only && !minutes && !seconds) return false;
    if (!date_only && sep != ' ' && sep != 'T') return false;
    // mktime normalises `tm` in place: "2023-02-30" comes back as 2 March, and comparing with this
    // copy exposes it.
    const std::tm want = tm;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1;
    const std::time_t s = std::mktime(&tm);
    // -1 is mktime's failure value but also a real time, 1969-12-31 23:59:59 in UTC.
    if (s == std::time_t(-1) && !(tm.tm_year == 69 && tm.tm_mday == 31)) return false;
    // The hour is not compared, since mktime may shift it across a clock change.
    if (tm.tm_year + 1900 != want.tm_year || tm.tm_mon + 1 != want.tm_mon ||
        tm.tm_mday != want.tm_mday || tm.tm_min != want.tm_min || tm.tm_sec != want.tm_sec ||
        want.tm_hour > 23)
        return false;
    t = static_cast<double>(s);
    return printable_time(t);
}

}  // namespace sys
