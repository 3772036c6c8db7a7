// SPDX-License-Identifier: Apache-2.0
// export's own writers of the time cells give, byte for byte, what the
// shared formatters give: across changes of offset, in zones of odd offsets
// and leap seconds, at the ends of the printable range and of a 32-bit
// time_t, in either order (the ISO writer keeps what it looked up last).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "devhost/export/time_cells.h"
#include "record/fields.h"
#include "sys/time_text.h"

namespace {

class TimeZone {
public:
    explicit TimeZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~TimeZone() {
        had_ ? ::setenv("TZ", old_.c_str(), 1) : ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::string old_;
    bool had_ = false;
};

std::vector<double> times_to_check() {
    std::vector<double> ts = {0,
                              0.0004,
                              -0.0004,
                              -0.0006,
                              -1,
                              -86400.25,
                              1714528800.9996,
                              1714528800.0005,
                              1714528800.999,
                              2147483647,
                              2147483647.5,
                              2147483648,
                              1483228799.5,
                              1483228800,
                              -1025745573,  // the Netherlands' offset of 19 min 32 s ends
                              sys::kEarliestTime,
                              sys::kEarliestTime + 0.5,
                              sys::kEarliestTime - 0.001,
                              sys::kLatestTime,
                              sys::kLatestTime + 0.001,
                              1e36,
                              -1e36,
                              std::nan(""),
                              INFINITY};
    // Both of a year's changes of the central European offset, by the
    // quarter second, and a year in steps that meet every quarter hour's
    // position.
    for (double change : {1711846800.0, 1729990800.0})
        for (double d = -1000; d <= 1000; d += 0.25) ts.push_back(change + d);
    for (double t = 1704067200; t < 1735689600; t += 3607.3) ts.push_back(t);
    return ts;
}

TEST(ExportTimeCells, TheSameTextsAsTheSharedFormatters) {
    // POSIX rules, and two zones of the system's database where it has them.
    const std::pair<const char*, bool> zones[] = {
        {"UTC0", false},
        {"CST-8", false},
        {"CET-1CEST,M3.5.0,M10.5.0/3", false},
        {"AAA-1BBB,M3.5.0/2:07:30,M10.5.0/3:07:30", false},  // changes inside a quarter hour
        {"NST3:30NDT,M3.2.0,M11.1.0", false},                // half an hour west, with summer time
        {"<+0545>-5:45", false},
        {"LMT-0:19:32", false},  // seconds in the offset
        {"right/UTC", true},     // counts leap seconds
        {"Europe/Amsterdam", true},
    };
    const std::vector<double> ts = times_to_check();
    for (const auto& [zone, file] : zones) {
        struct stat st {};
        if (file && ::stat(("/usr/share/zoneinfo/" + std::string(zone)).c_str(), &st) != 0)
            continue;  // not in this system's database
        SCOPED_TRACE(zone);
        TimeZone tz(zone);
        devhost::IsoTimes forward, backward;
        for (std::size_t i = 0; i < ts.size(); ++i) {
            for (auto [iso, t] :
                 {std::pair{&forward, ts[i]}, std::pair{&backward, ts[ts.size() - 1 - i]}}) {
                char b[devhost::IsoTimes::kSize];
                const std::size_t n = iso->text(t, b);
                ASSERT_EQ(std::string(b, n), sys::iso_time(t)) << std::to_string(t);
            }
            char mine[sys::kUnixTimeTextSize], theirs[sys::kUnixTimeTextSize];
            const std::size_t n = devhost::unix_time_cell(ts[i], mine);
            ASSERT_EQ(n, sys::unix_time_text(ts[i], theirs)) << std::to_string(ts[i]);
            ASSERT_EQ(std::string(mine, n), std::string(theirs, n));
        }
    }
}

TEST(ExportTimeCells, TheUnitClockAsTheRecordWritesIt) {
    constexpr rec::Place kClock = rec::find("time");
    ASSERT_TRUE(kClock.valid());
    const uint8_t cases[][7] = {{0x07, 0xE8, 5, 1, 14, 3, 7},
                                {0, 0, 0, 0, 0, 0, 0},
                                {0, 9, 1, 2, 3, 4, 5},
                                {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                                {0x27, 0x10, 12, 31, 23, 59, 60}};
    for (const auto& bytes : cases) {
        uint8_t record[sizeof(mirvak_Data_t)] = {};
        std::copy(std::begin(bytes), std::end(bytes), record + kClock.offset);
        char mine[rec::kTimeTextSize], theirs[rec::kTimeTextSize];
        const std::size_t n = devhost::clock_cell(record + kClock.offset, mine);
        rec::time_text(record, kClock, theirs);
        EXPECT_EQ(std::string(mine, n), std::string(theirs));
    }
}

}  // namespace
