// SPDX-License-Identifier: Apache-2.0
// The two texts of a time that export writes on every row, the same as
// sys::unix_time_text and sys::iso_time write them, at a fraction of their
// cost: no formatter call and no local-time lookup a row.
#pragma once

#include <cstddef>
#include <cstdint>

#include "record/fields.h"
#include "sys/time_text.h"

namespace devhost {

// Unix seconds to the millisecond ("1714550400.250"), as sys::unix_time_text:
// its length, or 0 (nothing written) when the time is not printable.
std::size_t unix_time_cell(double t, char (&out)[sys::kUnixTimeTextSize]);

// A time element of the record (the unit's own clock) as rec::time_text
// writes it, "2024-05-01 14:03:07": its length.
std::size_t clock_cell(const uint8_t* bytes, char (&out)[rec::kTimeTextSize]);

// ISO 8601 local time with its offset, as sys::iso_time (kOutOfRange
// likewise). The local offset is looked up once for each quarter hour of
// Unix time and taken for every second in it when both its ends agree with
// it; around a change of offset, or a zone that counts leap seconds, each
// time is looked up on its own.
class IsoTimes {
public:
    static constexpr std::size_t kSize = 40;  // "9999-12-31T23:59:59.999+99:59" and more
    // The text into `out`, its length.
    std::size_t text(double t, char (&out)[kSize]);

private:
    static constexpr int64_t kWindow = 900;
    int64_t window_ = INT64_MIN;  // the quarter hour looked up last, by its first second
    bool linear_ = false;         // its seconds are their Unix time plus offset_
    long offset_ = 0;
};

}  // namespace devhost
