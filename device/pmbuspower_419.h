// SPDX-License-Identifier: Apache-2.0
// The power-system logic: poll cycle, decoding, alarms, queries, control.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "device/UniDataDevice.h"

template <typename Data, int PubId>
class pmbuspower_419 : public UniDataDevice<Data, PMBusProtocol, PubId> {
    using Uni = UniDataDevice<Data, PMBusProtocol, PubId>;

public:
    pmbuspower_419() {
        this->baud_rate_ = 9600;
        this->sp_option_ = 1;
        this->ver_ = 0x20;
        // Room for the longest texts once, so that no round allocates.
        volts_text_.reserve(128);
        freq_text_.reserve(64);
    }
    ~pmbuspower_419() override {}

    float Get_Value(unsigned int index, const std::string& name) const override;
    int DeviceIoControl(int code, const void* in, int inLen, void* out, int outLen,
                        int& outWritten) override;
    bool InitSetting(const Json::Value& settings) override;
    bool RefreshStatus() override;
    int process_payload() override;
    void RunCheckThreshold() override;

    // Reply decoders over (pointer into INFO, bytes available): bytes
    // consumed, or -1.
    int parse40_41(const unsigned char* p, int len);
    int parse40_42(const unsigned char* p, int len);
    int parse40_43(const unsigned char* p, int len);
    int parse40_44(const unsigned char* p, int len);
    int parse41_41(const unsigned char* p, int len);
    int parse41_42(const unsigned char* p, int len);
    int parse41_43(const unsigned char* p, int len);
    int parse41_44(const unsigned char* p, int len);
    int parse42_41(const unsigned char* p, int len);
    int parse42_42(const unsigned char* p, int len);
    int parse42_41_2(const unsigned char* p, int len);
    int parse42_42_2(const unsigned char* p, int len);
    int parse42_44(const unsigned char* p, int len);
    int parse42_44_2(const unsigned char* p, int len);

protected:
    int cmd_result_ = -1;
    unsigned char cmd_info_ = 1;
    unsigned char rect_data_flag_ = 0;
    bool has_ac_ = true;
    bool has_dc_ = false;
    int no_dc_number_ = -1;
    bool has_a_ = true;
    bool has_b_ = true;
    bool has_c_ = true;
    int dc_i_adjust_ = 1;
    bool float_mode_ = true;

private:
    bool pause_over();

    // The gate's last answer, for the second of time() and the stamp it
    // was worked out for.
    std::time_t gate_second_ = 0;
    boost::posix_time::ptime gate_stamp_;
    bool gate_known_ = false;
    bool gate_open_ = false;
    // Description texts of the alarm rules, rebuilt every round in place.
    std::string volts_text_;
    std::string freq_text_;
    std::string dc_text_;
};

#include "device/pmbuspower_419_decode.inl"
#include "device/pmbuspower_419_ops.inl"
#include "device/pmbuspower_419_poll.inl"
