// SPDX-License-Identifier: Apache-2.0
// Times as devhost prints and reads them: Unix seconds and local time. The
// one formatter of times that export and report share: a time it cannot show
// comes out as kOutOfRange, never as garbage.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>

namespace sys {

// The times devhost prints: Unix seconds from 0001-01-02 to 9999-12-30 UTC,
// a day inside the four-digit years so that every time zone keeps them.
// Within it, a time to the millisecond is an exact double.
constexpr double kEarliestTime = -62135510400.0;
constexpr double kLatestTime = 253402214399.0;
// What stands for a time outside that range (or no number at all).
constexpr const char* kOutOfRange = "out of range";

// Finite and within [kEarliestTime, kLatestTime].
bool printable_time(double t);
// A printable time rounded to the millisecond, as the store keeps it.
double millisecond_time(double t);
// Unix seconds to the millisecond ("1714550400.250") into `out`, its length
// returned; 0 (nothing written) when the time is not printable.
constexpr std::size_t kUnixTimeTextSize = 24;
std::size_t unix_time_text(double t, char (&out)[kUnixTimeTextSize]);

// The local time of a printable time that this system's time_t can hold
// (a 32-bit one ends in 2038); false for any other.
bool local_tm(double t, std::tm& out);

// Local time of a Unix time: "2024-05-01 14:03:07"; kOutOfRange for a time
// that is not printable or that this system's time_t cannot hold.
std::string local_time(double t);
// "2024-05-01" / "14:03:07" / "14:03" / "05-01" (kOutOfRange likewise).
std::string local_date(double t);
std::string local_clock(double t, bool seconds);
std::string local_month_day(double t);
// ISO 8601 local time with its offset from UTC, to the millisecond when the
// time has a fraction: "2026-12-18T23:10:00+01:00", "2026-12-18T22:10:00.250Z"
// where local time is UTC; kOutOfRange likewise.
std::string iso_time(double t);
// The local offset from UTC at t: "UTC+08:00".
std::string utc_offset(double t);
// The local offset from UTC at t in seconds (east positive); 0 where local
// time is not known.
long utc_offset_seconds(double t);

// A duration in the largest units that matter: "45 s", "12 min 5 s",
// "3 h 20 min", "2 d 4 h"; a negative one is "0 s", one longer than the
// printable range (or no number) kOutOfRange.
std::string duration(double seconds);

}  // namespace sys
