// SPDX-License-Identifier: Apache-2.0
// The host's frame layer with the real device: line bytes go into
// PMBusProtocol::process, checked replies through reply delivery into
// process_payload, interleaved with round starts, reply time-outs, control
// requests, value queries and cache loads, as the input says.
//
// Input: a configuration byte and an address byte (both go through the
// settings, as a host gives them), then operations, each an opcode byte and
// its operands. A reply is encoded for the outstanding command, so that the
// device sees replies of every shape; the opcode may spoil its address,
// group, return code or one character.
//
// Checked after every operation: nothing but the value query's
// std::out_of_range leaves the device, and that with one of its three
// messages; the step is one the device knows; every command on the line is
// a whole frame to this unit that reads back as what the device wrote;
// every publication is the 763-byte record under 5535 with the unit's data
// id (or the cache image's), its history copy alike.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "devhost/framework/host_side.h"
#include "fuzz/fuzz_device.h"
#include "protocol/yd1363.h"

namespace {

constexpr unsigned kDataId = 77;

using fuzz::Input;

const char* const kSignalIds[] = {"419500201001", "419500201002", "419500201003",
                                  "419500200001", "419500200002", "419500200003",
                                  "419500600001", "419500601001", "419500602001"};
const char* const kRefusals[] = {"数据未就绪", "数据已超时", "不支持变量"};

struct Run {
    std::shared_ptr<RecordingController> host = std::make_shared<RecordingController>();
    fuzz::LineDevice dev;
    unsigned char address = 1;
    unsigned expected_id = kDataId;  // the data id a publication carries

    void line(const std::string& wire, Input& in) {
        // In pieces, as a serial port delivers them.
        const auto* b = reinterpret_cast<const unsigned char*>(wire.data());
        size_t at = 0;
        while (at < wire.size()) {
            size_t piece = 1 + in.byte() % 64;
            piece = std::min(piece, wire.size() - at);
            dev.process(b + at, unsigned(piece));
            at += piece;
        }
    }

    void reply(uint8_t op, Input& in) {
        size_t len = in.byte();
        if (op & 0x10) len |= size_t(in.byte() & 0x07) << 8;  // up to 2047
        const std::vector<uint8_t> info = in.bytes(len);
        const unsigned char cid1 = PMBusLineState::of(dev).outstanding_cid1;
        uint8_t adr = address, group = cid1, rtn = 0;
        switch ((op >> 5) & 0x07) {
            case 1:
                rtn = in.byte();
                break;
            case 2:
                adr = in.byte();
                break;
            case 3:
                group = in.byte();
                break;
            default:
                break;
        }
        std::string wire;
        if ((op >> 5) == 4) {
            // Missing values: the bytes a mask picks go out as blanks.
            std::vector<uint8_t> mask_bytes = in.bytes((info.size() + 7) / 8);
            std::unique_ptr<bool[]> blank(new bool[info.size() + 1]());
            for (size_t i = 0; i < info.size() && i / 8 < mask_bytes.size(); ++i)
                blank[i] = (mask_bytes[i / 8] >> (i % 8)) & 1;
            wire =
                yd::encode_blanks(dev.ver_, adr, group, rtn, info.data(), blank.get(), info.size());
        } else {
            wire = yd::encode(dev.ver_, adr, group, rtn, info.data(), info.size());
        }
        if ((op >> 5) == 5 && !wire.empty()) {
            // One character spoilt.
            const size_t at = (size_t(in.byte()) << 8 | in.byte()) % wire.size();
            wire[at] = char(in.byte());
        }
        line(wire, in);
    }

    void control(uint8_t op, Input& in) {
        int code = 0;
        std::vector<uint8_t> arg;
        switch ((op >> 4) & 0x07) {
            case 0:
                code = 300;
                arg = in.bytes(in.byte() % 16);
                break;
            case 1:
                code = 300;
                arg = in.bytes(7);
                break;
            case 2: {
                code = 310;
                arg = in.bytes(in.byte());
                break;
            }
            case 3: {
                code = 310;
                const std::vector<uint8_t> v = in.bytes(in.byte() % 24);
                const std::string text = std::string("{\"signal_id\":\"00620") +
                                         char('1' + (op & 1)) + "\",\"SetValue\":\"" +
                                         std::string(v.begin(), v.end()) + "\"}";
                arg.assign(text.begin(), text.end());
                break;
            }
            case 4: {
                code = 320;
                const std::string id = kSignalIds[in.byte() % 9];
                arg.assign(id.begin(), id.end());
                break;
            }
            case 5:
                code = 320;
                arg = in.bytes(in.byte() % 16);
                break;
            default:
                code = int(in.byte()) | int(in.byte()) << 8;
                break;
        }
        int32_t out = 0x5A5A5A5A;
        int written = -7;
        std::unique_ptr<uint8_t[]> exact(new uint8_t[arg.size() + 1]);
        std::copy(arg.begin(), arg.end(), exact.get());
        const int r = dev.DeviceIoControl(code, arg.empty() ? nullptr : exact.get(),
                                          int(arg.size()), &out, 4, written);
        FUZZ_CHECK(r == 0 || r == -1);
        if (code == 300 || code == 310 || code == 320) FUZZ_CHECK(dev.cmd_result_ == -1);
        if (code == 300 || code == 310) FUZZ_CHECK(dev.step_ == code);
        if (code != 300 && code != 310 && code != 320) {
            FUZZ_CHECK(r == 0 && written == 4 && out == dev.cmd_result_);
        }
    }

    void query(uint8_t op, Input& in) {
        std::string name;
        switch ((op >> 4) & 0x03) {
            case 0:
                name = "out_v";
                break;
            case 1:
                name = "ac";
                break;
            default: {
                const std::vector<uint8_t> b = in.bytes(in.byte() % 8);
                name.assign(b.begin(), b.end());
            }
        }
        try {
            dev.Get_Value(in.byte(), name);
            FUZZ_CHECK(name == "out_v" || name == "ac");
        } catch (const std::out_of_range& e) {
            FUZZ_CHECK(std::find_if(std::begin(kRefusals), std::end(kRefusals), [&](const char* m) {
                           return std::strcmp(m, e.what()) == 0;
                       }) != std::end(kRefusals));
        }
    }

    void load_cache(uint8_t op, Input& in) {
        std::vector<uint8_t> image = in.bytes(sizeof(mirvak_Data_t));
        if (op & 0x10) image.resize(sizeof(mirvak_Data_t), 0);
        const size_t published = host->published.size();
        const bool ok = dev.LoadFromCache(image.data(), int(image.size()));
        FUZZ_CHECK(ok == (image.size() == sizeof(mirvak_Data_t)));
        FUZZ_CHECK(host->published.size() == published + (ok ? 1 : 0));
        if (ok) expected_id = rec::u32_le(image.data());
    }

    // What the device handed the host since the last look; then forgotten,
    // so that a long input does not pile it up.
    void look() {
        FUZZ_CHECK(fuzz::poll_step(dev.step_));
        FUZZ_CHECK(dev.cmd_result_ == -1 || dev.cmd_result_ == 1);
        fuzz::check_publications(*host);
        for (const auto& p : host->published) FUZZ_CHECK(rec::u32_le(p.data()) == expected_id);
        for (const auto& c : host->commands) {
            FUZZ_CHECK(c.cid1 >= 0x40 && c.cid1 <= 0x42);
            FUZZ_CHECK(!c.wire.empty() && c.wire.back() == '\r');
            yd::Reassembler back;
            const auto events =
                back.feed(reinterpret_cast<const uint8_t*>(c.wire.data()), c.wire.size());
            FUZZ_CHECK(events.size() == 1 && events[0].ok);
            const yd::Frame& f = events[0].frame;
            FUZZ_CHECK(f.ver == dev.ver_ && f.adr == address && f.cid1 == c.cid1 &&
                       f.code == c.cid2 && f.info == c.info);
        }
        for (const std::string& e : host->errors) FUZZ_CHECK(!e.empty());
        host->published.clear();
        host->publication_ids.clear();
        host->history.clear();
        host->commands.clear();
        host->errors.clear();
        host->calls.clear();
        host->alarms.clear();
        host->ao_reports.clear();
        host->thresholds.clear();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet();
    if (size < 2) return 0;
    Input in{data, size};
    Run run;
    const uint8_t config = in.byte();
    run.address = static_cast<unsigned char>(1 + in.byte() % 254);
    Json::Value settings(Json::objectValue);
    settings["address"] = int(run.address);
    Json::Value& app = settings["appSetting"];
    app["has_ac"] = (config & 0x02) ? "0" : "1";
    app["has_dc"] = (config & 0x04) ? "0" : "1";
    app["no_dc_number"] = std::to_string(int((config >> 3) & 0x03) - 1);
    app["b_mode"] = (config & 0x20) ? "1" : "2";
    run.dev.Init(run.host, kDataId, settings);
    FUZZ_CHECK(hostside::settings_error(run.dev).empty() &&
               hostside::address(run.dev) == run.address);
    run.dev.float_mode_ = config & 0x01;
    if (config & 0x40) run.dev.ver_ = 0x21;

    // A whole frame's worth of replies per round, and a few hundred
    // operations, keep one input fast.
    for (int ops = 0; in.more() && ops < 512; ++ops) {
        const uint8_t op = in.byte();
        switch (op & 0x0F) {
            case 0:
            case 1: {
                // The next round, as soon as the device's own gate allows.
                if (!run.dev.last_update_.is_special())
                    run.dev.last_update_ -= boost::posix_time::seconds(3);
                run.dev.RefreshStatus();
                break;
            }
            case 2:
            case 3:
            case 4:
            case 5:
                run.reply(op, in);
                break;
            case 6: {
                const std::vector<uint8_t> raw = in.bytes(in.byte());
                run.line(std::string(raw.begin(), raw.end()), in);
                break;
            }
            case 7: {
                // The reply is overdue: its deadline is moved back, as the
                // clock would have moved on. Each time-out frees the line for
                // a command that waited behind it (one per operation at
                // most); then nothing is outstanding.
                // (A queued command has no deadline yet: with one device on
                // the line it never waits for long.)
                for (int i = 0; i < 1024 && hostside::command_outstanding(run.dev); ++i) {
                    const auto now = std::chrono::steady_clock::now();
                    if (HLXSPDeviceHost::of(run.dev).command_deadline ==
                        std::chrono::steady_clock::time_point::max())
                        break;
                    HLXSPDeviceHost::of(run.dev).command_deadline =
                        now - std::chrono::milliseconds(1);
                    hostside::check_timeout(run.dev, now);
                }
                FUZZ_CHECK(!hostside::command_outstanding(run.dev));
                break;
            }
            case 8:
            case 9:
                run.control(op, in);
                break;
            case 10:
                run.query(op, in);
                break;
            case 11:
                run.load_cache(op, in);
                break;
            default:
                // A reply that comes by itself, outside any command.
                if (!hostside::command_outstanding(run.dev)) run.reply(op & 0x1F, in);
                break;
        }
        run.look();
    }
    return 0;
}
