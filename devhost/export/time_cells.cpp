// SPDX-License-Identifier: Apache-2.0
#include "devhost/export/time_cells.h"

#include <cmath>
#include <cstring>
#include <ctime>
#include <string>

namespace devhost {

namespace {

// Division rounded down, for positive b. Plain division would give -1 / 86400 = 0; the remainder
// -1 differs in sign from b, so 1 is taken off and the result is -1.
int64_t floor_div(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// The proleptic Gregorian date of a day count from 1970-01-01, as
// localtime computes it (H. Hinnant's civil_from_days).
void civil_date(int64_t days, int64_t& y, unsigned& m, unsigned& d) {
    // Moves day 0 to 0000-03-01, so that a leap day falls at the end of a counted year. For
    // 1970-01-01, era is 4, doe 135080, yoe 369, doy 306 and mp 10, which gives day 1, month 1 and
    // year 369 + 1600 + 1 = 1970.
    days += 719468;
    const int64_t era = floor_div(days, 146097);
    const unsigned doe = unsigned(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the March-based year, so they belong to the next calendar year.
    y = int64_t(yoe) + era * 400 + (m <= 2);
}

struct Fields {
    int64_t year;
    unsigned month, day, hour, minute, second;
};

Fields fields_of(int64_t local_seconds) {
    Fields f{};
    // Rounding down keeps in_day within 0 to 86399 before 1970 too: second -1 is day -1 at
    // 23:59:59.
    const int64_t days = floor_div(local_seconds, 86400);
    const auto in_day = unsigned(local_seconds - days * 86400);
    civil_date(days, f.year, f.month, f.day);
    f.hour = in_day / 3600;
    f.minute = in_day / 60 % 60;
    f.second = in_day % 60;
    return f;
}

// The local time of second s, and whether it is s plus its offset by the
// calendar alone (no leap seconds counted).
bool plain_local(int64_t s, long& offset) {
    std::tm tm{};
    if (!sys::local_tm(double(s), tm)) return false;
    offset = tm.tm_gmtoff;
    const Fields f = fields_of(s + offset);
    return f.year == tm.tm_year + 1900 && f.month == unsigned(tm.tm_mon + 1) &&
           f.day == unsigned(tm.tm_mday) && f.hour == unsigned(tm.tm_hour) &&
           f.minute == unsigned(tm.tm_min) && f.second == unsigned(tm.tm_sec);
}

// Fills from the right and drops digits beyond n, so the caller must pass a width that holds v.
char* digits(char* p, unsigned v, int n) {
    for (int i = n - 1; i >= 0; --i, v /= 10) p[i] = char('0' + v % 10);
    return p + n;
}

// v in decimal, zero-padded to at least n digits.
char* padded(char* p, unsigned v, int n) {
    int width = 1;
    for (unsigned x = v; x >= 10; x /= 10) ++width;
    return digits(p, v, width > n ? width : n);
}

template <std::size_t N>
std::size_t copy(const std::string& s, char (&out)[N]) {
    // Cuts text that does not fit and writes no terminator; callers go by the returned length.
    const std::size_t n = s.size() < N ? s.size() : N - 1;
    std::memcpy(out, s.data(), n);
    return n;
}

}  // namespace

std::size_t unix_time_cell(double t, char (&out)[sys::kUnixTimeTextSize]) {
    if (!sys::printable_time(t)) return 0;
    const double ms = std::round(t * 1000);
    // A time such as -0.0001 rounds to minus zero, and the integer below would lose that sign.
    if (ms == 0) return sys::unix_time_text(t, out);  // its sign as the formatter shows it
    const auto v = int64_t(ms);
    uint64_t a = v < 0 ? uint64_t(-v) : uint64_t(v);
    char tmp[24];
    char* end = tmp + sizeof tmp;
    char* p = end;
    // The text is built backwards from the end of tmp. The three decimals are written even when
    // zero and the do loop gives at least one whole digit, so 5 ms becomes "0.005".
    for (int i = 0; i < 3; ++i, a /= 10) *--p = char('0' + a % 10);
    *--p = '.';
    do {
        *--p = char('0' + a % 10);
        a /= 10;
    } while (a > 0);
    if (v < 0) *--p = '-';
    const auto n = std::size_t(end - p);
    std::memcpy(out, p, n);
    return n;
}

std::size_t clock_cell(const uint8_t* t, char (&out)[rec::kTimeTextSize]) {
    // The year is two bytes, high byte first: 7 and 232 give 7 * 256 + 232 = 2024.
    char* p = padded(out, unsigned(t[0]) << 8 | t[1], 4);
    const char seps[] = "-- ::";
    for (int i = 0; i < 5; ++i) {
        *p++ = seps[i];
        // A byte above 99 widens its field to three digits instead of being cut.
        p = padded(p, t[2 + i], 2);
    }
    return std::size_t(p - out);
}

std::size_t IsoTimes::text(double t, char (&out)[kSize]) {
    if (!sys::printable_time(t)) return copy(sys::kOutOfRange, out);
    // Rounded to the millisecond first, as sys::iso_time does.
    const double ms = std::round(t * 1000);
    // Floor keeps the fraction positive before 1970: -0.25 s is -250 ms, so whole is -1 and frac
    // 750.
    const double whole = std::floor(ms / 1000);
    const auto s = int64_t(whole);
    const int frac = int(ms - whole * 1000);
    const int64_t window = floor_div(s, kWindow) * kWindow;
    // The initial INT64_MIN is no multiple of kWindow, so the first call always looks up. A window
    // found not linear is remembered too, and its times go straight to sys::iso_time.
    if (window != window_) {
        window_ = window;
        long last = 0;
        linear_ = plain_local(window, offset_) && plain_local(window + kWindow - 1, last) &&
                  last == offset_;
    }
    if (!linear_) return copy(sys::iso_time(t), out);
    const Fields f = fields_of(s + offset_);
    // The digits below have room for a four-digit year only.
    if (f.year < 1 || f.year > 9999) return copy(sys::iso_time(t), out);
    char* p = digits(out, unsigned(f.year), 4);
    *p++ = '-';
    p = digits(p, f.month, 2);
    *p++ = '-';
    p = digits(p, f.day, 2);
    *p++ = 'T';
    p = digits(p, f.hour, 2);
    *p++ = ':';
    p = digits(p, f.minute, 2);
    *p++ = ':';
    p = digits(p, f.second, 2);
    if (frac > 0) {
        *p++ = '.';
        p = digits(p, unsigned(frac), 3);
    }
    if (offset_ == 0) {
        *p++ = 'Z';
    } else {
        // Hours and minutes of the offset, its seconds left out, as sys::iso_time.
        const long a = offset_ < 0 ? -offset_ : offset_;
        *p++ = offset_ < 0 ? '-' : '+';
        // Worked on the magnitude, with the sign already written: -12600 gives "-03:30".
        p = digits(p, unsigned(a / 3600), 2);
        *p++ = ':';
        p = digits(p, unsigned(a / 60 % 60), 2);
    }
    return std::size_t(p - out);
}

}  // namespace devhost
