// SPDX-License-Identifier: Apache-2.0
// What devhost asks of the framework's objects beyond the contract: a
// device's port, its outstanding command, its address and errors, and the
// alarm machinery's state. The state itself is the framework's own
// (host_state.h), behind the opaque pointers of the host/ classes.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "host/PMBusProtocol.h"

namespace hostside {

// HLXVDevice: an alarm key's state, set from outside too (the open alarms of
// a restart); the levels and thresholds in effect; why the last InitSetting
// refused "hostThresholds" (empty when they were taken).
bool alarm_active(const HLXVDevice& d, const std::string& key);
void set_alarm_state(HLXVDevice& d, const std::string& key, bool active);
const std::map<std::string, int>& threshold_levels(const HLXVDevice& d);
const std::map<std::string, float>& threshold_values(const HLXVDevice& d);
const std::string& threshold_settings_error(const HLXVDevice& d);

// HLXSPDevice: the port and the outstanding command.
bool port_open(const HLXSPDevice& d);
int port_fd(const HLXSPDevice& d);
const std::string& port_path(const HLXSPDevice& d);
void set_port_path(HLXSPDevice& d, const std::string& path);
const std::string& last_port_error(const HLXSPDevice& d);
int baud_rate(const HLXSPDevice& d);
bool command_outstanding(const HLXSPDevice& d);
// When the outstanding command's reply is due.
std::chrono::steady_clock::time_point command_deadline(const HLXSPDevice& d);
// Reads what the port has now and hands it to process(), without blocking.
// Bytes read (0 when there was nothing), or -1 when the port is not open or
// was lost meanwhile (then it is closed and reported; the next OpenPort
// opens it again). With `hangup_is_end` a hang-up is the far end ending:
// the port is closed and the outstanding command ended without a report.
int read_available(HLXSPDevice& d, bool hangup_is_end = false);
// The port has gone: closes it, ends the outstanding command (its reply
// cannot come) and reports `reason` to the controller.
void port_lost(HLXSPDevice& d, const std::string& reason);

// PMBusProtocol: the unit's address and response time-out (its settings),
// the last error and why the settings were refused.
unsigned char address(const PMBusProtocol& d);
std::chrono::milliseconds response_timeout(const PMBusProtocol& d);
const std::string& last_error(const PMBusProtocol& d);
const std::string& settings_error(const PMBusProtocol& d);
// A whole-number setting, as the frame layer reads its keys: a JSON number
// or decimal text, the whole of it, within 64 bits (a fraction, a number
// beyond 64 bits and text with anything but the digits are not one).
bool setting_integer(const Json::Value& v, long long& out);
// Ends the outstanding command when its reply is overdue; true if it did.
bool check_timeout(PMBusProtocol& d, std::chrono::steady_clock::time_point now);
// Hands a decoded reply (header, LENID, INFO) to the device.
int deliver_reply(PMBusProtocol& d, unsigned char ver, unsigned char adr, unsigned char cid1,
                  unsigned char rtn, const std::vector<unsigned char>& info);
// Until when the device's port need not be watched: a frame under way
// cannot be whole before then (hostline::FrameLine::quiet_until); min()
// when it is to be watched.
std::chrono::steady_clock::time_point quiet_until(const PMBusProtocol& d);
// True, once, when that time has come and the port is to be read now
// (hostline::FrameLine::quiet_over).
bool quiet_over(PMBusProtocol& d, std::chrono::steady_clock::time_point now);
// Reports `reason` through the device's error path.
void report_error(PMBusProtocol& d, const std::string& reason);

}  // namespace hostside
