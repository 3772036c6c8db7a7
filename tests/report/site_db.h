// SPDX-License-Identifier: Apache-2.0
// Site databases for the report's tests and benchmark, written through the
// site store as devhost writes them, a round at a time: a unit polled every
// `step` seconds through a scripted AC failure, during which the bus sags on
// battery below its low threshold and recovers after the mains return.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "devhost/store/sqlite_db.h"
#include "devhost/store/store.h"

namespace report_test {

struct SiteScript {
    int64_t data_id = 101;
    std::string device_type = "mirvak_419";
    std::string port = "/dev/ttyS1";  // only a text in the table
    double t0 = 1714528800;           // 2024-05-01 02:00:00 UTC
    double step = 2;
    long rounds = 900;
    // The AC failure, as fractions of the run; the mains return at `ac_to`.
    double ac_from = 0.3, ac_to = 0.6;
    // Still failed at the end: the alarms stay open.
    bool end_in_failure = false;
    int modules = 4, batteries = 2, branches = 3;
    // AC inputs announced (both groups of the record are written alike).
    int ac_inputs = 2;
    // Relative noise on every reading (0: the simulator's steady values).
    double noise = 0.004;
    // Rounds that nothing records from this fraction of the run to the
    // next (devhost was stopped), or none when equal.
    double pause_from = 0, pause_to = 0;
};

// Counts of what a run wrote, for the tests to check against the report.
struct SiteRun {
    long history = 0;  // rows, the first of them from the cache
    int alarms = 0;    // occurrences
    int open_alarms = 0;
};

// A site database, created by the store (schema version 1, WAL mode).
class SiteDb {
public:
    explicit SiteDb(const std::string& path);

    // One unit's run through the script, a store round per poll round.
    SiteRun add_run(const SiteScript& script);
    // Any statements on a connection of their own, for a test's own rows
    // (sqlite::Error on a failure).
    void exec(const std::string& sql);
    // The store, for a test that leaves a round open.
    store::Store& store() { return *store_; }

private:
    std::unique_ptr<store::Store> store_;
};

// A database with the site schema but none of its NOT NULL and CHECK
// constraints (schema version 1, as the store writes it otherwise), for the
// values a damaged or hand-edited database may hold and the store never
// writes: NULL, text or blobs anywhere. The tables are empty.
void loose_site_db(const std::string& path);

}  // namespace report_test
