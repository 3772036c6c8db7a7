// The development host's serial device: the port and the polling gate.
#include "host/HLXSPDevice.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "host/HLXController.h"

// Owns a serial port's descriptor and gates when the next command may go out. RefreshStatus opens
// the port on demand and refuses while a reply is still awaited; SendData then needs the port
// already open. The controller is held weakly, so its callbacks are skipped once it is gone.
HLXSPDevice::HLXSPDevice() {}

HLXSPDevice::~HLXSPDevice() { ClosePort(); }

void HLXSPDevice::Reset() {
    run_state_ = 0;
    if (auto c = controller_.lock()) c->OnReset(*this);
}

bool HLXSPDevice::Init(std::weak_ptr<HLXController> controller, unsigned int data_id,
                       const Json::Value& settings) {
    controller_ = std::move(controller);
    data_id_ = data_id;
    return InitSetting(settings);
}

bool HLXSPDevice::RefreshStatus() {
    if (!PortOpen() && !OpenPort()) return false;
    // Past the deadline the gate opens even with the command still outstanding, so a lost reply
    // cannot block polling for good.
    if (command_outstanding_ && std::chrono::steady_clock::now() < command_deadline_) return false;
    return true;
}

void HLXSPDevice::process(const unsigned char*, unsigned int) {}

bool HLXSPDevice::IsProcessing() { return command_outstanding_; }

bool HLXSPDevice::IsStalled() {
    return command_outstanding_ && std::chrono::steady_clock::now() >= command_deadline_;
}

int HLXSPDevice::SendData(const unsigned char* data, unsigned int count) {
    if (fd_ < 0) return -1;
    unsigned int done = 0;
    while (done < count) {
        ssize_t n = ::write(fd_, data + done, count - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            port_error_ = std::string("write to ") + port_path_ + ": " + std::strerror(errno);
            return -1;
        }
        // write() may take only part: if 10 of 18 bytes go, the next pass sends 8 from offset 10.
        done += unsigned(n);
    }
    return int(done);
}

int HLXSPDevice::SendParityData(const unsigned char* data, unsigned int count, EnumParity) {
    return SendData(data, count);
}

bool HLXSPDevice::OpenPort() {
    if (fd_ >= 0) return true;
    if (port_path_.empty()) {
        port_error_ = "no serial port configured";
        return false;
    }
    // A failed open leaves fd_ negative, so the next RefreshStatus tries again.
    fd_ = ::open(port_path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        port_error_ = "cannot open " + port_path_ + ": " + std::strerror(errno);
        return false;
    }
    if (auto c = controller_.lock()) c->OnPortOpened(*this);
    return true;
}

void HLXSPDevice::ClosePort() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the port closed, so the destructor cannot close a reused descriptor after an explicit
    // ClosePort.
    fd_ = -1;
}
