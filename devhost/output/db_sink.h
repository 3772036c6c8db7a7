// SPDX-License-Identifier: Apache-2.0
// The database sink: each round of a unit goes to the site store as one
// transaction, committed before any later sink (the jsonl stream) sees the
// round's publish, so that a round published is a round stored.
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
    // `wall_at_start`: Unix time when the run clock read 0; events carry run
    // time. Failure reports go to `messages` as lines.
    DbSink(store::Store& store, double wall_at_start, std::FILE* messages)
        : store_(store), wall0_(wall_at_start), messages_(messages) {}

    // What the store keeps about a unit besides its rounds: its description
    // (with each round, as last seen) and, at once, its thresholds.
    void describe_unit(unsigned data_id, const store::UnitInfo& unit,
                       const std::vector<store::Threshold>& thresholds, double t);

    void publish(const PublishEvent& e) override;
    void alarm(const AlarmEvent& e) override;
    void history(const HistoryEvent& e) override;
    void error(const ErrorEvent& e) override;
    void round_end() override;
    // At the end of a run: each unit's last-seen time as of its last
    // publication, which the once-a-minute rule may have held back; then
    // the line for a failure streak still going on.
    void finish();
    // The summary's line when rounds were not stored (then the run failed),
    // else empty.
    std::string summary() const;
    // How long its transactions took (begin to commit), as a line for the
    // run's end: count, median, 99th percentile and longest.
    std::string write_times() const;

private:
    double wall(double t) const { return wall0_ + t; }
    void begin(double t);
    void commit();
    void tell(const std::string& line);

    store::Store& store_;
    double wall0_;
    std::FILE* messages_;
    struct Unit {
        store::UnitInfo info;
        double seen_written = -1;  // run time of the last units row written
        double seen_last = -1;     // run time of the last publication
    };
    std::map<unsigned, Unit> units_;
    bool in_round_ = false;
    double latest_ = 0;  // run time of the latest round begun
    // Transaction times in 10 µs steps (the last step: that or longer).
    std::chrono::steady_clock::time_point began_{};
    std::array<std::uint32_t, 10000> times_{};
    std::uint64_t timed_ = 0;
    double longest_ = 0;  // seconds
};

}  // namespace devhost
