// Text for the report's HTML: escaping of anything read from the database,
// and times in local time.
#pragma once

#include <string>

namespace report {

// `text` as HTML character data or a quoted attribute value: & < > " ' as
// references; invalid UTF-8 (overlong forms and surrogates included),
// control characters other than tab and newline, and non-characters
// become U+FFFD, so the page is always well-formed UTF-8.
std::string html(const std::string& text);

// Local time of a Unix time: "2024-05-01 14:03:07".
std::string local_time(double t);
// "2024-05-01" / "14:03:07" / "14:03" / "05-01".
std::string local_date(double t);
std::string local_clock(double t, bool seconds);
std::string local_month_day(double t);
// The local offset from UTC at t: "UTC+08:00".
std::string utc_offset(double t);
// The local offset from UTC at t in seconds (east positive).
long utc_offset_seconds(double t);

// A time for --since/--until: Unix seconds ("1714550400", "1714550400.5")
// or local time "YYYY-MM-DD", "YYYY-MM-DD HH:MM" or "YYYY-MM-DD HH:MM:SS"
// (a "T" may stand for the blank; a date alone is its midnight). False when
// the text is none of these or names no real date.
bool parse_time(const std::string& text, double& t);

// A duration in the largest units that matter: "45 s", "12 min 5 s",
// "3 h 20 min", "2 d 4 h".
std::string duration(double seconds);

}  // namespace report
