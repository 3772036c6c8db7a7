// SPDX-License-Identifier: Apache-2.0
// The store against a clock that jumps: a clock far ahead prunes nothing, a
// clock set back never stores an interval that runs backwards, and each step
// is recorded (clock_steps, with the alarms open across it) and told once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devhost/store/store.h"
#include "store/scratch.h"
#include "store/store_support.h"

namespace {

using store::Source;
using store::Store;
using Rows = std::vector<std::string>;

constexpr double T0 = 1700000040;  // 2023-11-14 22:14:00 UTC
constexpr double kDay = 86400;

// A round with a history row at `t` of data id 1; what the store said.
store::RoundResult history_round(Store& st, double t, int64_t round = 1) {
    const auto rec = record_of(1, uint64_t(t));
    st.begin_round(t);
    st.add_history(1, t, round, Source::Poll, rec.data(), rec.size());
    return st.commit_round();
}

TEST(StoreClock, AClockFarAheadPrunesNothing) {
    ScratchDir scratch;
    const std::string path = scratch.path("site.db");
    const auto rec = record_of(1, 0);
    {
        // Ten days of history, one row a day, under the default 30 days.
        auto st = Store::open(path);
        st->begin_round(T0);
        for (int k = 9; k >= 0; --k)
            st->add_history(1, T0 - k * kDay, 9 - k, Source::Poll, rec.data(), rec.size());
        ASSERT_TRUE(st->commit_round().stored);
    }
    Reader db(path);
    const auto days_back = [&] {
        return db.rows(
            "SELECT (1700000040 - t) / 86400 FROM history WHERE t <= 1700000040 "
            "ORDER BY t");
    };
    const Rows all{"9.0", "8.0", "7.0", "6.0", "5.0", "4.0", "3.0", "2.0", "1.0", "0.0"};

    // A restart 40 days on: a step, told once; not a row is pruned.
    auto st = Store::open(path);
    store::RoundResult r = history_round(*st, T0 + 40 * kDay);
    ASSERT_TRUE(r.stored);
    EXPECT_EQ(r.message, "");
    EXPECT_EQ(r.clock_notice,
              "database '" + path +
                  "': the clock reads 40.0 days past the newest record there (2023-11-14 "
                  "22:14:00 UTC): set ahead, or devhost was stopped that long; recorded as a "
                  "clock step, that time does not count as the history's age (nothing is pruned "
                  "for it)");
    EXPECT_EQ(days_back(), all);
    EXPECT_EQ(db.rows("SELECT (to_t - from_t) / 86400 FROM clock_steps"), Rows{"40.0"});

    // Time after the step counts: 25 days on (a round a day, no step), the
    // rows older than 30 days of counted age are gone, the rest stay.
    for (int d = 1; d <= 25; ++d) {
        SCOPED_TRACE(d);
        r = history_round(*st, T0 + (40 + d) * kDay, d + 1);
        ASSERT_TRUE(r.stored);
        EXPECT_EQ(r.clock_notice, "");
    }
    EXPECT_EQ(days_back(), (Rows{"5.0", "4.0", "3.0", "2.0", "1.0", "0.0"}));

    // A restart an hour later is no step (the newest history row is the
    // reference); the step stored still counts, and the hour does: the row
    // of exactly 30 days' age is past it now.
    st.reset();
    st = Store::open(path);
    r = history_round(*st, T0 + 65 * kDay + 3600);
    EXPECT_EQ(r.clock_notice, "");
    EXPECT_EQ(db.num("SELECT count(*) FROM clock_steps"), 1);
    EXPECT_EQ(days_back(), (Rows{"4.0", "3.0", "2.0", "1.0", "0.0"}));
}

TEST(StoreClock, AClockSetBackEndsNoIntervalBeforeItsStart) {
    ScratchDir scratch;
    const std::string path = scratch.path("site.db");
    const store::UnitInfo unit{"mirvak_419", std::nullopt, std::nullopt};
    {
        auto st = Store::open(path);
        st->begin_round(T0);
        st->unit_seen(1, unit, T0);
        st->alarm_started(1, {"A", "A", 1, "AC cut", "start"}, T0);
        st->alarm_started(1, {"B", "B", 2, "DC low", "46"}, T0);
        const auto rec = record_of(1, 0);
        st->add_history(1, T0, 1, Source::Poll, rec.data(), rec.size());
        ASSERT_TRUE(st->commit_round().stored);
    }
    // Restarted two hours earlier by the clock: the first round ends one
    // alarm, the next starts the other anew (which ends the open one).
    auto st = Store::open(path);
    const double back = T0 - 7200;
    st->begin_round(back);
    st->unit_seen(1, unit, back);
    st->alarm_ended(1, "A", "end", back);
    const auto rec = record_of(1, 1);
    st->add_history(1, back, 1, Source::Poll, rec.data(), rec.size());
    store::RoundResult r = st->commit_round();
    ASSERT_TRUE(r.stored);
    EXPECT_EQ(r.clock_notice,
              "database '" + path +
                  "': the clock reads 2.0 h before the newest record there (2023-11-14 22:14:00 "
                  "UTC): it was set back; recorded as a clock step, and an alarm open across it "
                  "ends no earlier than it began");
    st->begin_round(back + 2);
    st->alarm_started(1, {"B", "B", 2, "DC low", "45"}, back + 2);
    r = st->commit_round();
    EXPECT_EQ(r.clock_notice, "");

    Reader db(path);
    EXPECT_EQ(db.rows("SELECT key || ' ' || CASE WHEN ended IS NULL THEN 'open' "
                      "ELSE ended - started END FROM alarms ORDER BY id"),
              (Rows{"A 0.0", "B 0.0", "B open"}));
    EXPECT_EQ(db.num("SELECT count(*) FROM units WHERE last_seen < first_seen"), 0);
    EXPECT_EQ(db.rows("SELECT (from_t - 1700000040) || ' ' || (to_t - 1700000040) FROM "
                      "clock_steps"),
              Rows{"0.0 -7200.0"});
    // The two alarms open when the step was recorded, not the new one.
    EXPECT_EQ(db.rows("SELECT a.key FROM clock_step_alarms s JOIN alarms a ON a.id = s.alarm "
                      "ORDER BY a.id"),
              (Rows{"A", "B"}));

    // Back by less than the tolerance: no step, and still no end before a
    // start.
    st.reset();
    st = Store::open(path);
    st->begin_round(back);
    st->alarm_ended(1, "B", "end", back);
    r = st->commit_round();
    EXPECT_EQ(r.clock_notice, "");
    EXPECT_EQ(db.num("SELECT count(*) FROM clock_steps"), 1);
    EXPECT_EQ(db.num("SELECT count(*) FROM alarms WHERE ended < started"), 0);
}

TEST(StoreClock, AStepSeenInAFailedRoundIsRecordedByTheNextStoredOne) {
    ScratchDir scratch;
    const std::string path = scratch.path("site.db");
    { ASSERT_TRUE(history_round(*Store::open(path), T0).stored); }
    auto st = Store::open(path);
    {
        Reader w(path, sqlite::Db::Mode::ReadWrite);
        w.db.exec(
            "CREATE TRIGGER broken BEFORE INSERT ON history BEGIN "
            "SELECT RAISE(ABORT, 'injected write failure'); END");
    }
    store::RoundResult r = history_round(*st, T0 - 600);
    EXPECT_FALSE(r.stored);
    EXPECT_EQ(r.clock_notice, "");
    { Reader(path, sqlite::Db::Mode::ReadWrite).db.exec("DROP TRIGGER broken"); }
    r = history_round(*st, T0 - 598);
    EXPECT_TRUE(r.stored);
    EXPECT_NE(r.clock_notice.find("the clock reads 10 min before"), std::string::npos)
        << r.clock_notice;
    Reader db(path);
    EXPECT_EQ(db.rows("SELECT to_t - 1700000040 FROM clock_steps"), Rows{"-600.0"});
}

}  // namespace
