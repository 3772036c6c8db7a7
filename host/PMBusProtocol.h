// SPDX-License-Identifier: Apache-2.0
// Command/response frame protocol on the serial line (YD/T 1363.3 framing).
// The device derives from it: it writes commands with write_pmbus_cmd and
// reads each accepted reply through frame_ in process_payload.
#pragma once

#include <memory>

#include "host/HLXSPDevice.h"

struct PMBusLineState;

class PMBusProtocol : public HLXSPDevice {
public:
    PMBusProtocol();
    ~PMBusProtocol() override;

    void process(const unsigned char* data, unsigned int count) override;
    // Called once per accepted reply with frame_ pointing at it.
    virtual int process_payload() { return 0; }
    // Error path: reports the reason and ends the outstanding command.
    virtual void process_error();

    bool write_pmbus_cmd(unsigned char cid1, unsigned char cid2);
    bool write_pmbus_cmd(unsigned char cid1, unsigned char cid2, const unsigned char* info,
                         int length);
    // Reads the host's own keys of the settings object.
    bool InitSetting(const Json::Value& settings) override;

protected:
    const unsigned char* frame_ = nullptr;
    int step_ = 10;
    unsigned char ver_ = 0x20;

private:
    // The host's own part (the line the device is on, its address, the
    // outstanding command), defined by the host.
    friend struct PMBusLineState;
    std::unique_ptr<PMBusLineState> line_;
};
