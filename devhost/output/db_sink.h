// SPDX-License-Identifier: Apache-2.0
// The database sink: the rounds go to the site store, committed before any
// later sink writes them out, so that a round published is a round stored.
// Behind outputs that write a pass's lines at its end (jsonl), all that ends
// in one pass of the loop (rounds, alarm reports, errors) is one
// transaction, committed at the pass's flush, which reaches this sink first;
// behind one that writes at once (the table view, a shared output), each
// round is its own, committed before the next sink sees its publish.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "devhost/output/events.h"
#include "devhost/store/store.h"

namespace devhost {

class DbSink : public EventSink {
public:
    enum class Commit { ByRound, ByPass };
    // `wall_at_start`: Unix time when the run clock read 0; events carry run
    // time. Failure reports go to `messages` as lines.
    DbSink(store::Store& store, double wall_at_start, std::FILE* messages,
           Commit commit = Commit::ByRound)
        : store_(store),
          wall0_(wall_at_start),
          messages_(messages),
          by_pass_(commit == Commit::ByPass) {}
    // What is still open is committed: the later sinks write out what they
    // hold when they go, after this one.
    ~DbSink() override { commit(); }
    DbSink(const DbSink&) = delete;
    DbSink& operator=(const DbSink&) = delete;

    // What the store keeps about a unit besides its rounds: its description
    // (with each round, as last seen) and, at once, its thresholds.
    void describe_unit(unsigned data_id, const store::UnitInfo& unit,
                       const std::vector<store::Threshold>& thresholds, double t);

    void publish(const PublishEvent& e) override;
    void alarm(const AlarmEvent& e) override;
    void history(const HistoryEvent& e) override;
    void error(const ErrorEvent& e) override;
    void round_end() override;
    void flush() override;
    // At the end of a run: each unit's last-seen time as of its last
    // publication, which the once-a-minute rule may have held back; then
    // the line for a failure streak still going on.
    void finish();
    // The summary's line when rounds were not stored (then the run failed),
    // else empty.
    std::string summary() const;
    // How long its transactions took in the store (the time of its calls,
    // begin to commit, without what the loop did between them), as a line
    // for the run's end: count, median, 99th percentile and longest.
    std::string write_times() const;

private:
    double wall(double t) const { return wall0_ + t; }
    void begin(double t);
    void commit();
    void tell(const std::string& line);
    // Runs `write` (a call into the store), its time counted to the
    // transaction's.
    template <typename F>
    void timed(F&& write) {
        const auto start = std::chrono::steady_clock::now();
        write();
        took_ += std::chrono::steady_clock::now() - start;
    }

    store::Store& store_;
    double wall0_;
    std::FILE* messages_;
    struct Unit {
        store::UnitInfo info;
        double seen_written = -1;  // run time of the last units row written
        double seen_last = -1;     // run time of the last publication
    };
    std::map<unsigned, Unit> units_;
    const bool by_pass_;
    bool in_round_ = false;  // a transaction is open
    double latest_ = 0;      // run time of the latest transaction begun
    // Transaction times in 10 µs steps (the last step: that or longer).
    std::chrono::steady_clock::duration took_{};
    std::array<std::uint32_t, 10000> times_{};
    std::uint64_t timed_ = 0;
    double longest_ = 0;  // seconds
};

}  // namespace devhost
