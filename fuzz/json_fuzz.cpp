// The device's two JSON inputs from arbitrary text. The first byte chooses
// the input, the rest is the text:
//   even: the settings object, through Init and the whole InitSetting chain,
//         then one evaluation of the alarm rules with what it configured;
//   odd:  the body of a code-310 parameter-setting request, in a buffer of
//         exactly its size.
// Nothing here catches what the device throws: an exception escaping a host
// call aborts the run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "support/probe.h"

namespace {

struct Quiet {
    Quiet() {
        // The device's diagnostic lines would slow the fuzzer down.
        if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    }
};

void check(bool ok) {
    if (!ok) std::abort();
}

// The settings as the site host would hand them over: only text that the
// JSON library makes into a value reaches the device.
bool parse_settings(const char* text, size_t size, Json::Value& root) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    try {
        return reader->parse(text, text + size, &root, &errors);
    } catch (const std::exception&) {
        return false;  // nested too deeply for the library: no value at all
    }
}

void settings(const char* text, size_t size) {
    Json::Value root;
    if (!parse_settings(text, size, root)) return;
    auto host = std::make_shared<RecordingController>();
    MirvakProbe dev;
    dev.Init(host, 77, root);
    check(rec::u32_le(dev.bytes()) == 77);
    dev.RunCheckThreshold();
    // Every report carries a level other than 0 and a key with its id.
    for (const AlarmReport& r : host->alarms) check(r.level != 0 && !r.key.empty());
    check(host->commands.empty());
}

void parameter_setting(const uint8_t* body, size_t size) {
    auto host = std::make_shared<RecordingController>();
    MirvakProbe dev;
    dev.Init(host, 77, Json::Value());
    std::unique_ptr<uint8_t[]> exact(new uint8_t[size ? size : 1]);
    if (size) std::memcpy(exact.get(), body, size);
    int32_t out = 0x5A5A5A5A;
    int written = -7;
    const int r = dev.DeviceIoControl(310, exact.get(), int(size), &out, 4, written);
    check(r == 0 || r == -1);
    check(out == 0x5A5A5A5A && written == -7);
    check(dev.step_ == 310 && dev.cmd_result_ == -1);
    check(host->commands.size() <= 1);
    if (r == -1) check(host->commands.empty());
    for (const auto& c : host->commands) {
        check(c.cid1 == 0x42 && c.cid2 == 0x48 && c.info.size() == 5);
        check(c.info[0] == 0xDC || c.info[0] == 0xDB);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Quiet quiet;
    if (size < 1) return 0;
    if (data[0] & 1)
        parameter_setting(data + 1, size - 1);
    else
        settings(reinterpret_cast<const char*>(data + 1), size - 1);
    return 0;
}
