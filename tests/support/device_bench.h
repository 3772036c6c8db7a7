// SPDX-License-Identifier: Apache-2.0
// A device with its host for the poll-cycle tests: a recording controller,
// a port on a pseudo-terminal of the bench's own (drained before each
// command, so it never fills), and helpers to hand the device replies.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "devhost/framework/host_side.h"
#include "protocol/yd1363.h"
#include "support/probe.h"
#include "sys/tty.h"

namespace bench {

using Bytes = std::vector<unsigned char>;

inline Json::Value parse_json(const std::string& text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors))
        << text << ": " << errors;
    return root;
}

inline boost::posix_time::ptime local_now() {
    return boost::posix_time::second_clock::local_time();
}

// Everything f writes to standard output, printf and streams alike.
template <typename F>
std::string capture_stdout(F f) {
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    f();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// "CID1/CID2 [INFO]" of a written command, for readable comparisons.
inline std::string describe(const RecordingController::Command& c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02X/%02X", c.cid1, c.cid2);
    std::string s(buf);
    for (unsigned char b : c.info) {
        std::snprintf(buf, sizeof buf, " %02X", b);
        s += buf;
    }
    return s;
}

struct Bench {
    std::shared_ptr<RecordingController> host = std::make_shared<RecordingController>();
    sys::Pty port;
    MirvakProbe dev;

    explicit Bench(const Json::Value& settings = Json::Value(), unsigned data_id = 77) {
        std::string error;
        if (!port.open(error)) ADD_FAILURE() << "bench pty: " << error;
        hostside::set_port_path(dev, port.path());
        host->before_send = [this] { drain(); };
        capture_stdout([&] { dev.Init(host, data_id, settings); });
        // Only what the device does from here on.
        host->calls.clear();
        host->commands.clear();
    }

    // Throws away what the device wrote to its port.
    void drain() {
        unsigned char buf[4096];
        while (port.master() >= 0 && ::read(port.master(), buf, sizeof buf) > 0) {
        }
    }

    std::vector<std::string> commands() const {
        std::vector<std::string> out;
        for (const auto& c : host->commands) out.push_back(describe(c));
        return out;
    }
    std::string last_command() const {
        return host->commands.empty() ? std::string() : describe(host->commands.back());
    }

    // The reply as the host lays it out (header, INFO length in characters
    // at 4..5, INFO), in a buffer of exactly its size, handed straight to
    // the sequence.
    int feed(const Bytes& info) {
        const unsigned lenid = unsigned(2 * info.size());
        std::unique_ptr<unsigned char[]> frame(new unsigned char[6 + info.size()]);
        const unsigned char head[6] = {0x20,
                                       0x01,
                                       0x40,
                                       0x00,
                                       static_cast<unsigned char>(lenid),
                                       static_cast<unsigned char>(lenid >> 8)};
        std::copy(head, head + 6, frame.get());
        std::copy(info.begin(), info.end(), frame.get() + 6);
        dev.frame_ = frame.get();
        const int r = dev.process_payload();
        dev.frame_ = nullptr;
        return r;
    }

    // The reply through the host's reply path, answering the command that
    // was written last.
    int deliver(const Bytes& info) {
        const unsigned char cid1 = host->commands.empty() ? 0 : host->commands.back().cid1;
        return hostside::deliver_reply(dev, dev.ver_, 0x01, cid1, 0x00, info);
    }

    // The reply as a unit sends it on the line, answering the command that
    // was written last, into the host's frame layer in two pieces. Bytes
    // marked in `blank` go out as spaces, as units send a missing value.
    void receive(const Bytes& info, const std::vector<bool>& blank = {}) {
        const unsigned char cid1 = host->commands.empty() ? 0 : host->commands.back().cid1;
        std::unique_ptr<bool[]> marks(new bool[info.size() + 1]());
        for (std::size_t i = 0; i < blank.size() && i < info.size(); ++i) marks[i] = blank[i];
        const std::string wire =
            yd::encode_blanks(dev.ver_, 0x01, cid1, 0x00, info.data(), marks.get(), info.size());
        const auto* bytes = reinterpret_cast<const unsigned char*>(wire.data());
        const unsigned half = unsigned(wire.size() / 2);
        dev.process(bytes, half);
        dev.process(bytes + half, unsigned(wire.size()) - half);
    }

    // Replies of a round in turn, through the host's reply path; their
    // results. What the device printed meanwhile is kept in `printed`.
    std::vector<int> deliver_all(const std::vector<Bytes>& replies) {
        std::vector<int> results;
        printed = capture_stdout([&] {
            for (const Bytes& r : replies) results.push_back(deliver(r));
        });
        return results;
    }
    std::string printed;
};

// Reply INFO of the fixed-point form (what a mirvak_419 asks for), one
// comment per field: INFO offset, field, value.
inline Bytes ac_analog(unsigned char flag) {
    return {flag,         // 0 DATAFLAG
            0x01,         // 1 channel count n = 1
            0x56, 0x22,   // 2 phase A, 22050 -> 220.0
            0x56, 0x22,   // 4 phase B
            0x56, 0x22,   // 6 phase C
            0x13, 0x88,   // 8 frequency, 5000 -> 50.0
            0x00,         // 10 user-defined count k = 0
            0x00, 0x64,   // 11 common value 0, 1.0
            0x00, 0x64,   // 13 common value 1
            0x00, 0x64};  // 15 common value 2
}
inline Bytes ac_switch(unsigned char flag) {
    return {flag,   // 0 DATAFLAG
            0x02,   // 1 switch count s = 2
            0x01,   // 2 switch state 0
            0x00,   // 3 switch state 1
            0x00};  // 4 user-defined count u = 0
}
inline Bytes ac_alarm(unsigned char flag) {
    return {flag,                    // 0 DATAFLAG
            0x02,                    // 1 channel count (printed only)
            0x00, 0x01, 0x00, 0x00,  // 2 channel 1 status bytes
            0x00,                    // 6 count q = 0
            0x00,                    // 7 user-defined count u = 0
            0x00, 0x00, 0x00, 0x00,  // 8 channel 2 status bytes
            0x00,                    // 12 q = 0
            0x00,                    // 13 u = 0
            0x00, 0x00, 0x00};       // 14 common alarm bytes
}
inline Bytes rect_analog(unsigned char flag) {
    return {flag,        // 0 DATAFLAG
            0x14, 0xE6,  // 1 common value
            0x02,        // 3 module count m = 2
            0x0F, 0xA0,  // 4 module 0 value, 40.0
            0x00,        // 6 module 0 k = 0
            0x0F, 0xA0,  // 7 module 1 value
            0x00};       // 9 module 1 k = 0
}
inline Bytes rect_switch(unsigned char flag) {
    return {flag,              // 0 DATAFLAG
            0x02,              // 1 module count (not read)
            0x00, 0x01, 0x00,  // 2 module 0 states
            0x00,              // 5 module 0 u = 0
            0x00, 0x00, 0x01,  // 6 module 1 states
            0x00};             // 9 module 1 u = 0
}
inline Bytes rect_alarm(unsigned char flag) {
    return {flag,   // 0 DATAFLAG
            0x02,   // 1 module count (not read)
            0x00,   // 2 module 0 alarm byte
            0x00,   // 3 module 0 u = 0
            0x04,   // 4 module 1 alarm byte
            0x00};  // 5 module 1 u = 0
}
// One fixed-point DC group: voltage, current, m = 0, n = 0, p = 0.
inline Bytes dc_group(unsigned short volts_x100, unsigned short amps_x100) {
    return {static_cast<unsigned char>(volts_x100 >> 8),
            static_cast<unsigned char>(volts_x100),
            static_cast<unsigned char>(amps_x100 >> 8),
            static_cast<unsigned char>(amps_x100),
            0x00,
            0x00,
            0x00};
}
// DC analog reply with the group-count byte, carrying `groups` groups.
inline Bytes dc_analog(unsigned char flag, unsigned char n, int groups) {
    Bytes b = {flag, n};                    // 0 DATAFLAG, 1 group count
    const Bytes g1 = dc_group(5350, 1200);  // 53.5 V, 12.0 A
    const Bytes g2 = dc_group(5400, 300);   // 54.0 V, 3.0 A
    b.insert(b.end(), g1.begin(), g1.end());
    if (groups > 1) b.insert(b.end(), g2.begin(), g2.end());
    return b;
}
// DC alarm reply with the group-count byte: per group alarm, a = 0, b = 0.
inline Bytes dc_alarm(unsigned char flag, unsigned char n, int groups) {
    Bytes b = {flag, n, 0x01, 0x00, 0x00};
    if (groups > 1) b.insert(b.end(), {0x02, 0x00, 0x00});
    return b;
}

}  // namespace bench
