// SPDX-License-Identifier: Apache-2.0
// The host's own part of the framework's classes: what the contract headers
// (host/) leave to the implementer, each behind its class's opaque pointer.
// Only the framework's sources (and the tests that set a device's state)
// include this; the rest of devhost reaches the state through host_side.h.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "devhost/framework/frame_line.h"
#include "host/PMBusProtocol.h"

// HLXVDevice::host_: the alarm machinery's own state.
struct HLXVDeviceHost {
    std::map<std::string, bool> alarm_states;  // active state per alarm key
    // Why the last InitSetting refused "hostThresholds"; empty when taken.
    std::string threshold_settings_error;

    static HLXVDeviceHost& of(HLXVDevice& d) { return *d.host_; }
    static const HLXVDeviceHost& of(const HLXVDevice& d) { return *d.host_; }
    // The levels and thresholds in effect (members the contract names).
    static std::map<std::string, int>& levels(HLXVDevice& d) { return d.threshold_levels_; }
    static std::map<std::string, float>& values(HLXVDevice& d) { return d.threshold_values_; }
    static const std::map<std::string, int>& levels(const HLXVDevice& d) {
        return d.threshold_levels_;
    }
    static const std::map<std::string, float>& values(const HLXVDevice& d) {
        return d.threshold_values_;
    }
};

// HLXSPDevice::host_: the port and the outstanding command.
struct HLXSPDeviceHost {
    std::string port_path;
    std::string port_error;
    int fd = -1;
    bool port_is_tty = false;
    bool command_outstanding = false;
    std::chrono::steady_clock::time_point command_deadline{};

    static HLXSPDeviceHost& of(HLXSPDevice& d) { return *d.host_; }
    static const HLXSPDeviceHost& of(const HLXSPDevice& d) { return *d.host_; }
    static std::shared_ptr<HLXController> controller(HLXSPDevice& d) {
        return d.controller_.lock();
    }
    static int baud_rate(const HLXSPDevice& d) { return d.baud_rate_; }
};

// PMBusProtocol::line_: the line the device is on, its address and
// response time-out, and the command on the wire.
struct PMBusLineState {
    std::shared_ptr<hostline::FrameLine> line;
    // Commands the device has written so far; tells whether process_payload
    // wrote one.
    unsigned long commands_written = 0;
    unsigned char address = 1;
    std::chrono::milliseconds response_timeout{1000};
    unsigned char outstanding_cid1 = 0;
    unsigned char outstanding_cid2 = 0;
    std::string last_error;
    std::string settings_error;
    // The reply as the device reads it through frame_.
    std::vector<unsigned char> frame_buffer;

    static PMBusLineState& of(PMBusProtocol& d) { return *d.line_; }
    static const PMBusLineState& of(const PMBusProtocol& d) { return *d.line_; }
    // frame_ at the reply the device is to read.
    static void point_frame(PMBusProtocol& d) { d.frame_ = of(d).frame_buffer.data(); }
    static unsigned char ver(const PMBusProtocol& d) { return d.ver_; }
    static std::shared_ptr<HLXController> controller(PMBusProtocol& d) {
        return d.controller_.lock();
    }
};
