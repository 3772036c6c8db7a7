// The development host's frame layer: commands out, checked replies in.
#include "host/PMBusProtocol.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "devhost/framework/frame_line_state.h"
#include "host/HLXController.h"
#include "protocol/yd1363.h"
#include "sys/tty.h"

namespace {

using hostline::command_name;
using hostline::hex2;

const char* rtn_meaning(unsigned char rtn) {
    switch (rtn) {
        case 0x01:
            return "VER error";
        case 0x02:
            return "CHKSUM error";
        case 0x03:
            return "LCHKSUM error";
        case 0x04:
            return "CID2 invalid";
        case 0x05:
            return "command format error";
        case 0x06:
            return "invalid data";
    }
    return rtn >= 0x80 && rtn <= 0xEF ? "defined by the unit's maker" : "unknown";
}

// A whole number given as a JSON number or as decimal text, within 64 bits.
// A fraction, a number beyond 64 bits (asInt64 would throw) and text with
// anything but the digits are not one.
bool read_integer(const Json::Value& v, long long& out) {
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
    const auto now = std::chrono::steady_clock::now();
    // An overdue command is reported before a new one takes its place.
    CheckTimeout(now);

    std::vector<unsigned char> payload;
    if (info != nullptr && length > 0) payload.assign(info, info + length);
    const std::string wire = yd::encode(ver_, address_, cid1, cid2, payload.data(), payload.size());
    ++line_->commands_written;
    outstanding_cid1_ = cid1;
    outstanding_cid2_ = cid2;
    command_outstanding_ = true;
    command_deadline_ = now + response_timeout_;
    if (wire.empty()) {
        ReportError("command " + command_name(cid1, cid2) + " not sent: INFO of " +
                    std::to_string(payload.size()) + " bytes does not fit in a frame");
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
    line_->line->feed(data, count);
}

int PMBusProtocol::DeliverReply(unsigned char ver, unsigned char adr, unsigned char cid1,
                                unsigned char rtn, const std::vector<unsigned char>& info) {
    // Routing by address (see frame_line.h): a frame that is not the reply
    // is reported and ignored; the command goes on waiting.
    if (!command_outstanding_ || !line_->line->on_wire(*this)) {
        yd::Frame f;
        f.adr = adr;
        f.cid1 = cid1;
        line_->line->unasked(f);
        return 0;
    }
    if (adr != address_ || cid1 != outstanding_cid1_) {
        yd::Frame f;
        f.adr = adr;
        f.cid1 = cid1;
        line_->line->not_the_reply(*this, f);
        return 0;
    }
    if (ver != ver_) {
        ReportError("reply VER " + hex2(ver) + ", expected " + hex2(ver_));
        return 0;
    }
    if (rtn != 0) {
        ReportError("unit returned RTN " + hex2(rtn) + " (" + rtn_meaning(rtn) + ") to command " +
                    command_name(outstanding_cid1_, outstanding_cid2_));
        return 0;
    }
    // The layout the device reads: four header bytes, the INFO length in
    // characters little-endian, then INFO.
    const unsigned lenid = unsigned(2 * info.size());
    frame_buffer_.assign({ver, adr, cid1, rtn, static_cast<unsigned char>(lenid & 0xFF),
                          static_cast<unsigned char>(lenid >> 8)});
    frame_buffer_.insert(frame_buffer_.end(), info.begin(), info.end());
    command_outstanding_ = false;
    frame_ = frame_buffer_.data();
    if (auto c = controller_.lock()) c->OnReply(*this, cid1, rtn, info);
    const unsigned long written_before = line_->commands_written;
    const int result = process_payload();
    if (result == 1 && line_->commands_written == written_before) {
        // The device says it awaits a reply, yet wrote no command: nothing
        // will answer. The round is given up now through the error path, and
        // the gate lets the next round start from its first command.
        ReportError("device awaits a reply but wrote no command; round abandoned");
    }
    return result;
}

void PMBusProtocol::ReportError(const std::string& reason) {
    last_error_ = reason;
    process_error();
}

void PMBusProtocol::process_error() {
    command_outstanding_ = false;
    if (auto c = controller_.lock()) c->OnFrameError(*this, last_error_);
}

bool PMBusProtocol::CheckTimeout(std::chrono::steady_clock::time_point now) {
    if (!command_outstanding_ || now < command_deadline_) return false;
    line_->line->timed_out(*this);
    ReportError("response time-out, command " + command_name(outstanding_cid1_, outstanding_cid2_));
    line_->line->finished(*this, now);
    return true;
}

bool PMBusProtocol::InitSetting(const Json::Value& settings) {
    // The host's own keys, at the top level of the settings object. All are
    // checked before any takes effect.
    std::string port = port_path_;
    unsigned char address = address_;
    std::chrono::milliseconds timeout = response_timeout_;
    int baud = baud_rate_;
    if (settings.isObject()) {
        if (settings.isMember("port")) {
            const Json::Value& v = settings["port"];
            // A NUL would cut the path short where the port is opened.
            if (!v.isString() || v.asString().empty() ||
                v.asString().find('\0') != std::string::npos) {
                settings_error_ = "\"port\" must be the path of the serial device, got " + shown(v);
                return false;
            }
            port = v.asString();
        }
        long long n = 0;
        if (settings.isMember("address")) {
            const Json::Value& v = settings["address"];
            if (!read_integer(v, n) || n < 1 || n > 254) {
                settings_error_ =
                    "\"address\" must be a unit address from 1 to 254, got " + shown(v);
                return false;
            }
            address = static_cast<unsigned char>(n);
        }
        if (settings.isMember("response_timeout_ms")) {
            const Json::Value& v = settings["response_timeout_ms"];
            if (!read_integer(v, n) || n < 1 || n > 600000) {
                settings_error_ =
                    "\"response_timeout_ms\" must be a time-out from 1 to 600000 ms, got " +
                    shown(v);
                return false;
            }
            timeout = std::chrono::milliseconds(n);
        }
        if (settings.isMember("baud_rate")) {
            const Json::Value& v = settings["baud_rate"];
            if (!read_integer(v, n) || n > 1000000 || !sys::baud_supported(long(n))) {
                settings_error_ =
                    "\"baud_rate\" must be one of " + sys::baud_list() + ", got " + shown(v);
                return false;
            }
            baud = int(n);
        }
    }
    settings_error_.clear();
    // A port opened with other settings is reopened with these on the next
    // OpenPort.
    if (PortOpen() && (port != port_path_ || baud != baud_rate_)) ClosePort();
    port_path_ = port;
    address_ = address;
    response_timeout_ = timeout;
    baud_rate_ = baud;
    return HLXSPDevice::InitSetting(settings);
}
