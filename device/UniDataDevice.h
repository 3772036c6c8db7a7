// SPDX-License-Identifier: Apache-2.0
// Generic record handling: one telemetry record of type Data, published
// under PubId at the end of every round and accepted back from the cache.
#pragma once

#include <json/json.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>

#include "device/local_clock.h"
#include "host/HLXController.h"
#include "host/PMBusProtocol.h"
#include "record/encoding.h"

template <typename Data, typename Base, int PubId>
class UniDataDevice : public Base {
public:
    static constexpr int kPublicationId = PubId;
    static constexpr int kRecordSize = int(sizeof(Data));

    UniDataDevice() { std::memset(&data_, 0, sizeof data_); }
    ~UniDataDevice() override {}

    using Base::LoadFromCache;
    bool LoadFromCache(const unsigned char* data, int length) override;
    void RoundDone() override;
    bool InitSetting(const Json::Value& settings) override;
    int process_payload() override = 0;
    virtual void RunCheckThreshold() {}

protected:
    Data data_;
    int b_mode_ = 1;
    std::map<std::string, std::string> alarm_ids_;
    std::map<std::string, std::string> signal_names_;
    // The local clock; a cache, so that queries may read it too.
    mutable mirvak_clock::LocalClock clock_;

    unsigned char* record_bytes() { return reinterpret_cast<unsigned char*>(&data_); }
    void store_data_id() { rec::put_u32_le(record_bytes(), this->data_id_); }
};

#include "device/UniDataDevice.inl"
