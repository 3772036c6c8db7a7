// SPDX-License-Identifier: Apache-2.0
// The development host's virtual device: publication, history and the alarm
// machinery, all forwarded to the controller.
#include "host/HLXVDevice.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <map>

#include "devhost/framework/host_side.h"
#include "devhost/framework/host_state.h"
#include "host/HLXController.h"

// Carries what a device produces to its controller and keeps the alarm state in between. Init
// stores the controller and data id, then loads thresholds and settings; after that the publish,
// history and check methods lock the weak controller pointer and call the matching hook, or skip
// it when the controller is gone. Alarm states and the configured levels and values are kept on
// the host side, where the hostside functions read them. Only a change in an alarm's state sets
// alarm_changed_.
HLXVDevice::HLXVDevice()
    // Far in the past, so that the first round may start at once.
    : last_update_(boost::posix_time::min_date_time), host_(new HLXVDeviceHost) {}

HLXVDevice::~HLXVDevice() {}

void HLXVDevice::Reset() {}

// Ignores the parent device and sets no controller, so hooks stay silent unless controller_ is set
// otherwise. Thresholds are not loaded ahead as in Init; they come in only when InitSetting
// reaches the base version.
bool HLXVDevice::InitV(HLXVDevice*, unsigned int data_id, const Json::Value& settings) {
    data_id_ = data_id;
    return InitSetting(settings);
}

namespace {
bool load_host_thresholds(HLXVDevice& d, const Json::Value& settings);
}  // namespace

// The result of the early threshold load is dropped here; its reason stays in
// threshold_settings_error. The base InitSetting loads the same entries again, which is harmless
// because they are plain assignments, and there a malformed entry makes it return false.
bool HLXVDevice::Init(std::weak_ptr<HLXController> controller, unsigned int data_id,
                      const Json::Value& settings) {
    controller_ = std::move(controller);
    data_id_ = data_id;
    // The host's alarm configuration is in place before the device reads its
    // settings, which print the level and threshold of each alarm they name.
    load_host_thresholds(*this, settings);
    return InitSetting(settings);
}

namespace {

// An alarm id as it goes into a message: control characters escaped, so
// that the message stays one line whatever the settings hold.
std::string id_text(const std::string& id) {
    std::string out;
    // Unsigned, because bytes from 0x80 up would be negative in a signed char and be escaped as
    // control characters. They pass unchanged, which keeps UTF-8 whole.
    for (unsigned char c : id) {
        if (c >= 0x20 && c != 0x7F) {
            out.push_back(char(c));
            continue;
        }
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(c));
        out += buf;
    }
    return out;
}

// One entry of "hostThresholds": the alarm level and, when given, the
// threshold. False with a reason when the entry is not of that shape.
bool read_host_threshold(const std::string& id, const Json::Value& entry, int& level,
                         bool& has_value, float& value, std::string& error) {
    const std::string where = "hostThresholds." + id_text(id);
    if (id.empty()) {
        error = "hostThresholds: an alarm id is empty";
        return false;
    }
    if (!entry.isObject()) {
        error = where + ": expected an object with \"level\" and optional \"value\"";
        return false;
    }
    // Unknown members are refused, so a misspelt "value" is reported instead of leaving the alarm
    // without its threshold.
    for (const std::string& member : entry.getMemberNames()) {
        if (member != "level" && member != "value") {
            error = where + ": unknown member \"" + id_text(member) + "\"";
            return false;
        }
    }
    const Json::Value& lv = entry["level"];
    // Indexing a const object gives null for an absent member, so a missing level and an explicit
    // null end up here alike.
    if (lv.isNull()) {
        error = where + ".level: missing";
        return false;
    }
    if (!lv.isInt() || lv.asInt() < 0) {
        error = where + ".level: expected a whole number from 0 to " + std::to_string(INT_MAX) +
                " (0 switches the alarm off)";
        return false;
    }
    level = lv.asInt();
    const Json::Value& vv = entry["value"];
    has_value = !vv.isNull();
    if (has_value) {
        // Anything not numeric becomes NAN, so one finiteness test rejects it too. The FLT_MAX
        // bound is for the cast below: 1e39 is a finite double but has no float value.
        const double d = vv.isNumeric() ? vv.asDouble() : NAN;
        if (!std::isfinite(d) || std::fabs(d) > double(FLT_MAX)) {
            error = where + ".value: expected a finite number";
            return false;
        }
        value = float(d);
    }
    return true;
}

}  // namespace

namespace {

// The host's own key "hostThresholds": per alarm id its level and threshold,
// as the site host's alarm configuration would give them. Either every entry
// is taken or, when one is malformed, none.
bool load_host_thresholds(HLXVDevice& d, const Json::Value& settings) {
    std::string& error = HLXVDeviceHost::of(d).threshold_settings_error;
    // Cleared first, so that a successful reload does not leave an earlier reason standing.
    error.clear();
    if (!settings.isObject()) return true;
    const Json::Value& thresholds = settings["hostThresholds"];
    if (thresholds.isNull()) return true;
    if (!thresholds.isObject()) {
        error = "hostThresholds: expected an object keyed by alarm id";
        return false;
    }
    // Entries are gathered here and copied only after the last one has passed; a bad third entry
    // leaves the device's maps as they were.
    std::map<std::string, int> levels;
    std::map<std::string, float> values;
    for (const std::string& id : thresholds.getMemberNames()) {
        int level = 0;
        bool has_value = false;
        float value = 0.0f;
        if (!read_host_threshold(id, thresholds[id], level, has_value, value, error)) return false;
        levels[id] = level;
        if (has_value) values[id] = value;
    }
    // Merged, not replaced: an id absent from these settings keeps its earlier level, and an entry
    // without "value" keeps an earlier threshold.
    for (const auto& l : levels) HLXVDeviceHost::levels(d)[l.first] = l.second;
    for (const auto& v : values) HLXVDeviceHost::values(d)[v.first] = v.second;
    return true;
}

}  // namespace

bool HLXVDevice::InitSetting(const Json::Value& settings) {
    return load_host_thresholds(*this, settings);
}

bool HLXVDevice::IsSupportDevice(const std::string& type) const { return type == device_type_; }

// Returns true even when no controller is left to receive the data. The pointer is handed on as it
// is, without a copy made here.
bool HLXVDevice::SendSP(int publication_id, const unsigned char* data, unsigned int length,
                        bool flag) {
    if (auto c = controller_.lock()) c->OnPublish(*this, publication_id, data, length, flag);
    return true;
}

// This and the next four touch no hardware: sends report failure and readings are a constant zero,
// which is not a measurement.
bool HLXVDevice::SendDelayData(int) { return false; }
bool HLXVDevice::SendDoData(int, char) { return false; }
int HLXVDevice::ReadDi(int) { return 0; }
float HLXVDevice::ReadAi(int) { return 0.0f; }
float HLXVDevice::Get_SP_Value(unsigned int, const std::string&) { return 0.0f; }

// Compares the condition with the state remembered under key, not id. Called with true, true,
// false on a new key, it reports started, then neither, then ended, and returns true, false, true.
// OnAlarm is called each time, changed or not, so a controller that wants only transitions must
// look at started and ended.
bool HLXVDevice::CheckThresholdBool(int level, const std::string& key, const std::string& id,
                                    const std::string& description, const std::string& name,
                                    bool active, unsigned short kind) {
    // A new key starts as false, so a first inactive check is no change.
    bool& state = host_->alarm_states[key];
    AlarmReport report;
    report.level = level;
    report.key = key;
    report.id = id;
    report.description = description;
    report.name = name;
    report.active = active;
    report.kind = kind;
    report.started = active && !state;
    report.ended = !active && state;
    // Stored after the comparison but before OnAlarm, so a hook that asks alarm_active sees the
    // new state.
    state = active;
    const bool changed = report.started || report.ended;
    if (changed) alarm_changed_ = true;
    if (auto c = controller_.lock()) c->OnAlarm(*this, report);
    return changed;
}

namespace hostside {

// Uses find rather than indexing, so asking about an unknown key answers false without creating
// it.
bool alarm_active(const HLXVDevice& d, const std::string& key) {
    const auto& states = HLXVDeviceHost::of(d).alarm_states;
    auto it = states.find(key);
    return it != states.end() && it->second;
}

// Sets the remembered state silently: no report, and alarm_changed_ is untouched. After setting
// true, the next active check does not count as a start.
void set_alarm_state(HLXVDevice& d, const std::string& key, bool active) {
    HLXVDeviceHost::of(d).alarm_states[key] = active;
}

const std::map<std::string, int>& threshold_levels(const HLXVDevice& d) {
    return HLXVDeviceHost::levels(d);
}

const std::map<std::string, float>& threshold_values(const HLXVDevice& d) {
    return HLXVDeviceHost::values(d);
}

const std::string& threshold_settings_error(const HLXVDevice& d) {
    return HLXVDeviceHost::of(d).threshold_settings_error;
}

}  // namespace hostside

bool HLXVDevice::SaveDeviceHistory(const unsigned char* data, unsigned int length) {
    if (auto c = controller_.lock()) c->OnHistory(*this, data, length);
    return true;
}

// The false result is fixed and says nothing about whether the controller was told.
bool HLXVDevice::CheckAOReport(const std::string& name, float value) {
    if (auto c = controller_.lock()) c->OnAOReport(*this, name, value);
    return false;
}

void HLXVDevice::CheckThreshold(const std::string& name, const std::string& text, float value,
                                int count) {
    if (auto c = controller_.lock()) c->OnThreshold(*this, name, text, value, count);
}

// Passes on just the number of values; the values are neither checked nor changed.
bool HLXVDevice::DoBatchCheckThreshold(std::vector<rule_value>& values) {
    if (auto c = controller_.lock()) c->OnBatchThreshold(*this, values.size());
    return false;
}

// Packs a time into seven binary bytes, year first with its high byte leading: 2024 is 0x07E8, so
// bytes 7 and 232. Fractions of a second are dropped.
ttime7 get_ttime(const boost::posix_time::ptime& t) {
    ttime7 out{};
    // Not-a-date and the infinities have no calendar fields to read, so they give seven zero
    // bytes.
    if (t.is_special()) return out;
    const auto d = t.date();
    const auto tod = t.time_of_day();
    const unsigned year = unsigned(d.year());
    out.bytes[0] = static_cast<unsigned char>(year >> 8);
    out.bytes[1] = static_cast<unsigned char>(year & 0xFF);
    out.bytes[2] = static_cast<unsigned char>(d.month().as_number());
    out.bytes[3] = static_cast<unsigned char>(d.day().as_number());
    out.bytes[4] = static_cast<unsigned char>(tod.hours());
    out.bytes[5] = static_cast<unsigned char>(tod.minutes());
    out.bytes[6] = static_cast<unsigned char>(tod.seconds());
    return out;
}
