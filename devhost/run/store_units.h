// SPDX-License-Identifier: Apache-2.0
// The run's side of the database sink: what the store keeps about each unit
// of the host loop, and what a restart takes back from it.
#pragma once

#include <string>

#include "devhost/output/db_sink.h"
#include "devhost/run/host_loop.h"
#include "devhost/store/store.h"

namespace devhost {

// The run's side of the database: each unit's description and thresholds to
// the sink; then, before polling, the open alarms as each unit's starting
// alarm state and (unless `from_cache_files`: --load-cache does it) the
// cached record handed to the plug-in. Returns false with a message when
// the database cannot be read.
void describe_units(DbSink& sink, HostLoop& loop, double t);
bool restore_units(store::Store& store, HostLoop& loop, bool from_cache_files, std::string& error);

}  // namespace devhost
