// SPDX-License-Identifier: Apache-2.0
// Test access to a device's state, and a controller that records every call
// the device makes into the host.
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "devhost/framework/host_state.h"
#include "device/mirvak_419.h"
#include "host/HLXController.h"

// A mirvak_419 whose members a test may read and set.
class MirvakProbe : public mirvak_419 {
public:
    using mirvak_419::alarm_changed_;
    using mirvak_419::alarm_ids_;
    using mirvak_419::ao_names_;
    using mirvak_419::ao_values_;
    using mirvak_419::b_mode_;
    using mirvak_419::baud_rate_;
    using mirvak_419::cmd_info_;
    using mirvak_419::cmd_result_;
    using mirvak_419::data_;
    using mirvak_419::data_id_;
    using mirvak_419::data_ready_;
    using mirvak_419::dc_i_adjust_;
    using mirvak_419::float_mode_;
    using mirvak_419::frame_;
    using mirvak_419::has_a_;
    using mirvak_419::has_ac_;
    using mirvak_419::has_b_;
    using mirvak_419::has_c_;
    using mirvak_419::has_dc_;
    using mirvak_419::last_update_;
    using mirvak_419::no_dc_number_;
    using mirvak_419::rect_data_flag_;
    using mirvak_419::round_state_;
    using mirvak_419::rule_values_;
    using mirvak_419::run_state_;
    using mirvak_419::signal_names_;
    using mirvak_419::sp_option_;
    using mirvak_419::step_;
    using mirvak_419::threshold_levels_;
    using mirvak_419::threshold_values_;
    using mirvak_419::use_controller_db_;
    using mirvak_419::ver_;

    // Views data_ as raw bytes, which C++ allows through unsigned char, so a test can compare or
    // patch it by byte offset. The pointer aims into the probe itself: it carries no length and
    // dies with the device.
    const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(&data_); }
    unsigned char* bytes() { return reinterpret_cast<unsigned char*>(&data_); }
};

// Every call into the host, in order, as one line of text each (for order
// checks), plus the details a test looks at.
struct RecordingController : HLXController {
    // Holds its own copies of the info bytes and the wire text, so a test can look at them after
    // the call that passed them has returned.
    struct Command {
        unsigned char cid1, cid2;
        std::vector<unsigned char> info;
        std::string wire;
    };
    // Shared by the handlers below, so its indexes do not match those of the detail lists: after
    // one alarm and one command it has two entries, while alarms and commands have one each.
    std::vector<std::string> calls;
    std::vector<std::vector<unsigned char>> published;
    // Grows together with published, so entry i here is the id of the bytes in published[i].
    std::vector<int> publication_ids;
    std::vector<std::vector<unsigned char>> history;
    std::vector<AlarmReport> alarms;
    std::vector<Command> commands;
    std::vector<std::string> errors;
    std::vector<std::string> ao_reports;
    std::vector<std::string> thresholds;
    int resets = 0;
    int ports_opened = 0;

    void OnPublish(HLXVDevice&, int id, const unsigned char* d, unsigned n, bool) override {
        calls.push_back("SendSP");
        publication_ids.push_back(id);
        // Copies the n bytes rather than keeping the pointer; n of 0 still adds an empty entry, so
        // the publication is counted.
        published.emplace_back(d, d + n);
    }
    void OnHistory(HLXVDevice&, const unsigned char* d, unsigned n) override {
        calls.push_back("SaveDeviceHistory");
        history.emplace_back(d, d + n);
    }
    void OnAlarm(HLXVDevice&, const AlarmReport& r) override {
        calls.push_back("CheckThresholdBool " + r.key);
        alarms.push_back(r);
    }
    // The value is dropped: a test can check which names were reported and in what order, but not
    // with what number.
    void OnAOReport(HLXVDevice&, const std::string& name, float) override {
        calls.push_back("CheckAOReport " + name);
        ao_reports.push_back(name);
    }
    void OnThreshold(HLXVDevice&, const std::string& name, const std::string&, float,
                     int) override {
        calls.push_back("CheckThreshold " + name);
        thresholds.push_back(name);
    }
    void OnBatchThreshold(HLXVDevice&, std::size_t n) override {
        // The count is kept only in the text: a batch of 3 is recorded as "DoBatchCheckThreshold
        // 3".
        calls.push_back("DoBatchCheckThreshold " + std::to_string(n));
    }
    void OnReset(HLXVDevice&) override {
        calls.push_back("Reset");
        ++resets;
    }
    void OnPortOpened(HLXVDevice&) override {
        calls.push_back("OpenPort");
        ++ports_opened;
    }
    // Runs before each command goes out (a bench drains its pty here).
    std::function<void()> before_send;

    void OnCommand(HLXVDevice&, unsigned char cid1, unsigned char cid2,
                   const std::vector<unsigned char>& info, const std::string& wire) override {
        // Calling an empty std::function throws, hence the test. The hook runs before the command
        // is recorded, so inside it commands does not hold this one yet.
        if (before_send) before_send();
        char buf[32];
        // A byte takes two hex digits, padded with a zero, so the text is 13 characters and fits:
        // 0x42 and 0x05 give "command 42/05".
        std::snprintf(buf, sizeof buf, "command %02X/%02X", cid1, cid2);
        calls.push_back(buf);
        commands.push_back({cid1, cid2, info, wire});
    }
    void OnFrameError(HLXVDevice&, const std::string& reason) override {
        calls.push_back("error " + reason);
        errors.push_back(reason);
    }
};
