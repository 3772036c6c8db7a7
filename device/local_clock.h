// SPDX-License-Identifier: Apache-2.0
// The local clock as the device reads it: whole seconds of local time.
//
// The conversion from time() to local time is kept for the second it was
// made for, because the host calls the gate many times a second. A clock
// that the C library cannot convert, or whose year lies outside what a date
// can hold (1400 to 9999: a controller whose real-time clock is garbage), is
// unusable: no time is given for it, and nothing throws.
#pragma once

#include <time.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <ctime>
#include <exception>

namespace mirvak_clock {

// Local time of the whole second `t`; false when there is none.
inline bool local_time_of(std::time_t t, boost::posix_time::ptime& out) {
    std::tm tm;
    if (::localtime_r(&t, &tm) == nullptr) return false;
    const long year = long(tm.tm_year) + 1900;
    if (year < 1400 || year > 9999) return false;
    try {
        // Built as second_clock::local_time builds it; the calendar checks
        // of the date types refuse what no valid date has.
        const boost::gregorian::date day(static_cast<unsigned short>(year),
                                         static_cast<unsigned short>(tm.tm_mon + 1),
                                         static_cast<unsigned short>(tm.tm_mday));
        out = boost::posix_time::ptime(
            day, boost::posix_time::time_duration(tm.tm_hour, tm.tm_min, tm.tm_sec));
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// Whole seconds from `then` to `now` on the local clock; false when either
// stamp is no date at all.
inline bool elapsed_seconds(const boost::posix_time::ptime& then,
                            const boost::posix_time::ptime& now, int64_t& seconds) {
    if (then.is_special() || now.is_special()) return false;
    seconds = int64_t((now - then).total_seconds());
    return true;
}

class LocalClock {
public:
    // Local time of the second `t` (a value of time()); false while the
    // clock is unusable.
    bool at(std::time_t t, boost::posix_time::ptime& out) {
        if (!known_ || t != second_) {
            second_ = t;
            known_ = true;
            usable_ = local_time_of(t, local_);
        }
        out = local_;
        return usable_;
    }
    // Local time now.
    bool now(boost::posix_time::ptime& out) { return at(std::time(nullptr), out); }

private:
    std::time_t second_ = 0;
    bool known_ = false;
    bool usable_ = false;
    boost::posix_time::ptime local_;
};

}  // namespace mirvak_clock
