// UniDataDevice: settings, round completion and the cache.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <vector>

// Reading the JSON settings without letting jsoncpp throw: member lookups
// only on objects, text conversion only of values that have a text form.
namespace mirvak_settings {

// The member `key` of `v` when `v` is an object and the member is present
// and not null; otherwise none.
inline const Json::Value* member(const Json::Value& v, const char* key) {
    if (!v.isObject()) return nullptr;
    const Json::Value& m = v[key];
    return m.isNull() ? nullptr : &m;
}

inline const Json::Value* object_member(const Json::Value& v, const char* key) {
    const Json::Value* m = member(v, key);
    return m != nullptr && m->isObject() ? m : nullptr;
}

// Arrays and objects have no text form (asString would throw): such a value
// is treated as absent, with a line that names it.
inline bool text_of(const Json::Value& v, const std::string& path, unsigned data_id,
                    std::string& out) {
    if (v.isArray() || v.isObject()) {
        std::cout << "InitSetting " << data_id << " " << path << " has no text form, ignored"
                  << std::endl;
        return false;
    }
    out = v.asString();
    return true;
}

// A number setting: the value's text form read by the atoi rule. False when
// the key is absent, null or has no text form; `out` is then untouched.
inline bool read_number(const Json::Value& app, const char* key, unsigned data_id, int& out) {
    const Json::Value* v = member(app, key);
    std::string text;
    if (v == nullptr || !text_of(*v, std::string("appSetting.") + key, data_id, text)) return false;
    out = std::atoi(text.c_str());
    return true;
}

}  // namespace mirvak_settings

template <typename Data, typename Base, int PubId>
bool UniDataDevice<Data, Base, PubId>::LoadFromCache(const unsigned char* data, int length) {
    if (length != kRecordSize || data == nullptr) return false;
    std::memcpy(&data_, data, sizeof data_);
    this->data_ready_ = true;
    this->RoundDone();
    return true;
}

template <typename Data, typename Base, int PubId>
void UniDataDevice<Data, Base, PubId>::RoundDone() {
    this->data_ready_ = true;
    // With the local clock unusable the round still publishes and is
    // evaluated, but carries no time: the stamp is no date (the value query
    // then refuses the record as timed out, and the next round may start as
    // soon as the clock is usable again) and the time bytes are zeros.
    boost::posix_time::ptime now;
    if (clock_.now(now)) {
        this->last_update_ = now;
        const ttime7 t = get_ttime(now);
        std::memcpy(data_.time, t.bytes, sizeof t.bytes);
    } else {
        this->last_update_ = boost::posix_time::ptime(boost::posix_time::not_a_date_time);
        std::memset(data_.time, 0, sizeof data_.time);
    }
    // Published before the alarms of the round are evaluated; the history
    // copy is taken after them and carries the same bytes.
    this->SendSP(PubId, record_bytes(), sizeof data_, false);
    this->Reset();
    this->round_state_ = 1;
    this->alarm_changed_ = false;
    this->RunCheckThreshold();
    for (std::size_t i = 0; i < this->ao_names_.size(); ++i) {
        const std::string& name = this->ao_names_[i];
        const auto it = this->ao_values_.find(name);
        if (it == this->ao_values_.end()) continue;
        const float value = it->second;
        if (this->CheckAOReport(name, value)) this->alarm_changed_ = true;
        this->CheckThreshold(name, std::string(), value, 1);
    }
    std::cout << "rvSize is " << this->rule_values_.size() << std::endl;
    if (this->DoBatchCheckThreshold(this->rule_values_)) this->alarm_changed_ = true;
    this->SaveDeviceHistory(record_bytes(), sizeof data_);
    this->rule_values_.clear();
}

template <typename Data, typename Base, int PubId>
bool UniDataDevice<Data, Base, PubId>::InitSetting(const Json::Value& settings) {
    namespace js = mirvak_settings;
    store_data_id();
    const unsigned id = rec::u32_le(record_bytes());
    if (const Json::Value* app = js::object_member(settings, "appSetting")) {
        if (js::read_number(*app, "b_mode", id, b_mode_))
            std::cout << "InitSetting " << id << " b_mode_:" << b_mode_ << std::endl;
    }
    if (b_mode_ == 3) {
        std::cout << "here 1" << std::endl;
        const Json::Value* thresholds = js::member(settings, "thresholdSetting");
        if (thresholds != nullptr && thresholds->isArray()) {
            std::cout << "InitSetting " << id << " thresholdSetting has no keys, ignored"
                      << std::endl;
            thresholds = nullptr;
        }
        if (thresholds != nullptr) {
            std::cout << "here 2" << std::endl;
            // A text or number has no members to visit.
            std::vector<std::string> keys;
            if (thresholds->isObject()) keys = thresholds->getMemberNames();
            std::sort(keys.begin(), keys.end());
            for (const std::string& key : keys) {
                std::cout << "here " << key << std::endl;
                const Json::Value& entry = (*thresholds)[key];
                if (!entry.isObject()) continue;
                const std::string where = "thresholdSetting." + key + ".";
                std::string text;
                if (const Json::Value* v = js::member(entry, "SignalName"))
                    if (js::text_of(*v, where + "SignalName", id, text)) signal_names_[key] = text;
                std::string ids;
                for (const char* part : {"NMAlarmID", "ID", "SignalNumber"}) {
                    const Json::Value* v = js::member(entry, part);
                    if (v != nullptr && js::text_of(*v, where + part, id, text))
                        ids += text;
                    else
                        std::cout << id << " " << part << " is missing" << std::endl;
                    ids += ";";
                }
                std::cout << "mobile:" << key << ":" << ids
                          << " level:" << this->threshold_levels_[key]
                          << " value:" << this->threshold_values_[key] << std::endl;
                alarm_ids_[key] = ids;
            }
        }
    }
    return Base::InitSetting(settings);
}
