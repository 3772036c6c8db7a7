// SPDX-License-Identifier: Apache-2.0
#include "devhost/run/store_units.h"

#include <map>
#include <vector>

#include "devhost/framework/host_side.h"
#include "devhost/say.h"

namespace devhost {

// Each unit goes to the sink under its data_id, stamped with the caller's t. The cast on a null
// line also yields null, so a unit without a line passes the check and takes its port from the
// device; only a replayed one leaves the port unset.
void describe_units(DbSink& sink, HostLoop& loop, double t) {
    for (HostUnit& u : loop.units()) {
        store::UnitInfo info;
        info.device_type = u.device->DeviceType();
        // A replayed capture was on no port of ours.
        if (dynamic_cast<ReplayLine*>(u.line) == nullptr)
            info.port = u.line != nullptr ? u.line->describe() : hostside::port_path(*u.device);
        info.address = int(hostside::address(*u.proto));
        std::vector<store::Threshold> thresholds;
        const auto& values = hostside::threshold_values(*u.device);
        for (const auto& l : hostside::threshold_levels(*u.device)) {
            store::Threshold th;
            th.alarm_id = l.first;
            th.level = l.second;
            // Levels and values are separate maps joined by alarm id. A level with no matching
            // value keeps th.value empty, which stays distinct from a real threshold of 0.
            auto v = values.find(l.first);
            if (v != values.end()) th.value = double(v->second);
            thresholds.push_back(th);
        }
        sink.describe_unit(u.data_id, info, thresholds, t);
    }
}

bool restore_units(store::Store& store, HostLoop& loop, bool from_cache_files, std::string& error) {
    try {
        for (HostUnit& u : loop.units()) {
            std::map<std::string, std::string> open;
            // Seeding stands ahead of both continues, so a unit without a cached record, or one
            // loaded from cache files, still starts with its open alarms.
            for (const auto& a : store.open_alarms(u.data_id)) open[a.first] = a.second.name;
            u.ctl->seed_alarms(*u.device, open);
            if (from_cache_files) continue;
            const auto cached = store.cached_record(u.data_id);
            if (!cached) continue;
            const std::string image(cached->record.begin(), cached->record.end());
            u.ctl->hold_alarms(true);
            u.ctl->set_loading_cache(true);
            const bool ok = u.device->LoadFromCache(image);
            // Both switches are undone before ok is looked at, so a refused image leaves the unit
            // ready for polling too.
            u.ctl->set_loading_cache(false);
            u.ctl->hold_alarms(false);
            // A cached image the plug-in refuses costs the restart its
            // cache, not the run.
            if (!ok)
                say("database " + store.path() +
                    ": the plug-in refused the cached record of data id " +
                    std::to_string(u.data_id) + " (" + std::to_string(image.size()) +
                    " bytes); polling starts without it");
        }
    } catch (const store::StoreError& e) {
        // Units handled before the failure keep the alarms and cache they were given; nothing is
        // rolled back here.
        error = e.what();
        return false;
    }
    return true;
}

}  // namespace devhost
