// SPDX-License-Identifier: Apache-2.0
// Values read from text as the commands take them: whole numbers and times.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <string>

namespace sys {

// A whole number from min to max, in decimal, all of `text`.
template <class Number>
bool parse_whole_number(const std::string& text, long long min, long long max, Number& out) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max) return false;
    out = Number(v);
    return true;
}

// A time for --since/--until: Unix seconds ("1714550400", "1714550400.5"),
// ISO 8601 with its offset from UTC ("2026-12-18T22:10:00Z",
// "2026-12-18T23:10:00+01:00", "+0100" and "+01" too), or local time
// "YYYY-MM-DD", "YYYY-MM-DD HH:MM" or "YYYY-MM-DD HH:MM:SS" (a "T" may stand
// for the blank; a date alone is its local midnight). Seconds may carry a
// fraction ("22:10:00.250"). False when the text is none of these, names no
// real date or time, or no printable time; a written time of the years
// 0001 to 9999 in the hours at their ends past the printable times (see
// time_text.h) is the nearest printable one.
bool parse_time(const std::string& text, double& t);

}  // namespace sys
