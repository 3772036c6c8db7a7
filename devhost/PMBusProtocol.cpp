// The development host's frame layer: commands out, checked replies in.
#include "host/PMBusProtocol.h"

#include <string>

#include "host/HLXController.h"
#include "protocol/yd1363.h"

// Sends encoded commands and turns each reply into a frame buffer for process_payload, with one
// command outstanding at a time. write_pmbus_cmd records the command and its deadline;
// DeliverReply accepts a reply only if it matches that record. Refused replies and time-outs go
// through ReportError to process_error, which ends the command and tells the controller.
struct PMBusLineState {
    std::string pending;  // received characters not yet framed
};

PMBusProtocol::PMBusProtocol() : line_(new PMBusLineState) {}

PMBusProtocol::~PMBusProtocol() {}

bool PMBusProtocol::write_pmbus_cmd(unsigned char cid1, unsigned char cid2) {
    return write_pmbus_cmd(cid1, cid2, nullptr, 0);
}

bool PMBusProtocol::write_pmbus_cmd(unsigned char cid1, unsigned char cid2,
                                    const unsigned char* info, int length) {
    std::vector<unsigned char> payload;
    if (info != nullptr && length > 0) payload.assign(info, info + length);
    const std::string wire = yd::encode(ver_, address_, cid1, cid2, payload.data(), payload.size());
    outstanding_cid1_ = cid1;
    outstanding_cid2_ = cid2;
    command_outstanding_ = true;
    command_deadline_ = std::chrono::steady_clock::now() + response_timeout_;
    // The outstanding command and deadline are set before this call, so a reply delivered from
    // inside OnCommand is already matched against them. A failed write below returns false but
    // leaves the command outstanding until its deadline.
    if (auto c = controller_.lock()) c->OnCommand(*this, cid1, cid2, payload, wire);
    return SendData(reinterpret_cast<const unsigned char*>(wire.data()),
                    unsigned(wire.size())) == int(wire.size());
}

void PMBusProtocol::process(const unsigned char*, unsigned int) {
    // TODO(line): reassemble and check frames.
}

int PMBusProtocol::DeliverReply(unsigned char ver, unsigned char adr, unsigned char cid1,
                                unsigned char rtn, const std::vector<unsigned char>& info) {
    if (!command_outstanding_) {
        ReportError("reply with no command outstanding");
        return 0;
    }
    if (ver != ver_ || adr != address_ || cid1 != outstanding_cid1_) {
        ReportError("reply does not match the outstanding command");
        return 0;
    }
    if (rtn != 0) {
        ReportError("unit returned RTN 0x" + std::to_string(rtn));
        return 0;
    }
    // The length counts hex characters, two per info byte, and is stored low byte first: 200 info
    // bytes give 400, stored as 0x90, 0x01.
    const unsigned lenid = unsigned(2 * info.size());
    frame_buffer_.assign({ver, adr, cid1, rtn, static_cast<unsigned char>(lenid & 0xFF),
                          static_cast<unsigned char>(lenid >> 8)});
    frame_buffer_.insert(frame_buffer_.end(), info.begin(), info.end());
    // Cleared before the callbacks, so a new command sent from one of them is not wiped out
    // afterwards.
    command_outstanding_ = false;
    // Points into frame_buffer_, so it holds only until the next accepted reply refills the
    // buffer.
    frame_ = frame_buffer_.data();
    if (auto c = controller_.lock()) c->OnReply(*this, cid1, rtn, info);
    return process_payload();
}

void PMBusProtocol::ReportError(const std::string& reason) {
    // Stored first because process_error passes last_error_ on to the controller.
    last_error_ = reason;
    process_error();
}

void PMBusProtocol::process_error() {
    command_outstanding_ = false;
    if (auto c = controller_.lock()) c->OnFrameError(*this, last_error_);
}

bool PMBusProtocol::CheckTimeout(std::chrono::steady_clock::time_point now) {
    // A time equal to the deadline already counts as expired, as in IsStalled.
    if (!command_outstanding_ || now < command_deadline_) return false;
    ReportError("response time-out");
    return true;
}

bool PMBusProtocol::InitSetting(const Json::Value& settings) {
    // TODO(line): the host's own keys.
    return HLXSPDevice::InitSetting(settings);
}
