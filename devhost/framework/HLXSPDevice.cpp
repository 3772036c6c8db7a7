// SPDX-License-Identifier: Apache-2.0
// The development host's serial device: the port and the polling gate.
#include "host/HLXSPDevice.h"

#include <unistd.h>

#include "devhost/framework/frame_line.h"
#include "devhost/framework/host_side.h"
#include "devhost/framework/host_state.h"
#include "host/HLXController.h"
#include "sys/io.h"
#include "sys/tty.h"

HLXSPDevice::HLXSPDevice() : host_(new HLXSPDeviceHost) {}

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
    if (host_->fd < 0 && !OpenPort()) return false;
    if (host_->command_outstanding && std::chrono::steady_clock::now() < host_->command_deadline)
        return false;
    return true;
}

void HLXSPDevice::process(const unsigned char*, unsigned int) {}

bool HLXSPDevice::IsProcessing() { return host_->command_outstanding; }

bool HLXSPDevice::IsStalled() {
    return host_->command_outstanding &&
           std::chrono::steady_clock::now() >= host_->command_deadline;
}

int HLXSPDevice::SendData(const unsigned char* data, unsigned int count) {
    HLXSPDeviceHost& h = *host_;
    if (h.fd < 0) {
        h.port_error = "serial port not open";
        return -1;
    }
    std::size_t written = 0;
    std::string error;
    switch (sys::write_all(h.fd, data, count, sys::write_budget_ms(baud_rate_, count), written,
                           error)) {
        case sys::WriteStatus::Done:
            return int(written);
        case sys::WriteStatus::TimedOut:
            // The line is stuck (flow control, a full driver): what was not
            // written is dropped rather than holding up the host's loop.
            h.port_error = "write to " + h.port_path + " timed out after " +
                           std::to_string(written) + " of " + std::to_string(count) + " bytes";
            return int(written);
        case sys::WriteStatus::Lost:
            break;
    }
    hostside::port_lost(*this, "serial port " + h.port_path + " lost on write: " + error);
    return -1;
}

int HLXSPDevice::SendParityData(const unsigned char* data, unsigned int count, EnumParity) {
    return SendData(data, count);
}

bool HLXSPDevice::OpenPort() {
    HLXSPDeviceHost& h = *host_;
    if (h.fd >= 0) return true;
    if (h.port_path.empty()) {
        h.port_error = "no serial port configured";
        return false;
    }
    // A shared line is opened once, for every device on it.
    if (hostline::FrameLine* line = hostline::FrameLine::of(*this)) {
        if (!line->open_port(*this)) return false;
        h.port_error.clear();
        if (auto c = controller_.lock()) c->OnPortOpened(*this);
        return true;
    }
    std::string error;
    bool is_tty = false;
    const int fd = sys::open_line(h.port_path, baud_rate_, true, is_tty, error);
    if (fd < 0) {
        h.port_error = error;
        return false;
    }
    h.fd = fd;
    h.port_is_tty = is_tty;
    h.port_error.clear();
    if (auto c = controller_.lock()) c->OnPortOpened(*this);
    return true;
}

void HLXSPDevice::ClosePort() {
    HLXSPDeviceHost& h = *host_;
    if (h.fd >= 0)
        if (hostline::FrameLine* line = hostline::FrameLine::of(*this)) {
            line->close_port(*this);
            return;
        }
    if (h.fd >= 0) ::close(h.fd);
    h.fd = -1;
    h.port_is_tty = false;
}

namespace hostside {

bool port_open(const HLXSPDevice& d) { return HLXSPDeviceHost::of(d).fd >= 0; }
int port_fd(const HLXSPDevice& d) { return HLXSPDeviceHost::of(d).fd; }
const std::string& port_path(const HLXSPDevice& d) { return HLXSPDeviceHost::of(d).port_path; }
int baud_rate(const HLXSPDevice& d) { return HLXSPDeviceHost::baud_rate(d); }
void set_port_path(HLXSPDevice& d, const std::string& path) {
    HLXSPDeviceHost::of(d).port_path = path;
}
const std::string& last_port_error(const HLXSPDevice& d) {
    return HLXSPDeviceHost::of(d).port_error;
}
bool command_outstanding(const HLXSPDevice& d) {
    return HLXSPDeviceHost::of(d).command_outstanding;
}
std::chrono::steady_clock::time_point command_deadline(const HLXSPDevice& d) {
    return HLXSPDeviceHost::of(d).command_deadline;
}

int read_available(HLXSPDevice& d, bool hangup_is_end) {
    HLXSPDeviceHost& h = HLXSPDeviceHost::of(d);
    if (h.fd < 0) return -1;
    // Bounded, so that a port that never stops talking cannot hold up the
    // loop; what is left is read on the next call.
    constexpr int kMaxPerCall = 64 * 1024;
    unsigned char buf[hostline::kReadPiece];
    int total = 0;
    while (total < kMaxPerCall) {
        std::size_t got = 0;
        std::string error;
        const auto status = sys::read_some(h.fd, h.port_is_tty, buf, sizeof buf, got, error);
        if (status == sys::ReadStatus::Empty) break;
        if (status == sys::ReadStatus::Lost) {
            if (hangup_is_end) {
                // The far end has ended: nothing was lost, nothing will answer.
                if (hostline::FrameLine* line = hostline::FrameLine::of(d)) {
                    line->port_gone(std::string(), false);
                    return -1;
                }
                d.ClosePort();
                h.command_outstanding = false;
                return -1;
            }
            port_lost(d, "serial port " + h.port_path + " lost on read: " + error);
            return -1;
        }
        total += int(got);
        d.process(buf, unsigned(got));
        // The device may have closed the port in between.
        if (h.fd < 0) break;
        // A short read has taken all there was: asking again would only
        // hear "nothing" (for a tty, a costly trip through its driver); the
        // loop's wait tells when more comes.
        if (got < sizeof buf) break;
    }
    return total;
}

void port_lost(HLXSPDevice& d, const std::string& reason) {
    // Lost for one device on a shared line is lost for all of them.
    if (hostline::FrameLine* line = hostline::FrameLine::of(d)) {
        line->port_gone(reason, true);
        return;
    }
    d.ClosePort();
    HLXSPDeviceHost& h = HLXSPDeviceHost::of(d);
    h.port_error = reason;
    h.command_outstanding = false;
    if (auto c = HLXSPDeviceHost::controller(d)) c->OnFrameError(d, reason);
}

}  // namespace hostside
