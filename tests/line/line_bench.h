// SPDX-License-Identifier: Apache-2.0
// Fixtures for the host's side of the line: a device on the frame layer that
// keeps what it is handed, a plain-file port, and a pseudo-terminal whose
// master end the test holds as the unit.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devhost/framework/host_side.h"
#include "host/PMBusProtocol.h"
#include "protocol/yd1363.h"
#include "support/probe.h"
#include "sys/temp.h"
#include "sys/tty.h"

namespace line {

using Bytes = std::vector<unsigned char>;

// A frame-layer device: keeps each reply as frame_ lays it out (header,
// LENID, INFO) and then does what the test scripts, by default nothing.
class LineDevice : public PMBusProtocol {
public:
    using PMBusProtocol::baud_rate_;
    using PMBusProtocol::ver_;

    std::vector<Bytes> payloads;
    std::function<int(LineDevice&)> then;

    int process_payload() override {
        const unsigned lenid = unsigned(frame_[4]) | unsigned(frame_[5]) << 8;
        payloads.emplace_back(frame_, frame_ + 6 + lenid / 2);
        return then ? then(*this) : 0;
    }
    // Moves the reply deadline into the past instead of waiting for it.
    void expire() {
        HLXSPDeviceHost::of(*this).command_deadline =
            std::chrono::steady_clock::now() - std::chrono::seconds(1);
    }
    void feed(const std::string& s) {
        process(reinterpret_cast<const unsigned char*>(s.data()), unsigned(s.size()));
    }
};

inline std::string reply(uint8_t adr, uint8_t cid1, uint8_t rtn, const Bytes& info,
                         uint8_t ver = 0x20) {
    return yd::encode(ver, adr, cid1, rtn, info.data(), info.size());
}

// A scratch file as the port: what the device writes stays there to be read.
struct TempFile {
    sys::TempFile file;
    std::string path;
    TempFile() {
        std::string error;
        EXPECT_TRUE(file.create("line_port", "", "", error)) << error;
        path = file.path();
    }
    std::string contents() const {
        std::string out;
        const int fd = ::open(path.c_str(), O_RDONLY);
        char buf[256];
        ssize_t n;
        while (fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, std::size_t(n));
        if (fd >= 0) ::close(fd);
        return out;
    }
};

// How long a test lets bytes take through the pseudo-terminal before it
// calls them lost (only ever reached when something is broken).
constexpr int kInFlightMs = 5000;

// A pseudo-terminal: the test holds the master end and plays the unit; the
// device opens the slave by its path.
struct Pty {
    sys::Pty end;
    int master = -1;
    int slave = -1;  // kept open so that the slave path stays valid
    std::string path;

    Pty() {
        std::string error;
        EXPECT_TRUE(end.open(error)) << error;
        master = end.master();
        slave = end.slave();
        path = end.path();
    }
    void close_master() {
        end.close_master();
        master = -1;
    }
    void send(const std::string& s) const {
        ASSERT_EQ(::write(master, s.data(), s.size()), ssize_t(s.size()));
    }
    // The next command the device wrote, as the unit's reassembler sees it.
    yd::Event next_command() {
        while (pending.empty()) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, kInFlightMs) <= 0) return yd::Event{};
            unsigned char buf[256];
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) return yd::Event{};
            for (auto& ev : unit.feed(buf, std::size_t(n))) pending.push_back(ev);
        }
        yd::Event ev = pending.front();
        pending.erase(pending.begin());
        return ev;
    }
    yd::Reassembler unit;
    std::vector<yd::Event> pending;
};

// Lets the device read its port until `done` holds (or the port is lost).
inline bool pump(HLXSPDevice& dev, const std::function<bool()>& done) {
    for (int i = 0; i < 100 && !done(); ++i) {
        pollfd p{hostside::port_fd(dev), POLLIN, 0};
        ::poll(&p, 1, kInFlightMs / 100);
        if (hostside::read_available(dev) < 0) break;
    }
    return done();
}

}  // namespace line
