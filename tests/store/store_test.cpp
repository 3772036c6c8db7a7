// SPDX-License-Identifier: Apache-2.0
// The store's rounds: what each write leaves in the tables, what a restart
// reads back, how a failed round is rolled back and reported, and how
// expired history is pruned in batches.
#include "devhost/store/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "record/fields.h"
#include "store/scratch.h"
#include "store/store_support.h"

namespace {

using store::Source;
using store::Store;
using Rows = std::vector<std::string>;

constexpr double T0 = 1700000040;  // a round time at a whole minute (the store reads no clock)

TEST(Store, ARoundLandsInEveryTable) {
    ScratchDir scratch;
    const std::string path = scratch.path("site.db");
    auto st = Store::open(path);
    const auto rec1 = record_of(7, 1);
    const auto rec2 = record_of(7, 2);

    st->begin_round(T0);
    st->unit_seen(7, {"mirvak_419", std::string("/dev/ttyS1"), 1}, T0);
    st->unit_seen(8, {"mirvak_419", std::nullopt, std::nullopt}, T0);
    st->add_history(7, T0, 1, Source::Poll, rec1.data(), rec1.size());
    st->set_cache(7, T0, rec1.data(), rec1.size());
    st->alarm_started(7, {"220600140010", "220600140010", 1, "AC cut", "ua1:0"}, T0);
    st->alarm_started(7, {"210600320010", "210600320010", 2, "DC low", "46.5"}, T0);
    st->set_thresholds(7, {{"220600140010", 1, std::nullopt}, {"210600320010", 2, 47.0}});
    for (double dt : {0.0, 10.0, 59.5}) st->add_error(7, T0 + dt, "timeout");
    st->add_error(7, T0 + 61, "timeout");
    st->add_error(7, T0 + 1, "bad checksum");
    EXPECT_EQ(st->commit_round().stored, true);

    st->begin_round(T0 + 2);
    st->unit_seen(7, {"mirvak_419", std::string("/dev/ttyS2"), 3}, T0 + 2);
    st->add_history(7, T0 + 2, 2, Source::Cache, rec2.data(), rec2.size());
    st->set_cache(7, T0 + 2, rec2.data(), rec2.size());
    st->alarm_ended(7, "220600140010", "ua1:230", T0 + 2);
    st->alarm_ended(7, "220600170010", "never started", T0 + 2);  // nothing open: nothing
    st->set_thresholds(7, {{"210600320010", 1, 46.0}});
    const store::RoundResult r = st->commit_round();
    EXPECT_TRUE(r.stored);
    EXPECT_EQ(r.message, "");

    Reader db(path);
    EXPECT_EQ(db.num("PRAGMA user_version"), store::kSchemaVersion);
    EXPECT_EQ(db.text("PRAGMA journal_mode"), "wal");
    // first_seen stays, the rest follows the latest sighting.
    EXPECT_EQ(db.rows("SELECT data_id || '|' || device_type || '|' || ifnull(port, '-') || '|' || "
                      "ifnull(address, '-') || '|' || (first_seen - 1700000040) || '|' || "
                      "(last_seen - 1700000040) FROM units ORDER BY data_id"),
              (Rows{"7|mirvak_419|/dev/ttyS2|3|0.0|2.0", "8|mirvak_419|-|-|0.0|0.0"}));
    EXPECT_EQ(
        db.rows("SELECT data_id || '|' || (t - 1700000040) || '|' || round || '|' || source || "
                "'|' || length(record) FROM history ORDER BY id"),
        (Rows{"7|0.0|1|poll|763", "7|2.0|2|cache|763"}));
    {
        sqlite::Statement s = db.db.prepare("SELECT record FROM history ORDER BY id");
        ASSERT_TRUE(s.step());
        EXPECT_EQ(s.column_blob(0), rec1);
        ASSERT_TRUE(s.step());
        EXPECT_EQ(s.column_blob(0), rec2);
        s.reset();
        sqlite::Statement c = db.db.prepare("SELECT t - 1700000040, record FROM cache");
        ASSERT_TRUE(c.step());
        EXPECT_EQ(c.column_double(0), 2.0);
        EXPECT_EQ(c.column_blob(1), rec2);
        EXPECT_FALSE(c.step());
    }
    EXPECT_EQ(
        db.rows("SELECT alarm_id || '|' || key || '|' || level || '|' || name || '|' || "
                "description_start || '|' || ifnull(description_end, '-') || '|' || "
                "(started - 1700000040) || '|' || ifnull(ended - 1700000040, '-') FROM alarms "
                "ORDER BY id"),
        (Rows{"220600140010|220600140010|1|AC cut|ua1:0|ua1:230|0.0|2.0",
              "210600320010|210600320010|2|DC low|46.5|-|0.0|-"}));
    EXPECT_EQ(db.rows("SELECT data_id || '|' || alarm_id || '|' || level || '|' || "
                      "ifnull(value, '-') FROM thresholds"),
              (Rows{"7|210600320010|1|46.0"}));
    // One row per unit, minute and reason, counted.
    const int64_t minute = int64_t(T0 / 60);
    EXPECT_EQ(db.rows("SELECT (minute - " + std::to_string(minute) +
                      ") || '|' || reason || '|' || count || '|' || (first - 1700000040) || '|' || "
                      "(last - 1700000040) FROM errors ORDER BY minute, reason"),
              (Rows{"0|bad checksum|1|1.0|1.0", "0|timeout|3|0.0|59.5", "1|timeout|1|61.0|61.0"}));
}

TEST(Store, CallerFaultsThrowAndStoreNothing) {
    ScratchDir scratch;
    auto st = Store::open(scratch.path("site.db"));
    const auto rec = record_of(1, 1);
    EXPECT_THROW(st->add_history(1, T0, 1, Source::Poll, rec.data(), rec.size()), std::logic_error);
    EXPECT_THROW(st->commit_round(), std::logic_error);
    st->begin_round(T0);
    EXPECT_THROW(st->begin_round(T0), std::logic_error);
    for (std::size_t n : {std::size_t(762), std::size_t(764)}) {
        EXPECT_THROW(st->add_history(1, T0, 1, Source::Poll, rec.data(), n), std::invalid_argument);
        EXPECT_THROW(st->set_cache(1, T0, rec.data(), n), std::invalid_argument);
    }
    EXPECT_TRUE(st->commit_round().stored);
    Reader db(st->path());
    EXPECT_EQ(db.num("SELECT count(*) FROM history") + db.num("SELECT count(*) FROM cache"), 0);
}

TEST(Store, ARestartReadsTheCacheAndTheOpenAlarmsBack) {
    ScratchDir scratch;
    const std::string path = scratch.path("site.db");
    const auto rec = record_of(7, 41);
    {
        auto st = Store::open(path);
        st->begin_round(T0);
        st->set_cache(7, T0, rec.data(), rec.size());
        st->alarm_started(7, {"210600320010", "210600320010", 2, "DC low", "46.5"}, T0);
        st->alarm_started(7, {"220600140010", "220600140010", 1, "AC cut", "ua1:0"}, T0);
        st->alarm_started(8, {"PowerOff", "PowerOff", 1, "Power off", "off"}, T0);
        ASSERT_TRUE(st->commit_round().stored);
        st->begin_round(T0 + 2);
        st->alarm_ended(7, "220600140010", "ua1:230", T0 + 2);
        ASSERT_TRUE(st->commit_round().stored);
    }
    // The last connection's close checkpoints and removes the log.
    EXPECT_NE(::access((path + "-wal").c_str(), F_OK), 0);
    auto st = Store::open(path);
    const auto cached = st->cached_record(7);
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(cached->t, T0);
    EXPECT_EQ(cached->record, rec);
    EXPECT_FALSE(st->cached_record(9).has_value());

    auto open = st->open_alarms(7);
    ASSERT_EQ(open.size(), 1u);
    const store::AlarmRow& a = open.at("210600320010");
    EXPECT_EQ(a.data_id, 7);
    EXPECT_EQ(a.alarm_id, "210600320010");
    EXPECT_EQ(a.level, 2);
    EXPECT_EQ(a.name, "DC low");
    EXPECT_EQ(a.description_start, "46.5");
    EXPECT_EQ(a.started, T0);
    EXPECT_FALSE(a.ended.has_value());
    EXPECT_FALSE(a.description_end.has_value());
    EXPECT_EQ(st->open_alarms(8).size(), 1u);
    EXPECT_TRUE(st->open_alarms(9).empty());

    // The alarm that stayed open across the restart ends in its own row; a
    // start over a key still open (the host did not take the stored state)
    // ends the old row first, so a key never has two open rows.
    st->begin_round(T0 + 100);
    st->alarm_ended(7, "210600320010", "48.0", T0 + 100);
    st->alarm_started(8, {"PowerOff", "PowerOff", 1, "Power off", "off again"}, T0 + 100);
    ASSERT_TRUE(st->commit_round().stored);
    EXPECT_TRUE(st->open_alarms(7).empty());
    EXPECT_EQ(st->open_alarms(8).at("PowerOff").description_start, "off again");
    Reader db(path);
    EXPECT_EQ(db.rows("SELECT data_id || '|' || key || '|' || (started - 1700000040) || '|' || "
                      "ifnull(ended - 1700000040, 'open') || '|' || ifnull(description_end, '-') "
                      "FROM alarms ORDER BY id"),
              (Rows{"7|210600320010|0.0|100.0|48.0", "7|220600140010|0.0|2.0|ua1:230",
                    "8|PowerOff|0.0|100.0|-", "8|PowerOff|100.0|open|-"}));
}

// Makes every history insert fail from another connection, as a full disk
// would: the store meets the error in the middle of a round.
void break_history(const std::string& path, bool broken) {
    Reader w(path, sqlite::Db::Mode::ReadWrite);
    w.db.exec(broken ? "CREATE TRIGGER broken BEFORE INSERT ON history BEGIN "
                       "SELECT RAISE(ABORT, 'injected write failure'); END"
                     : "DROP TRIGGER broken");
}

TEST(Store, EveryFailureStreakIsReportedAndCounted) {
    ScratchDir scratch;
    const std::string path = scratch.path("site.db");
    auto st = Store::open(path);  // report interval 60 s
    const auto rec = record_of(7, 0);
    // One round as the host writes it; an alarm is ended before the history
    // insert, so a failed round has an end to undo.
    auto round = [&](double t, bool end_alarm) {
        st->begin_round(t);
        st->unit_seen(7, {"mirvak_419", std::nullopt, std::nullopt}, t);
        if (end_alarm) st->alarm_ended(7, "K", "end", t);
        st->add_history(7, t, int64_t(t - T0), Source::Poll, rec.data(), rec.size());
        st->set_cache(7, t, rec.data(), rec.size());
        return st->commit_round();
    };
    st->begin_round(T0);
    st->alarm_started(7, {"K", "K", 1, "alarm", "start"}, T0);
    ASSERT_TRUE(st->commit_round().stored);

    break_history(path, true);
    struct Step {
        double dt;
        const char* message;  // what the user is told; "" for nothing
    };
    const Step failing[] = {
        {2, "writing failed (injected write failure); 1 round not stored so far, polling goes on"},
        {4, ""},
        {60, ""},
        {62, "writing still fails (injected write failure); 4 rounds not stored so far"},
        {64, ""},
        {30, "writing still fails (injected write failure); 6 rounds not stored so far"},
    };  // the last: the clock was set back, so the interval starts anew
    for (const Step& s : failing) {
        SCOPED_TRACE(s.dt);
        const store::RoundResult r = round(T0 + s.dt, true);
        EXPECT_FALSE(r.stored);
        if (*s.message)
            EXPECT_EQ(r.message, "database '" + path + "': " + s.message);
        else
            EXPECT_EQ(r.message, "");
    }
    // Nothing of the failed rounds is stored, and the alarm is still open in
    // the database and in the store's own state.
    EXPECT_EQ(st->open_alarms(7).count("K"), 1u);

    break_history(path, false);
    store::RoundResult r = round(T0 + 32, false);
    EXPECT_TRUE(r.stored);
    EXPECT_EQ(r.message, "database '" + path +
                             "': writing works again; 6 rounds were not stored in this failure "
                             "streak, since 2023-11-14 22:14:02 UTC");
    EXPECT_EQ(round(T0 + 34, true).message, "");

    // A second streak within the interval of the last report is reported
    // too, when it starts and when it ends.
    break_history(path, true);
    EXPECT_EQ(round(T0 + 36, false).message,
              "database '" + path +
                  "': writing failed (injected write failure); 1 round not stored so far, "
                  "polling goes on");
    break_history(path, false);
    r = round(T0 + 38, false);
    EXPECT_TRUE(r.stored);
    EXPECT_EQ(r.message, "database '" + path +
                             "': writing works again; 1 round was not stored in this failure "
                             "streak, since 2023-11-14 22:14:36 UTC");
    // A streak still going on when the run ends is reported then; a round
    // is one with history (the first, an alarm's start alone, is none).
    break_history(path, true);
    EXPECT_FALSE(round(T0 + 40, false).stored);
    EXPECT_EQ(st->finish(), "database '" + path +
                                "': writing still failed when the run ended; 1 round was not "
                                "stored in this failure streak, since 2023-11-14 22:14:40 UTC");
    EXPECT_EQ(st->finish(), "");
    // A failed write outside a round (an error count) is a streak that
    // loses no round.
    break_history(path, false);
    {
        Reader w(path, sqlite::Db::Mode::ReadWrite);
        w.db.exec(
            "CREATE TRIGGER broken BEFORE INSERT ON errors BEGIN "
            "SELECT RAISE(ABORT, 'injected write failure'); END");
    }
    st->begin_round(T0 + 42);
    st->add_error(7, T0 + 42, "timeout");
    EXPECT_EQ(st->commit_round().message,
              "database '" + path +
                  "': writing failed (injected write failure); no round lost yet, polling goes on");
    EXPECT_EQ(st->finish(), "database '" + path +
                                "': writing still failed when the run ended; no round was lost in "
                                "this failure streak, since 2023-11-14 22:14:42 UTC");
    const store::Losses losses = st->losses();
    EXPECT_EQ(store::losses_summary(path, losses),
              "database '" + path + "': 8 of 11 rounds were not stored, in 4 failure streaks");
    EXPECT_EQ(store::losses_summary(path, store::Losses{4, 0, 0}), "");

    Reader db(path);
    EXPECT_EQ(db.rows("SELECT round FROM history ORDER BY id"), (Rows{"32", "34", "38"}));
    EXPECT_EQ(db.rows("SELECT ifnull(ended - 1700000040, 'open') FROM alarms"), (Rows{"34.0"}));
    EXPECT_EQ(db.num("SELECT last_seen - 1700000040 FROM units"), 38);
}

TEST(Store, TheLogIsCheckpointedDuringARun) {
    // Without checkpoints the log would hold every page written since the
    // store was opened; with them it is reused once copied back.
    ScratchDir scratch;
    const std::string path = scratch.path("site.db");
    store::Options options;
    options.checkpoint_frames = 50;
    auto st = Store::open(path, options);
    const auto rec = record_of(1, 0);
    const int rounds = 400;  // some 20 pages each
    for (int n = 0; n < rounds; ++n) {
        st->begin_round(T0 + 2 * n);
        for (int u = 0; u < 16; ++u) {
            st->add_history(u, T0 + 2 * n, n, Source::Poll, rec.data(), rec.size());
            st->set_cache(u, T0 + 2 * n, rec.data(), rec.size());
        }
        ASSERT_TRUE(st->commit_round().stored);
    }
    struct stat wal {};
    ASSERT_EQ(::stat((path + "-wal").c_str(), &wal), 0);
    const long pages = long(wal.st_size / 4096);
    // A writer faster than the checkpoints waits for one at four times the
    // mark; one round more may follow.
    EXPECT_LT(pages, 4 * 50 + 40) << "the log was not checkpointed";
}

TEST(Store, ExpiredHistoryIsPrunedInBatches) {
    ScratchDir scratch;
    const std::string path = scratch.path("site.db");
    store::Options options;
    options.retention_days = 1;
    options.prune_batch = 50;
    auto st = Store::open(path, options);
    const auto rec = record_of(1, 0);
    const double now = T0 + 10 * 86400.0;
    const double old = now - 86400.0 - 1;
    // 70 expired rows for one unit, 40 for another, and fresh ones (the
    // round that writes them prunes the first batch).
    st->begin_round(now);
    for (int i = 0; i < 70; ++i)
        st->add_history(1, old - i, i, Source::Poll, rec.data(), rec.size());
    for (int i = 0; i < 40; ++i)
        st->add_history(2, old - i, i, Source::Poll, rec.data(), rec.size());
    for (int id : {1, 2}) st->add_history(id, now - 3600, 0, Source::Poll, rec.data(), rec.size());
    ASSERT_TRUE(st->commit_round().stored);

    Reader db(path);
    const std::string expired =
        "SELECT count(*) FROM history WHERE t < " + std::to_string(now - 86400.0);
    std::vector<int64_t> left{db.num(expired)};
    for (int i = 0; i < 3; ++i) {
        st->begin_round(now + 2 * i);
        ASSERT_TRUE(st->commit_round().stored);
        left.push_back(db.num(expired));
    }
    EXPECT_EQ(left, (std::vector<int64_t>{60, 10, 0, 0}));
    EXPECT_EQ(db.num("SELECT count(*) FROM history"), 2);

    // Caught up, it looks again a minute after the last look.
    st->begin_round(now + 8);
    st->add_history(1, old, 0, Source::Poll, rec.data(), rec.size());
    ASSERT_TRUE(st->commit_round().stored);
    st->begin_round(now + 10);
    ASSERT_TRUE(st->commit_round().stored);
    EXPECT_EQ(db.num(expired), 1);
    st->begin_round(now + 66);
    ASSERT_TRUE(st->commit_round().stored);
    EXPECT_EQ(db.num(expired), 0);
}

}  // namespace

namespace {

// A record with the readings' fields set by name.
std::vector<unsigned char> reading_record(uint32_t data_id,
                                          std::vector<std::pair<const char*, float>> values,
                                          std::vector<std::pair<const char*, uint8_t>> counts) {
    std::vector<unsigned char> r = record_of(data_id, 0);
    for (const auto& [name, v] : values) std::memcpy(&r[std::size_t(rec::offset_of(name))], &v, 4);
    for (const auto& [name, n] : counts) r[std::size_t(rec::offset_of(name))] = n;
    return r;
}

const char* const kReadings =
    "SELECT id || '|' || data_id || '|' || (t - 1700000040) || '|' || "
    "ifnull(bus_voltage_v, '-') || '|' || ifnull(load_current_a, '-') || '|' || "
    "ifnull(battery1_current_a, '-') || '|' || ifnull(battery2_current_a, '-') || '|' || "
    "ifnull(ac1_phase_a_v, '-') || '|' || ifnull(ac1_frequency_hz, '-') || '|' || "
    "ifnull(ac2_phase_a_v, '-') || '|' || ifnull(rectifier_voltage_v, '-') || '|' || "
    "ifnull(rectifier_current_a, '-') || '|' || rectifier_modules FROM readings ORDER BY id";

}  // namespace

// Each history row has its readings, NULL where the record does not report
// the value; they go with the history row, marked by its source; a file of
// the first version gets them from its history when the store opens it, one
// of the second their source.
TEST(Store, ReadingsFollowTheHistoryAndAnOldFileGetsThem) {
    ScratchDir scratch;
    const std::string path = scratch.path("site.db");
    const auto full =
        reading_record(7,
                       {{"dc.out_v", 53.5f},
                        {"dc.out_i", 20.f},
                        {"dc.m_value[0]", -3.25f},
                        {"dc.m_value[1]", 1.f},
                        {"ac.acChannel[0].a", 230.f},
                        {"ac.acChannel[0].f", 50.f},
                        {"ac.acChannel[1].a", 99.f},
                        {"rc.common", 53.f},
                        {"rc.rcChannel[0].value", 10.f},
                        {"rc.rcChannel[1].value", 12.5f}},
                       {{"dc.m_count", 2}, {"ac.channel_count", 1}, {"rc.channel_count", 2}});
    // Three batteries announced: the record holds two, the decoder kept
    // none; 41 modules: more than the record holds.
    const auto over = reading_record(8, {{"dc.out_v", 47.f}, {"dc.m_value[0]", 5.f}},
                                     {{"dc.m_count", 3}, {"rc.channel_count", 41}});
    const Rows want{"1|7|0.0|53.5|20.0|-3.25|1.0|230.0|50.0|-|53.0|22.5|2",
                    "2|8|0.0|47.0|0.0|-|-|-|-|-|0.0|-|41",
                    "3|7|2.0|53.5|20.0|-3.25|1.0|230.0|50.0|-|53.0|22.5|2"};
    {
        auto st = Store::open(path);
        for (int n = 0; n < 2; ++n) {
            st->begin_round(T0 + 2 * n);
            // The second round's: a cached record republished at a restart.
            st->add_history(7, T0 + 2 * n, n, n == 0 ? Source::Poll : Source::Cache, full.data(),
                            full.size());
            if (n == 0) st->add_history(8, T0, n, Source::Poll, over.data(), over.size());
            ASSERT_TRUE(st->commit_round().stored);
        }
        // A round never committed (rolled back as the store closes) leaves
        // no readings either.
        st->begin_round(T0 + 4);
        st->add_history(7, T0 + 4, 2, Source::Poll, full.data(), full.size());
    }
    const std::string sources =
        "SELECT group_concat(source) FROM (SELECT source FROM readings "
        "ORDER BY id)";
    Reader db(path, sqlite::Db::Mode::ReadWrite);
    EXPECT_EQ(db.rows(kReadings), want);
    EXPECT_EQ(db.db.query_text(sources), "poll,poll,cache");
    db.db.exec("DELETE FROM history WHERE id = 2");
    EXPECT_EQ(db.rows(kReadings), (Rows{want[0], want[2]}));

    // The file as the first version wrote it: no readings, version 1.
    db.db.exec("DROP TRIGGER history_deleted; DROP TABLE readings; PRAGMA user_version = 1");
    db.db.close();
    { auto st = Store::open(path); }
    {
        Reader again(path, sqlite::Db::Mode::ReadWrite);
        EXPECT_EQ(again.num("PRAGMA user_version"), store::kSchemaVersion);
        EXPECT_EQ(again.rows(kReadings), (Rows{want[0], want[2]}));
        EXPECT_EQ(again.db.query_text(sources), "poll,cache");
        // The file as the second version wrote it: readings without source.
        again.db.exec("ALTER TABLE readings DROP COLUMN source; PRAGMA user_version = 2");
    }
    { auto st = Store::open(path); }
    Reader third(path);
    EXPECT_EQ(third.num("PRAGMA user_version"), store::kSchemaVersion);
    EXPECT_EQ(third.rows(kReadings), (Rows{want[0], want[2]}));
    EXPECT_EQ(third.db.query_text(sources), "poll,cache");
}
