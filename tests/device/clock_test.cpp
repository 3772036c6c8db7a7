// SPDX-License-Identifier: Apache-2.0
// The device against a clock this test sets: the gate's 2-second rule read
// from local time once per second, and a local clock that cannot be used (a
// year outside what a date holds, or a C library that cannot convert it).
//
// The test binary defines time() and localtime_r() itself, so the device's
// calls (and nothing else of the process) read the clock set here: time()
// gives `now`, localtime_r converts it as UTC, with the year replaced when
// `year` is set (a 32-bit time_t cannot reach the years past 9999).
#include <gtest/gtest.h>
#include <time.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "bench/plugin_driver.h"
#include "devhost/framework/host_side.h"
#include "support/device_bench.h"

namespace fake_clock {
std::time_t now = 1700000000;  // 2023-11-14 22:13:20
int year = 0;                  // the year the local clock reads, when not 0
bool broken = false;           // localtime_r fails
int conversions = 0;           // localtime_r calls
}  // namespace fake_clock

extern "C" time_t time(time_t* out) noexcept {
    if (out != nullptr) *out = fake_clock::now;
    return fake_clock::now;
}

extern "C" struct tm* localtime_r(const time_t* t, struct tm* out) noexcept {
    ++fake_clock::conversions;
    if (fake_clock::broken || gmtime_r(t, out) == nullptr) return nullptr;
    if (fake_clock::year != 0) out->tm_year = fake_clock::year - 1900;
    return out;
}

namespace {

namespace pt = boost::posix_time;
constexpr int kTime = 643;  // record offset of the 7 time bytes

// A device on a pseudo-terminal of its own, the clock at its start value.
struct ClockBench {
    plugin_driver::Pty pty;
    bench::Bench b;
    ClockBench() {
        fake_clock::now = 1700000000;
        fake_clock::year = 0;
        fake_clock::broken = false;
        std::string error;
        EXPECT_TRUE(pty.open(error)) << error;
        hostside::set_port_path(b.dev, pty.slave);
    }
    // Runs f with the device's lines captured; the text of what it threw
    // (the value query's std::out_of_range as its message), or empty.
    template <typename F>
    static std::string thrown(F f) {
        std::string what;
        bench::capture_stdout([&] {
            try {
                f();
            } catch (const std::out_of_range& e) {
                what = e.what();
            } catch (const std::exception& e) {
                what = std::string("other exception: ") + e.what();
            }
        });
        return what;
    }

    // The device's gate: the host's own part is kept open (a command of an
    // earlier call is never answered here).
    bool refresh() {
        HLXSPDeviceHost::of(b.dev).command_outstanding = false;
        bool started = false;
        EXPECT_EQ(thrown([&] { started = b.dev.RefreshStatus(); }), "");
        pty.drain();
        return started;
    }
    void round_done() {
        EXPECT_EQ(thrown([&] { b.dev.RoundDone(); }), "");
    }
    // The value query's answer, or the text it refused with.
    std::string query() {
        const std::string refusal = thrown([&] { b.dev.Get_Value(0, "out_v"); });
        return refusal.empty() ? "answered" : refusal;
    }
};

TEST(Clock, GateReadsLocalTimeOncePerSecond) {
    ClockBench c;
    c.round_done();  // stamped 22:13:20
    EXPECT_EQ(c.b.dev.last_update_,
              pt::ptime(boost::gregorian::date(2023, 11, 14), pt::time_duration(22, 13, 20)));
    // A hundred calls over two seconds: the round end converted the first
    // second, the gate converts the second one once.
    fake_clock::conversions = 0;
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(c.refresh());
    ++fake_clock::now;
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(c.refresh());
    EXPECT_EQ(fake_clock::conversions, 1);
    EXPECT_EQ(c.b.dev.run_state_, 10);
    EXPECT_TRUE(c.b.host->commands.empty());

    // Within the same second a stamp moved back is seen at once.
    c.b.dev.last_update_ -= pt::seconds(1);
    EXPECT_TRUE(c.refresh());
    EXPECT_EQ(c.b.last_command(), "40/42 01");

    // Two seconds after the stamp, and a clock set back before it, open it.
    c.round_done();
    fake_clock::now += 2;
    EXPECT_TRUE(c.refresh());
    c.round_done();
    fake_clock::now -= 3600;
    EXPECT_TRUE(c.refresh());
}

TEST(Clock, UnusableClockStartsNoRoundAndThrowsNothing) {
    struct Case {
        const char* name;
        int year;
        bool broken;
    };
    const Case cases[] = {
        {"year 10000", 10000, false},
        {"year 1399", 1399, false},
        {"year 66936 (a 16-bit year would wrap to 1400)", 66936, false},
        {"local time not convertible", 0, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ClockBench c;
        c.round_done();  // a good round before the clock went bad
        fake_clock::now += 5;
        fake_clock::year = k.year;
        fake_clock::broken = k.broken;

        // No round starts, and the fresh record is not served.
        EXPECT_FALSE(c.refresh());
        EXPECT_EQ(c.b.dev.run_state_, 10);
        EXPECT_TRUE(c.b.host->commands.empty());
        EXPECT_EQ(c.query(), "数据已超时");

        // A round that ends now (or a cached record) is published and its
        // alarms evaluated, with no date: zero time bytes, and a stamp that
        // no query takes as fresh.
        c.b.host->alarms.clear();
        c.round_done();
        EXPECT_EQ(c.b.host->alarms.size(), 1u);  // alarm mode 1: its one rule
        EXPECT_EQ(c.b.host->published.size(), 2u);
        EXPECT_EQ(c.b.host->history.size(), 2u);
        EXPECT_TRUE(c.b.dev.last_update_.is_not_a_date_time());
        const unsigned char zeros[7] = {};
        EXPECT_EQ(0, std::memcmp(c.b.host->published.back().data() + kTime, zeros, 7));
        std::string image(reinterpret_cast<const char*>(c.b.dev.bytes()), 763);
        EXPECT_EQ(ClockBench::thrown([&] { c.b.dev.LoadFromCache(image); }), "");
        EXPECT_EQ(c.query(), "数据已超时");

        // Once the clock is usable again (set to a good time) the next
        // round starts at once.
        fake_clock::year = 0;
        fake_clock::broken = false;
        ++fake_clock::now;
        EXPECT_TRUE(c.refresh());
        c.round_done();
        EXPECT_EQ(c.query(), "answered");
    }
}

}  // namespace
