// SPDX-License-Identifier: Apache-2.0
// Virtual device: settings, analog outputs, thresholds and alarms,
// publication and history.
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <json/json.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/VDeviceInterface.h"
#include "host/rule_value.h"

class HLXController;
struct HLXVDeviceHost;

class HLXVDevice : public VDeviceInterface {
public:
    HLXVDevice();
    ~HLXVDevice() override;

    virtual void Reset();
    virtual bool InitV(HLXVDevice* parent, unsigned int data_id, const Json::Value& settings);
    virtual bool Init(std::weak_ptr<HLXController> controller, unsigned int data_id,
                      const Json::Value& settings);
    virtual bool InitSetting(const Json::Value& settings);
    virtual bool IsSupportDevice(const std::string& type) const;
    virtual std::shared_ptr<HLXVDevice> GetChildVDevice(unsigned int /*index*/) {
        return std::shared_ptr<HLXVDevice>();
    }
    virtual std::vector<std::shared_ptr<HLXVDevice>> GetAllChildVDevices() {
        return std::vector<std::shared_ptr<HLXVDevice>>();
    }
    virtual bool SendSP(int publication_id, const unsigned char* data, unsigned int length,
                        bool flag);
    virtual bool SendDelayData(int delay);
    virtual bool SendDoData(int channel, char value);
    virtual int ReadDi(int channel);
    virtual float ReadAi(int channel);
    virtual float Get_SP_Value(unsigned int index, const std::string& name);

    // Alarm machinery: the host keeps each key's active state and reports
    // when an alarm starts and ends.
    bool CheckThresholdBool(int level, const std::string& key, const std::string& id,
                            const std::string& description, const std::string& name, bool active,
                            unsigned short kind);
    bool SaveDeviceHistory(const unsigned char* data, unsigned int length);
    bool CheckAOReport(const std::string& name, float value);
    void CheckThreshold(const std::string& name, const std::string& text, float value, int count);
    bool DoBatchCheckThreshold(std::vector<rule_value>& values);

protected:
    std::weak_ptr<HLXController> controller_;
    unsigned short round_state_ = 0;
    boost::posix_time::ptime last_update_;
    bool data_ready_ = false;
    std::vector<rule_value> rule_values_;
    bool alarm_changed_ = false;
    std::vector<std::string> ao_names_;
    std::map<std::string, float> ao_values_;
    std::map<std::string, int> threshold_levels_;
    std::map<std::string, float> threshold_values_;

private:
    // The host's own part, defined by the host.
    friend struct HLXVDeviceHost;
    std::unique_ptr<HLXVDeviceHost> host_;
};

// The standard's 7-byte local date and time: year (high byte first), month,
// day, hour, minute, second.
struct ttime7 {
    unsigned char bytes[7];
};
ttime7 get_ttime(const boost::posix_time::ptime& t);
