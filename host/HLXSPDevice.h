// Device on a serial port: the port itself and the gate of the polling
// schedule.
#pragma once

#include <chrono>
#include <string>

#include "host/HLXVDevice.h"

enum class EnumParity { None = 0, Odd = 1, Even = 2 };

class HLXSPDevice : public HLXVDevice {
public:
    HLXSPDevice();
    ~HLXSPDevice() override;

    void Reset() override;
    bool Init(std::weak_ptr<HLXController> controller, unsigned int data_id,
              const Json::Value& settings) override;

    // Gate of the polling schedule: true when a round may start now (port
    // open, no command outstanding or the outstanding one timed out).
    virtual bool RefreshStatus();
    virtual void process(const unsigned char* data, unsigned int count);
    virtual bool IsProcessing();
    virtual bool IsStalled();
    virtual int SendData(const unsigned char* data, unsigned int count);
    virtual int SendParityData(const unsigned char* data, unsigned int count, EnumParity parity);
    virtual bool OpenPort();
    virtual void ClosePort();

    // Host side, not part of the device's table.
    bool PortOpen() const { return fd_ >= 0; }
    int PortFd() const { return fd_; }
    const std::string& PortPath() const { return port_path_; }
    void SetPortPath(const std::string& path) { port_path_ = path; }
    const std::string& LastPortError() const { return port_error_; }
    // Reads what the port has now and hands it to process(), without
    // blocking. Bytes read (0 when there was nothing), or -1 when the port is
    // not open or was lost meanwhile (then it is closed and reported; the
    // next OpenPort opens it again). With `hangup_is_end` (a simulator's
    // pty) a hang-up is the far end ending: the port is closed and the
    // outstanding command ended without a report.
    int ReadAvailable(bool hangup_is_end = false);
    // When the outstanding command's reply is due.
    std::chrono::steady_clock::time_point CommandDeadline() const { return command_deadline_; }

protected:
    int run_state_ = 0;
    unsigned char sp_option_ = 0;
    int baud_rate_ = 9600;

    // Host's own serial state.
    std::string port_path_;
    std::string port_error_;
    int fd_ = -1;
    bool port_is_tty_ = false;
    bool command_outstanding_ = false;
    std::chrono::steady_clock::time_point command_deadline_{};

    // The port has gone: closes it, ends the outstanding command (its reply
    // cannot come) and reports `reason` to the controller.
    void PortLost(const std::string& reason);
};
