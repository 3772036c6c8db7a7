// SPDX-License-Identifier: Apache-2.0
// What the report reads from a site database: units, their thresholds,
// error counts, and the alarm occurrences and history streamed in time
// order. The database is opened read-only, so a running devhost may go on
// writing it. Whatever the database holds, what is read stays bounded: the
// lists come with a limit, the streams one row at a time, the texts cut to
// kTextChars; a value of the wrong type reads as missing, a time that is no
// number as an infinite (out of range) one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace report {

// The database cannot be read: not there, not a database, another schema.
struct DbError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Unit {
    int64_t data_id = 0;
    std::string device_type;
    std::string port;  // empty when not recorded
    bool has_address = false;
    int64_t address = 0;
    double first_seen = 0;
    double last_seen = 0;
};

struct Threshold {
    std::string alarm_id;
    int64_t level = 0;
    bool has_value = false;
    double value = 0;
};

struct ErrorCount {
    std::string reason;
    double count = 0;  // a sum that no database can make overflow
};

struct Alarm {
    std::string alarm_id, key, name, description_start, description_end;
    int64_t level = 0;
    double started = 0;
    bool open = true;  // no end recorded
    double ended = 0;
    bool across_clock_step = false;  // open when the clock stepped
};

// A clock step the store recorded: the rounds' times before and after it.
struct ClockStep {
    double from_t = 0;
    double to_t = 0;
};

// First and last history time of a unit in a span, when it has any.
struct HistorySpan {
    bool any = false;
    double first = 0;
    double last = 0;
};

// Frame-layer errors of one reason in one minute: how many, first and last.
struct ErrorSpell {
    std::string reason;
    double count = 0;
    double first = 0;
    double last = 0;
};

// One history row as the stream hands it over.
struct HistoryRow {
    double t;
    bool from_cache;
    const unsigned char* record;  // store::kRecordBytes bytes
};

// The longest text (name, description, port, ...) read, in characters.
constexpr std::size_t kTextChars = 200;

class Database {
public:
    // Opens `path` read-only; DbError with the reason when it cannot be read
    // or its schema version is not the one this devhost knows.
    explicit Database(const std::string& path);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // The first `limit` units by data id, and how many there are.
    std::vector<Unit> units(std::size_t limit, std::size_t& total);
    // The units of these data ids that the database has, by data id.
    std::vector<Unit> units(const std::vector<int64_t>& data_ids);
    // The first and last history time within [since, until] (counting the
    // rows is left to the stream).
    HistorySpan history_span(int64_t data_id, double since, double until);
    // The unit's thresholds of these alarm ids.
    std::vector<Threshold> thresholds(int64_t data_id, const std::vector<std::string>& alarm_ids);
    // Errors per reason over the minutes that touch [since, until], most
    // frequent first, at most `limit` reasons; `reasons` says how many.
    std::vector<ErrorCount> errors(int64_t data_id, double since, double until, std::size_t limit,
                                   std::size_t& reasons);
    // The unit's error rows whose minute touches [since, until], in order of
    // their minute, one at a time; returns how many.
    std::size_t error_spells(int64_t data_id, double since, double until,
                             const std::function<void(const ErrorSpell&)>& each);
    // The times of the unit's history rows in [since, until], in order: an
    // index-only pass, for the round interval before the records are read.
    void history_times(int64_t data_id, double since, double until,
                       const std::function<void(double)>& each);
    // Every occurrence that overlaps [since, until], in order of its start,
    // one at a time; returns how many.
    std::size_t alarms(int64_t data_id, double since, double until,
                       const std::function<void(const Alarm&)>& each);
    // The clock steps whose time after lies in [since, until], in the order
    // they were recorded (none in a file of a devhost that kept none).
    std::vector<ClockStep> clock_steps(double since, double until);
    // Every history row of the unit in [since, until], in time order, one at
    // a time; rows whose record is not 763 bytes are skipped and counted.
    std::size_t history(int64_t data_id, double since, double until,
                        const std::function<void(const HistoryRow&)>& row);
    // History rows of the unit whose time is no printable time (see
    // sys/time_text.h), which no span holds.
    std::size_t history_out_of_range(int64_t data_id);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace report
