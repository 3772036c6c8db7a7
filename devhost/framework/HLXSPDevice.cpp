// The development host's serial device: the port and the polling gate.
#include "host/HLXSPDevice.h"

#include <unistd.h>

#include "devhost/framework/frame_line.h"
#include "host/HLXController.h"
#include "sys/io.h"
#include "sys/tty.h"

HLXSPDevice::HLXSPDevice() {}

HLXSPDevice::~HLXSPDevice() { ClosePort(); }

void HLXSPDevice::Reset() {
    run_state_ = 0;
    if (auto c = controller_.lock()) c->OnReset(*this);
}

bool HLXSPDevice::Init(std::weak_ptr<HLXController> controller, unsigned int data_id,
                       const Json::Value& settings) {
    return HLXVDevice::Init(std::move(controller), data_id, settings);
}

bool HLXSPDevice::RefreshStatus() {
    if (!PortOpen() && !OpenPort()) return false;
    if (command_outstanding_ && std::chrono::steady_clock::now() < command_deadline_) return false;
    return true;
}

void HLXSPDevice::process(const unsigned char*, unsigned int) {}

bool HLXSPDevice::IsProcessing() { return command_outstanding_; }

bool HLXSPDevice::IsStalled() {
    return command_outstanding_ && std::chrono::steady_clock::now() >= command_deadline_;
}

int HLXSPDevice::SendData(const unsigned char* data, unsigned int count) {
    if (fd_ < 0) {
        port_error_ = "serial port not open";
        return -1;
    }
    std::size_t written = 0;
    std::string error;
    switch (
        sys::write_all(fd_, data, count, sys::write_budget_ms(baud_rate_, count), written, error)) {
        case sys::WriteStatus::Done:
            return int(written);
        case sys::WriteStatus::TimedOut:
            // The line is stuck (flow control, a full driver): what was not
            // written is dropped rather than holding up the host's loop.
            port_error_ = "write to " + port_path_ + " timed out after " + std::to_string(written) +
                          " of " + std::to_string(count) + " bytes";
            return int(written);
        case sys::WriteStatus::Lost:
            break;
    }
    PortLost("serial port " + port_path_ + " lost on write: " + error);
    return -1;
}

int HLXSPDevice::SendParityData(const unsigned char* data, unsigned int count, EnumParity) {
    return SendData(data, count);
}

int HLXSPDevice::ReadAvailable(bool hangup_is_end) {
    if (fd_ < 0) return -1;
    // Bounded, so that a port that never stops talking cannot hold up the
    // loop; what is left is read on the next call.
    constexpr int kMaxPerCall = 64 * 1024;
    unsigned char buf[512];
    int total = 0;
    while (total < kMaxPerCall) {
        std::size_t got = 0;
        std::string error;
        const auto status = sys::read_some(fd_, port_is_tty_, buf, sizeof buf, got, error);
        if (status == sys::ReadStatus::Empty) break;
        if (status == sys::ReadStatus::Lost) {
            if (hangup_is_end) {
                // The far end has ended: nothing was lost, nothing will answer.
                if (hostline::FrameLine* line = hostline::FrameLine::of(*this)) {
                    line->port_gone(std::string(), false);
                    return -1;
                }
                ClosePort();
                command_outstanding_ = false;
                return -1;
            }
            PortLost("serial port " + port_path_ + " lost on read: " + error);
            return -1;
        }
        total += int(got);
        process(buf, unsigned(got));
        // The device may have closed the port in between.
        if (fd_ < 0) break;
        // A short read has taken all there was: asking again would only
        // hear "nothing" (for a tty, a costly trip through its driver); the
        // loop's wait tells when more comes.
        if (got < sizeof buf) break;
    }
    return total;
}

bool HLXSPDevice::OpenPort() {
    if (fd_ >= 0) return true;
    if (port_path_.empty()) {
        port_error_ = "no serial port configured";
        return false;
    }
    // A shared line is opened once, for every device on it.
    if (hostline::FrameLine* line = hostline::FrameLine::of(*this)) {
        if (!line->open_port(*this)) return false;
        port_error_.clear();
        if (auto c = controller_.lock()) c->OnPortOpened(*this);
        return true;
    }
    std::string error;
    bool is_tty = false;
    const int fd = sys::open_line(port_path_, baud_rate_, true, is_tty, error);
    if (fd < 0) {
        port_error_ = error;
        return false;
    }
    fd_ = fd;
    port_is_tty_ = is_tty;
    port_error_.clear();
    if (auto c = controller_.lock()) c->OnPortOpened(*this);
    return true;
}

void HLXSPDevice::ClosePort() {
    if (fd_ >= 0)
        if (hostline::FrameLine* line = hostline::FrameLine::of(*this)) {
            line->close_port(*this);
            return;
        }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    port_is_tty_ = false;
}

void HLXSPDevice::PortLost(const std::string& reason) {
    // Lost for one device on a shared line is lost for all of them.
    if (hostline::FrameLine* line = hostline::FrameLine::of(*this)) {
        line->port_gone(reason, true);
        return;
    }
    ClosePort();
    port_error_ = reason;
    command_outstanding_ = false;
    if (auto c = controller_.lock()) c->OnFrameError(*this, reason);
}
