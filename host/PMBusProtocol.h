// Command/response frame protocol on the serial line (YD/T 1363.3 framing).
// The device derives from it: it writes commands with write_pmbus_cmd and
// reads each accepted reply through frame_ in process_payload.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "host/HLXSPDevice.h"

struct PMBusLineState;  // the host's reassembler and outstanding command

class PMBusProtocol : public HLXSPDevice {
public:
    PMBusProtocol();
    ~PMBusProtocol() override;

    void process(const unsigned char* data, unsigned int count) override;
    // Called once per accepted reply with frame_ pointing at it.
    virtual int process_payload() { return 0; }
    // Error path: reports the reason and ends the outstanding command.
    virtual void process_error();

    bool write_pmbus_cmd(unsigned char cid1, unsigned char cid2);
    bool write_pmbus_cmd(unsigned char cid1, unsigned char cid2, const unsigned char* info,
                         int length);
    // Reads the host's own keys of the settings object.
    bool InitSetting(const Json::Value& settings) override;

    // Host side, not part of the device's table.
    unsigned char Address() const { return address_; }
    std::chrono::milliseconds ResponseTimeout() const { return response_timeout_; }
    const std::string& LastError() const { return last_error_; }
    const std::string& SettingsError() const { return settings_error_; }
    // Ends the outstanding command when its reply is overdue; true if it did.
    bool CheckTimeout(std::chrono::steady_clock::time_point now);
    bool CommandOutstanding() const { return command_outstanding_; }
    // Hands a decoded reply (header, LENID, INFO) to the device.
    int DeliverReply(unsigned char ver, unsigned char adr, unsigned char cid1, unsigned char rtn,
                     const std::vector<unsigned char>& info);
    void ReportError(const std::string& reason);

protected:
    const unsigned char* frame_ = nullptr;
    int step_ = 10;
    unsigned char ver_ = 0x20;

    // Host's own.
    unsigned char address_ = 1;
    std::chrono::milliseconds response_timeout_{1000};
    unsigned char outstanding_cid1_ = 0;
    unsigned char outstanding_cid2_ = 0;
    std::string last_error_;
    std::string settings_error_;
    std::vector<unsigned char> frame_buffer_;
    std::unique_ptr<PMBusLineState> line_;
};
