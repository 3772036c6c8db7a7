// SPDX-License-Identifier: Apache-2.0
// Drives the built plug-in as the site host does, without a line: loads
// mirvak_419.so with dlopen, makes one device whose port is a
// pseudo-terminal made here (what the device writes is read back and
// dropped), and answers each command at once with the reply of a healthy
// unit in the fixed-point form (the device bench's fixtures, with as many
// rectifier modules as asked). Used by the plug-in cost benchmark and by the
// test that a steady round allocates nothing in the plug-in.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <json/json.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "devhost/framework/host_side.h"
#include "host/HLXSPDevice.h"
#include "host/PMBusProtocol.h"
#include "host/Provider.h"
#include "support/device_bench.h"

namespace plugin_driver {

using Bytes = std::vector<unsigned char>;

// Alarm mode 2 with every rule on and thresholds that a healthy unit keeps
// clear of (devhost's demo settings).
inline Json::Value mode2_settings() {
    Json::Value s(Json::objectValue);
    s["appSetting"]["b_mode"] = "2";
    struct Rule {
        const char* id;
        int level;
        double value;  // 0: none
    };
    static const Rule rules[] = {
        {"220600120010", 2, 0},    {"220600130010", 2, 0},    {"220600140010", 1, 0},
        {"220600160010", 3, 52.0}, {"220600170010", 3, 48.0}, {"210600320010", 2, 47.0},
        {"210600330010", 1, 45.0}, {"210600340010", 2, 57.5},
    };
    for (const Rule& r : rules) {
        Json::Value& entry = s["hostThresholds"][r.id];
        entry["level"] = r.level;
        if (r.value != 0) entry["value"] = r.value;
    }
    return s;
}

// Rectifier replies of `modules` modules (fixed-point), DATAFLAG `flag`.
inline Bytes rect_analog(int modules, unsigned char flag) {
    Bytes b = {flag, 0x14, 0xE6, static_cast<unsigned char>(modules)};        // common value, m
    for (int i = 0; i < modules; ++i) b.insert(b.end(), {0x07, 0xD0, 0x00});  // 20.0 A, k = 0
    return b;
}
inline Bytes rect_switch(int modules, unsigned char flag) {
    Bytes b = {flag, static_cast<unsigned char>(modules)};
    for (int i = 0; i < modules; ++i) b.insert(b.end(), {0x00, 0x01, 0x00, 0x00});  // states, u
    return b;
}
inline Bytes rect_alarm(int modules, unsigned char flag) {
    Bytes b = {flag, static_cast<unsigned char>(modules)};
    for (int i = 0; i < modules; ++i) b.insert(b.end(), {0x00, 0x00});  // alarm byte, u
    return b;
}

// The reply a healthy unit gives to a command; DATAFLAGs clear.
inline Bytes reply_to(unsigned char cid1, unsigned char cid2, int modules) {
    switch (cid1 << 8 | cid2) {
        case 0x4042:
            return bench::ac_analog(0x00);
        case 0x4043:
            return bench::ac_switch(0x00);
        case 0x4044:
            return bench::ac_alarm(0x00);
        case 0x4142:
            return rect_analog(modules, 0x00);
        case 0x4143:
            return rect_switch(modules, 0x00);
        case 0x4144:
            return rect_alarm(modules, 0x00);
        case 0x4242:
            return bench::dc_analog(0x00, 1, 1);
        case 0x4244:
            return bench::dc_alarm(0x00, 1, 1);
        default:
            return {0x00};
    }
}

// A pseudo-terminal whose far end this process holds.
struct Pty {
    int master = -1;
    std::string slave;

    bool open(std::string& error) {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        char name[128];
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
            ::ptsname_r(master, name, sizeof name) != 0) {
            error = "no pseudo-terminal";
            return false;
        }
        slave = name;
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
        return true;
    }
    // Drops what the device wrote.
    void drain() const {
        unsigned char buf[512];
        while (master >= 0 && ::read(master, buf, sizeof buf) > 0) {
        }
    }
    ~Pty() {
        if (master >= 0) ::close(master);
    }
};

// The plug-in, one device of it, and the replies it gets.
class Driver {
public:
    ~Driver() {
        device_.reset();  // the device's code lives in the plug-in
        if (handle_ != nullptr) ::dlclose(handle_);
    }

    bool start(const char* plugin_path, int modules, const Json::Value& settings,
               std::string& error) {
        modules_ = modules;
        handle_ = ::dlopen(plugin_path, RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) {
            error = ::dlerror();
            return false;
        }
        auto entry = reinterpret_cast<get_providers_fn>(::dlsym(handle_, "get_providers"));
        if (entry == nullptr) {
            error = "no get_providers";
            return false;
        }
        const std::vector<std::shared_ptr<Provider>> providers = entry();
        auto* factory =
            providers.empty() ? nullptr : dynamic_cast<HLXSPDeviceProvider*>(providers[0].get());
        if (factory == nullptr) {
            error = "no device provider";
            return false;
        }
        if (!pty_.open(error)) return false;
        device_.reset(factory->create());
        proto_ = dynamic_cast<PMBusProtocol*>(device_.get());
        if (proto_ == nullptr) {
            error = "the device is no PMBusProtocol";
            return false;
        }
        hostside::set_port_path(*device_, pty_.slave);
        device_->Init(host_, 101, settings);
        return true;
    }

    // One call of the gate. When it starts a round, every command is
    // answered until the round has ended; true then.
    bool gate_call() {
        if (!device_->RefreshStatus()) return false;
        answer_round();
        return true;
    }

    // The gate alone: true when it started a round.
    bool refresh() { return device_->RefreshStatus(); }

    // Answers every command of the round that the gate started, until it
    // has ended.
    void answer_round() {
        for (int exchanges = 0; exchanges < 16 && hostside::command_outstanding(*proto_);
             ++exchanges) {
            const auto& c = host_->commands.back();
            hostside::deliver_reply(*proto_, 0x20, hostside::address(*proto_), c.cid1, 0x00,
                                    reply_to(c.cid1, c.cid2, modules_));
        }
        pty_.drain();
        if (!host_->published.empty()) ++rounds_;
        alarm_reports_ = int(host_->alarms.size());
        // Only the last round is kept: the host's records stay small.
        host_->calls.clear();
        host_->commands.clear();
        host_->published.clear();
        host_->publication_ids.clear();
        host_->history.clear();
        host_->alarms.clear();
    }

    void* handle() const { return handle_; }
    int rounds() const { return rounds_; }
    // Alarm reports of the last call that ran a round.
    int alarm_reports() const { return alarm_reports_; }
    HLXSPDevice& device() { return *device_; }
    const std::shared_ptr<RecordingController>& host() const { return host_; }

private:
    void* handle_ = nullptr;
    int modules_ = 4;
    int rounds_ = 0;
    int alarm_reports_ = 0;
    Pty pty_;
    std::shared_ptr<RecordingController> host_ = std::make_shared<RecordingController>();
    std::unique_ptr<HLXSPDevice> device_;
    PMBusProtocol* proto_ = nullptr;
};

}  // namespace plugin_driver
