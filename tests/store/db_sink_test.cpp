// SPDX-License-Identifier: Apache-2.0
// The database sink ahead of the outputs: whatever a later sink writes out is
// committed by then, one transaction a pass where the output writes at the
// pass's end (or one a round where it writes at once), and a failed pass
// counts every round it held as lost.
#include "devhost/output/db_sink.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "store/scratch.h"
#include "store/store_support.h"

namespace {

using devhost::DbSink;

constexpr double kWall0 = 1700000040;

// An output after the store: at each point where it would write (a publish
// for one that writes at once, its flush for one that holds a pass), it
// notes how many of the rounds it has seen a reader of the file finds.
struct Output : devhost::EventSink {
    Output(std::string path, bool at_once) : path_(std::move(path)), at_once_(at_once) {}
    void publish(const devhost::PublishEvent& e) override {
        seen_.push_back(e.round);
        if (at_once_) look();
    }
    void flush() override {
        if (!at_once_) look();
    }
    bool full() const override { return full_after_ > 0 && seen_.size() >= full_after_; }

    // Rounds seen, and rounds stored, at each write.
    std::vector<std::pair<std::size_t, int64_t>> writes;
    std::size_t full_after_ = 0;  // full once it holds this many rounds (0: never)

private:
    void look() {
        Reader db(path_);
        writes.emplace_back(seen_.size(), db.num("SELECT count(*) FROM history"));
        seen_.clear();
    }
    std::string path_;
    bool at_once_;
    std::vector<long> seen_;
};

struct Pass {
    devhost::Sinks& sinks;
    long round = 0;
    // One unit's round as the controller hands it on: publish, an alarm
    // start, history.
    void unit_round(unsigned data_id, double t) {
        devhost::PublishEvent p;
        p.t = t;
        p.data_id = data_id;
        p.round = ++round;
        p.record = record_of(data_id, std::uint64_t(round));
        devhost::AlarmEvent a;
        a.t = t;
        a.data_id = data_id;
        a.report.started = true;
        a.report.key = a.report.id = "K" + std::to_string(round);
        devhost::HistoryEvent h;
        h.t = t;
        h.data_id = data_id;
        h.round = round;
        h.record = p.record;
        sinks.round(&p, {a}, &h);
    }
    void error(unsigned data_id, double t) {
        devhost::ErrorEvent e;
        e.t = t;
        e.data_id = data_id;
        e.reason = "time-out";
        sinks.emit(&devhost::EventSink::error, e);
    }
};

// "--db: N transactions, ..." from the sink's line of write times.
long transactions(const DbSink& sink) {
    long n = -1;
    std::sscanf(sink.write_times().c_str(), "--db: %ld transactions", &n);
    return n;
}

TEST(DbSink, WhatAnOutputWritesIsCommittedByThen) {
    struct Case {
        const char* name;
        DbSink::Commit commit;
        bool output_at_once;
        std::size_t full_after;
        // (rounds seen, rounds stored) at each of the output's writes, and
        // the transactions the rounds took.
        std::vector<std::pair<std::size_t, int64_t>> writes;
        long transactions;
    };
    const Case cases[] = {
        // Two passes: three units' rounds and an error, then one round.
        {"a pass, one transaction", DbSink::Commit::ByPass, false, 0, {{3, 3}, {1, 4}}, 2},
        // The output full after two rounds: everything is flushed then,
        // the store first.
        {"an output full mid-pass", DbSink::Commit::ByPass, false, 2, {{2, 2}, {1, 3}, {1, 4}}, 3},
        // An output that writes at once: each round committed before it
        // sees the publish; the error is a transaction of its own.
        {"a round, one transaction",
         DbSink::Commit::ByRound,
         true,
         0,
         {{1, 1}, {1, 2}, {1, 3}, {1, 4}},
         5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        const std::string path = scratch.path("site.db");
        auto st = store::Store::open(path);
        DbSink db(*st, kWall0, stderr, c.commit);
        Output out(path, c.output_at_once);
        out.full_after_ = c.full_after;
        devhost::Sinks sinks;
        sinks.add(out);
        sinks.add_first(db);
        Pass pass{sinks};
        for (unsigned unit : {1u, 2u, 3u}) pass.unit_round(unit, 10);
        pass.error(2, 10.5);
        sinks.flush();
        pass.unit_round(1, 12);
        sinks.flush();
        EXPECT_EQ(out.writes, c.writes);
        EXPECT_EQ(transactions(db), c.transactions);
        Reader r(path);
        EXPECT_EQ(r.num("SELECT count(*) FROM alarms"), 4);
        EXPECT_EQ(r.num("SELECT sum(count) FROM errors"), 1);
        EXPECT_EQ(db.summary(), "");
    }
}

// A pass that cannot be stored loses all its rounds, and says how many.
TEST(DbSink, AFailedPassCountsEveryRoundItHeld) {
    ScratchDir scratch;
    const std::string path = scratch.path("site.db");
    auto st = store::Store::open(path);
    char* said = nullptr;
    std::size_t said_size = 0;
    std::FILE* messages = ::open_memstream(&said, &said_size);
    ASSERT_NE(messages, nullptr);
    {
        DbSink db(*st, kWall0, messages, DbSink::Commit::ByPass);
        devhost::Sinks sinks;
        sinks.add(db);
        Pass pass{sinks};
        {
            Reader w(path, sqlite::Db::Mode::ReadWrite);
            w.db.exec(
                "CREATE TRIGGER broken BEFORE INSERT ON history BEGIN "
                "SELECT RAISE(ABORT, 'injected write failure'); END");
        }
        for (unsigned unit : {1u, 2u, 3u}) pass.unit_round(unit, 10);
        sinks.flush();
        EXPECT_EQ(db.summary(),
                  "database '" + path + "': 3 of 3 rounds were not stored, in 1 failure streak");
        // What the sink holds when it goes is committed.
        {
            Reader w(path, sqlite::Db::Mode::ReadWrite);
            w.db.exec("DROP TRIGGER broken");
        }
        pass.unit_round(1, 12);
    }
    std::fclose(messages);
    const std::string text(said, said_size);
    std::free(said);
    EXPECT_NE(text.find("writing failed (injected write failure); 3 rounds not stored so far"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("writing works again; 3 rounds were not stored"), std::string::npos)
        << text;
    Reader r(path);
    EXPECT_EQ(r.num("SELECT count(*) FROM history"), 1);
}

}  // namespace
