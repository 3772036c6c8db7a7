// SPDX-License-Identifier: Apache-2.0
// The development host's frame layer: commands out, checked replies in.
#include "host/PMBusProtocol.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "devhost/framework/host_side.h"
#include "devhost/framework/host_state.h"
#include "host/HLXController.h"
#include "protocol/hex.h"
#include "protocol/yd1363.h"
#include "sys/tty.h"

namespace {

using yd::command_name;
using yd::hex2;
using yd::rtn_meaning;

std::string shown(const Json::Value& v) {
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    return Json::writeString(w, v);
}

}  // namespace

PMBusProtocol::PMBusProtocol() : line_(new PMBusLineState) {
    // A line of its own until devhost puts it on a shared one.
    line_->line = std::make_shared<hostline::FrameLine>(*this);
}

PMBusProtocol::~PMBusProtocol() {
    // The shared port stays open for the others on the line.
    if (line_->line->shared()) line_->line->close_port(*this);
    line_->line->leave(*this);
}

bool PMBusProtocol::write_pmbus_cmd(unsigned char cid1, unsigned char cid2) {
    return write_pmbus_cmd(cid1, cid2, nullptr, 0);
}

bool PMBusProtocol::write_pmbus_cmd(unsigned char cid1, unsigned char cid2,
                                    const unsigned char* info, int length) {
    const auto now = line_->line->now();
    // An overdue command is reported before a new one takes its place.
    hostside::check_timeout(*this, now);

    std::vector<unsigned char> payload;
    if (info != nullptr && length > 0) payload.assign(info, info + length);
    PMBusLineState& s = *line_;
    const std::string wire =
        yd::encode(ver_, s.address, cid1, cid2, payload.data(), payload.size());
    ++s.commands_written;
    s.outstanding_cid1 = cid1;
    s.outstanding_cid2 = cid2;
    HLXSPDeviceHost& port = HLXSPDeviceHost::of(*this);
    port.command_outstanding = true;
    port.command_deadline = now + s.response_timeout;
    if (wire.empty()) {
        hostside::report_error(*this, "command " + command_name(cid1, cid2) +
                                          " not sent: INFO of " + std::to_string(payload.size()) +
                                          " bytes does not fit in a frame");
        line_->line->finished(*this, now);
        return false;
    }
    if (auto c = controller_.lock()) c->OnCommand(*this, cid1, cid2, payload, wire);
    // On the wire now, or when the line is free.
    return line_->line->submit(*this, wire, now);
}

void PMBusProtocol::process(const unsigned char* data, unsigned int count) {
    if (data == nullptr || count == 0) return;
    // The line reassembles and routes the frames to the polled device.
    line_->line->feed(data, count, line_->line->now());
}

void PMBusProtocol::process_error() {
    HLXSPDeviceHost::of(*this).command_outstanding = false;
    if (auto c = controller_.lock()) c->OnFrameError(*this, line_->last_error);
}

bool PMBusProtocol::InitSetting(const Json::Value& settings) {
    // The host's own keys, at the top level of the settings object. All are
    // checked before any takes effect.
    PMBusLineState& s = *line_;
    HLXSPDeviceHost& h = HLXSPDeviceHost::of(*this);
    std::string port = h.port_path;
    unsigned char address = s.address;
    std::chrono::milliseconds timeout = s.response_timeout;
    int baud = baud_rate_;
    if (settings.isObject()) {
        if (settings.isMember("port")) {
            const Json::Value& v = settings["port"];
            // A NUL would cut the path short where the port is opened.
            if (!v.isString() || v.asString().empty() ||
                v.asString().find('\0') != std::string::npos) {
                s.settings_error =
                    "\"port\" must be the path of the serial device, got " + shown(v);
                return false;
            }
            port = v.asString();
        }
        long long n = 0;
        if (settings.isMember("address")) {
            const Json::Value& v = settings["address"];
            if (!hostside::setting_integer(v, n) || n < 1 || n > 254) {
                s.settings_error =
                    "\"address\" must be a unit address from 1 to 254, got " + shown(v);
                return false;
            }
            address = static_cast<unsigned char>(n);
        }
        if (settings.isMember("response_timeout_ms")) {
            const Json::Value& v = settings["response_timeout_ms"];
            if (!hostside::setting_integer(v, n) || n < 1 || n > 600000) {
                s.settings_error =
                    "\"response_timeout_ms\" must be a time-out from 1 to 600000 ms, got " +
                    shown(v);
                return false;
            }
            timeout = std::chrono::milliseconds(n);
        }
        if (settings.isMember("baud_rate")) {
            const Json::Value& v = settings["baud_rate"];
            if (!hostside::setting_integer(v, n) || n > 1000000 || !sys::baud_supported(long(n))) {
                s.settings_error =
                    "\"baud_rate\" must be one of " + sys::baud_list() + ", got " + shown(v);
                return false;
            }
            baud = int(n);
        }
    }
    s.settings_error.clear();
    // A port opened with other settings is reopened with these on the next
    // OpenPort.
    if (h.fd >= 0 && (port != h.port_path || baud != baud_rate_)) ClosePort();
    h.port_path = port;
    s.address = address;
    s.response_timeout = timeout;
    baud_rate_ = baud;
    return HLXSPDevice::InitSetting(settings);
}

namespace hostside {

bool setting_integer(const Json::Value& v, long long& out) {
    if (v.isString()) {
        const std::string text = v.asString();
        if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
        errno = 0;
        char* end = nullptr;
        out = std::strtoll(text.c_str(), &end, 10);
        // The whole text: a NUL inside it ends c_str() early.
        return errno == 0 && end == text.c_str() + text.size();
    }
    if (!v.isInt64()) return false;
    out = v.asInt64();
    return true;
}

unsigned char address(const PMBusProtocol& d) { return PMBusLineState::of(d).address; }
std::chrono::milliseconds response_timeout(const PMBusProtocol& d) {
    return PMBusLineState::of(d).response_timeout;
}
std::chrono::steady_clock::time_point quiet_until(const PMBusProtocol& d) {
    const auto& line = PMBusLineState::of(d).line;
    return line ? line->quiet_until() : std::chrono::steady_clock::time_point::min();
}
bool quiet_over(PMBusProtocol& d, std::chrono::steady_clock::time_point now) {
    const auto& line = PMBusLineState::of(d).line;
    return line && line->quiet_over(now);
}
const std::string& last_error(const PMBusProtocol& d) { return PMBusLineState::of(d).last_error; }
const std::string& settings_error(const PMBusProtocol& d) {
    return PMBusLineState::of(d).settings_error;
}

int deliver_reply(PMBusProtocol& d, unsigned char ver, unsigned char adr, unsigned char cid1,
                  unsigned char rtn, const std::vector<unsigned char>& info) {
    PMBusLineState& s = PMBusLineState::of(d);
    hostline::FrameLine& line = *s.line;
    // Routing by address (see frame_line.h): a frame that is not the reply
    // is reported and ignored; the command goes on waiting.
    if (!command_outstanding(d) || !line.on_wire(d)) {
        yd::Frame f;
        f.adr = adr;
        f.cid1 = cid1;
        line.unasked(f);
        return 0;
    }
    if (adr != s.address || cid1 != s.outstanding_cid1) {
        yd::Frame f;
        f.adr = adr;
        f.cid1 = cid1;
        line.not_the_reply(d, f);
        return 0;
    }
    const unsigned char want_ver = PMBusLineState::ver(d);
    if (ver != want_ver) {
        report_error(d, "reply VER " + hex2(ver) + ", expected " + hex2(want_ver));
        return 0;
    }
    if (rtn != 0) {
        report_error(d, "unit returned RTN " + hex2(rtn) + " (" + rtn_meaning(rtn) +
                            ") to command " + command_name(s.outstanding_cid1, s.outstanding_cid2));
        return 0;
    }
    // The layout the device reads: four header bytes, the INFO length in
    // characters little-endian, then INFO.
    const unsigned lenid = unsigned(2 * info.size());
    s.frame_buffer.assign({ver, adr, cid1, rtn, static_cast<unsigned char>(lenid & 0xFF),
                           static_cast<unsigned char>(lenid >> 8)});
    s.frame_buffer.insert(s.frame_buffer.end(), info.begin(), info.end());
    HLXSPDeviceHost::of(d).command_outstanding = false;
    PMBusLineState::point_frame(d);
    if (auto c = PMBusLineState::controller(d)) c->OnReply(d, cid1, rtn, info);
    const unsigned long written_before = s.commands_written;
    const int result = d.process_payload();
    if (result == 1 && s.commands_written == written_before) {
        // The device says it awaits a reply, yet wrote no command: nothing
        // will answer. The round is given up now through the error path, and
        // the gate lets the next round start from its first command.
        report_error(d, "device awaits a reply but wrote no command; round abandoned");
    }
    return result;
}

void report_error(PMBusProtocol& d, const std::string& reason) {
    PMBusLineState::of(d).last_error = reason;
    d.process_error();
}

bool check_timeout(PMBusProtocol& d, std::chrono::steady_clock::time_point now) {
    PMBusLineState& s = PMBusLineState::of(d);
    if (!command_outstanding(d) || now < command_deadline(d)) return false;
    s.line->timed_out(d);
    report_error(
        d, "response time-out, command " + command_name(s.outstanding_cid1, s.outstanding_cid2));
    s.line->finished(d, now);
    return true;
}

}  // namespace hostside
