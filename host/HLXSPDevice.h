// SPDX-License-Identifier: Apache-2.0
// Device on a serial port: the port itself and the gate of the polling
// schedule.
#pragma once

#include <memory>

#include "host/HLXVDevice.h"

struct HLXSPDeviceHost;

enum class EnumParity { None = 0, Odd = 1, Even = 2 };

class HLXSPDevice : public HLXVDevice {
public:
    HLXSPDevice();
    ~HLXSPDevice() override;

    void Reset() override;
    bool Init(std::weak_ptr<HLXController> controller, unsigned int data_id,
              const Json::Value& settings) override;

    // Gate of the polling schedule: true when a round may start now (port
    // open, no command outstanding or the outstanding one timed out).
    virtual bool RefreshStatus();
    virtual void process(const unsigned char* data, unsigned int count);
    virtual bool IsProcessing();
    virtual bool IsStalled();
    virtual int SendData(const unsigned char* data, unsigned int count);
    virtual int SendParityData(const unsigned char* data, unsigned int count, EnumParity parity);
    virtual bool OpenPort();
    virtual void ClosePort();

protected:
    int run_state_ = 0;
    unsigned char sp_option_ = 0;
    int baud_rate_ = 9600;

private:
    // The host's own part (the port, the outstanding command), defined by
    // the host.
    friend struct HLXSPDeviceHost;
    std::unique_ptr<HLXSPDeviceHost> host_;
};
