// SPDX-License-Identifier: Apache-2.0
#include "devhost/output/db_sink.h"

#include <algorithm>

#include "sys/text.h"

namespace devhost {

namespace {
constexpr double kSeenInterval = 60;  // seconds
}  // namespace

void DbSink::describe_unit(unsigned data_id, const store::UnitInfo& unit,
                           const std::vector<store::Threshold>& thresholds, double t) {
    units_[data_id].info = unit;
    begin(t);
    timed([&] { store_.set_thresholds(data_id, thresholds); });
    commit();
}

void DbSink::begin(double t) {
    if (in_round_) return;
    // The store takes a round earlier than the last for a clock set back;
    // within a run the time only goes on (the end's last-seen rows carry
    // earlier times of their own).
    latest_ = std::max(latest_, t);
    took_ = {};
    timed([&] { store_.begin_round(wall(latest_)); });
    in_round_ = true;
}

void DbSink::tell(const std::string& line) {
    if (line.empty()) return;
    std::fprintf(messages_, "devhost: %s\n", sys::one_line(line).c_str());
    std::fflush(messages_);
}

void DbSink::commit() {
    if (!in_round_) return;
    in_round_ = false;
    store::RoundResult r;
    timed([&] { r = store_.commit_round(); });
    const double took = std::chrono::duration<double>(took_).count();
    ++times_[std::min<std::size_t>(std::size_t(took * 1e5), times_.size() - 1)];
    ++timed_;
    longest_ = std::max(longest_, took);
    tell(r.clock_notice);
    tell(r.message);
}

void DbSink::publish(const PublishEvent& e) {
    begin(e.t);
    // The units row changes with every round only in last_seen; written once
    // a minute it costs a page less per round (history has the exact times).
    auto it = units_.find(e.data_id);
    if (it != units_.end()) it->second.seen_last = e.t;
    if (it != units_.end() &&
        (it->second.seen_written < 0 || e.t - it->second.seen_written >= kSeenInterval)) {
        timed([&] { store_.unit_seen(e.data_id, it->second.info, wall(e.t)); });
        it->second.seen_written = e.t;
    }
    if (e.record.size() == store::kRecordBytes)
        timed([&] { store_.set_cache(e.data_id, wall(e.t), e.record.data(), e.record.size()); });
}

void DbSink::alarm(const AlarmEvent& e) {
    const AlarmReport& r = e.report;
    if (!r.started && !r.ended) return;
    // A report outside a round is a transaction of its own, or joins the
    // pass's.
    const bool own = !in_round_ && !by_pass_;
    begin(e.t);
    if (r.started) {
        store::AlarmStart a;
        a.alarm_id = r.id;
        a.key = r.key;
        a.level = r.level;
        a.name = r.name;
        a.description = r.description;
        timed([&] { store_.alarm_started(e.data_id, a, wall(e.t)); });
    } else {
        timed([&] { store_.alarm_ended(e.data_id, r.key, r.description, wall(e.t)); });
    }
    if (own) commit();
}

void DbSink::history(const HistoryEvent& e) {
    if (e.record.size() != store::kRecordBytes) return;
    begin(e.t);
    timed([&] {
        store_.add_history(e.data_id, wall(e.t), e.round,
                           e.from_cache ? store::Source::Cache : store::Source::Poll,
                           e.record.data(), e.record.size());
    });
}

void DbSink::error(const ErrorEvent& e) {
    const bool own = !in_round_ && !by_pass_;
    begin(e.t);
    timed([&] { store_.add_error(e.data_id, wall(e.t), e.reason); });
    if (own) commit();
}

void DbSink::round_end() {
    if (!by_pass_) commit();
}

void DbSink::flush() { commit(); }

void DbSink::finish() {
    commit();
    for (auto& entry : units_) {
        // Not a structured binding: a lambda may not capture one in C++17.
        const auto data_id = entry.first;
        auto& u = entry.second;
        if (u.seen_last <= u.seen_written) continue;
        begin(u.seen_last);
        timed([&] { store_.unit_seen(data_id, u.info, wall(u.seen_last)); });
        if (!by_pass_) commit();
        u.seen_written = u.seen_last;
    }
    commit();
    tell(store_.finish());
}

std::string DbSink::write_times() const {
    if (timed_ == 0) return std::string();
    // The upper end of the step the share `q` of the transactions falls in.
    auto at = [&](double q) {
        const auto want = std::uint64_t(double(timed_) * q + 0.999999);
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i < times_.size(); ++i)
            if ((seen += times_[i]) >= want) return std::min(double(i + 1) * 1e-5, longest_);
        return longest_;
    };
    char line[160];
    std::snprintf(line, sizeof line,
                  "--db: %llu transactions, write time median %.2f ms, 99th percentile %.2f ms, "
                  "longest %.2f ms",
                  static_cast<unsigned long long>(timed_), at(0.5) * 1e3, at(0.99) * 1e3,
                  longest_ * 1e3);
    return line;
}

std::string DbSink::summary() const {
    return store::losses_summary(store_.path(), store_.losses());
}

}  // namespace devhost
