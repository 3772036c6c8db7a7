// SPDX-License-Identifier: Apache-2.0
// The device's two JSON inputs from arbitrary text. The first byte chooses
// the input, the rest is the text:
//   even: the settings, read by devhost's own settings reader (which must
//         refuse, never throw), then every unit through Init and the whole
//         InitSetting chain, twice, and one evaluation of the alarm rules
//         with what it configured;
//   odd:  the body of a code-310 parameter-setting request, in a buffer of
//         exactly its size.
// Nothing here catches what the code under test throws: an exception
// escaping it aborts the run.
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "devhost/config/settings.h"
#include "devhost/framework/host_side.h"
#include "fuzz/fuzz_device.h"

namespace {

// What InitSetting configured, to compare two calls.
struct Configured {
    bool has_ac, has_dc, has_a, has_b, has_c;
    int no_dc_number, dc_i_adjust, b_mode;
    std::map<std::string, std::string> alarm_ids, signal_names;
    std::string settings_error, threshold_error;
    unsigned char address;

    explicit Configured(const fuzz::LineDevice& d)
        : has_ac(d.has_ac_),
          has_dc(d.has_dc_),
          has_a(d.has_a_),
          has_b(d.has_b_),
          has_c(d.has_c_),
          no_dc_number(d.no_dc_number_),
          dc_i_adjust(d.dc_i_adjust_),
          b_mode(d.b_mode_),
          alarm_ids(d.alarm_ids_),
          signal_names(d.signal_names_),
          settings_error(hostside::settings_error(d)),
          threshold_error(hostside::threshold_settings_error(d)),
          address(hostside::address(d)) {}
    bool operator==(const Configured& o) const {
        return has_ac == o.has_ac && has_dc == o.has_dc && has_a == o.has_a && has_b == o.has_b &&
               has_c == o.has_c && no_dc_number == o.no_dc_number && dc_i_adjust == o.dc_i_adjust &&
               b_mode == o.b_mode && alarm_ids == o.alarm_ids && signal_names == o.signal_names &&
               settings_error == o.settings_error && threshold_error == o.threshold_error &&
               address == o.address;
    }
};

void settings(const char* text, size_t size) {
    std::vector<Json::Value> units;
    std::string error;
    if (!devhost::parse_settings(std::string(text, size), "fuzz", units, error)) {
        FUZZ_CHECK(!error.empty() && error.find('\n') == std::string::npos);
        return;
    }
    FUZZ_CHECK(!units.empty());
    for (const Json::Value& unit : units) {
        FUZZ_CHECK(unit.isObject());
        auto host = std::make_shared<RecordingController>();
        fuzz::LineDevice dev;
        dev.Init(host, 77, unit);
        FUZZ_CHECK(rec::u32_le(dev.bytes()) == 77);
        // Settings read again change nothing: each call applies what it finds.
        const Configured first(dev);
        dev.Init(host, 77, unit);
        FUZZ_CHECK(Configured(dev) == first);
        dev.RunCheckThreshold();
        // Every report carries a level other than 0 and a key with its id.
        for (const AlarmReport& r : host->alarms) FUZZ_CHECK(r.level != 0 && !r.key.empty());
        FUZZ_CHECK(host->commands.empty());
    }
}

void parameter_setting(const uint8_t* body, size_t size) {
    auto host = std::make_shared<RecordingController>();
    fuzz::LineDevice dev;
    dev.Init(host, 77, Json::Value());
    std::unique_ptr<uint8_t[]> exact(new uint8_t[size ? size : 1]);
    if (size) std::memcpy(exact.get(), body, size);
    int32_t out = 0x5A5A5A5A;
    int written = -7;
    const int r = dev.DeviceIoControl(310, exact.get(), int(size), &out, 4, written);
    FUZZ_CHECK(r == 0 || r == -1);
    FUZZ_CHECK(out == 0x5A5A5A5A && written == -7);
    FUZZ_CHECK(dev.step_ == 310 && dev.cmd_result_ == -1);
    FUZZ_CHECK(host->commands.size() <= 1);
    if (r == -1) FUZZ_CHECK(host->commands.empty());
    for (const auto& c : host->commands) {
        FUZZ_CHECK(c.cid1 == 0x42 && c.cid2 == 0x48 && c.info.size() == 5);
        FUZZ_CHECK(c.info[0] == 0xDC || c.info[0] == 0xDB);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet();
    if (size < 1) return 0;
    if (data[0] & 1)
        parameter_setting(data + 1, size - 1);
    else
        settings(reinterpret_cast<const char*>(data + 1), size - 1);
    return 0;
}
