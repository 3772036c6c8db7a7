// SPDX-License-Identifier: Apache-2.0
// The host's controller: where a device's publications, history, alarm
// reports, output checks and line traffic end up. Devices hold it weakly.
// The development host and the tests derive from it to observe a device.
#pragma once

#include <string>
#include <vector>

class HLXVDevice;

// Everything a device passes with one CheckThresholdBool call, plus what the
// host made of it.
struct AlarmReport {
    int level = 0;
    std::string key;
    std::string id;
    std::string description;
    std::string name;
    bool active = false;
    unsigned short kind = 0;
    bool started = false;  // this report raised the alarm
    bool ended = false;    // this report cleared the alarm
};

class HLXController {
public:
    virtual ~HLXController();

    virtual void OnPublish(HLXVDevice& device, int publication_id, const unsigned char* data,
                           unsigned int length, bool flag);
    virtual void OnHistory(HLXVDevice& device, const unsigned char* data, unsigned int length);
    virtual void OnAlarm(HLXVDevice& device, const AlarmReport& report);
    virtual void OnAOReport(HLXVDevice& device, const std::string& name, float value);
    virtual void OnThreshold(HLXVDevice& device, const std::string& name, const std::string& text,
                             float value, int count);
    virtual void OnBatchThreshold(HLXVDevice& device, std::size_t rule_count);
    virtual void OnReset(HLXVDevice& device);
    virtual void OnPortOpened(HLXVDevice& device);
    // A command the frame layer is about to send: INFO as the device gave it,
    // and the wire frame it became.
    virtual void OnCommand(HLXVDevice& device, unsigned char cid1, unsigned char cid2,
                           const std::vector<unsigned char>& info, const std::string& wire);
    // A checked reply handed to the device (RTN 0x00, matching the command).
    virtual void OnReply(HLXVDevice& device, unsigned char cid1, unsigned char rtn,
                         const std::vector<unsigned char>& info);
    // The frame layer's error path: a bad frame, an error reply, a time-out.
    virtual void OnFrameError(HLXVDevice& device, const std::string& reason);
};
