// Fixtures for the host's side of the line: a device on the frame layer that
// keeps what it is handed, a plain-file port, and a pseudo-terminal whose
// master end the test holds as the unit.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/PMBusProtocol.h"
#include "protocol/yd1363.h"
#include "support/probe.h"

namespace line {

using Bytes = std::vector<unsigned char>;

// A frame-layer device: keeps each reply as frame_ lays it out (header,
// LENID, INFO) and then does what the test scripts, by default nothing.
class LineDevice : public PMBusProtocol {
public:
    using PMBusProtocol::baud_rate_;
    using PMBusProtocol::command_deadline_;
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
        command_deadline_ = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    }
    void feed(const std::string& s) {
        process(reinterpret_cast<const unsigned char*>(s.data()), unsigned(s.size()));
    }
};

inline std::string reply(uint8_t adr, uint8_t cid1, uint8_t rtn, const Bytes& info,
                         uint8_t ver = 0x20) {
    return yd::encode(ver, adr, cid1, rtn, info.data(), info.size());
}

// A mkstemp/mkdtemp template in the scratch folder, as a writable buffer.
inline std::vector<char> scratch_template(const char* stem) {
    const char* dir = std::getenv("TMPDIR");
    const std::string templ =
        std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/" + stem + "_XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    return buf;
}

// A scratch file as the port: what the device writes stays there to be read.
struct TempFile {
    std::string path;
    TempFile() {
        std::vector<char> buf = scratch_template("line_port");
        const int fd = ::mkstemp(buf.data());
        EXPECT_GE(fd, 0);
        if (fd >= 0) ::close(fd);
        path = buf.data();
    }
    ~TempFile() { ::unlink(path.c_str()); }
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
    int master = -1;
    int slave = -1;  // kept open so that the slave path stays valid
    std::string path;

    Pty() {
        EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        if (slave >= 0) path = ::ttyname(slave);
        if (master >= 0) ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    }
    ~Pty() {
        close_master();
        if (slave >= 0) ::close(slave);
    }
    void close_master() {
        if (master >= 0) ::close(master);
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
        pollfd p{dev.PortFd(), POLLIN, 0};
        ::poll(&p, 1, kInFlightMs / 100);
        if (dev.ReadAvailable() < 0) break;
    }
    return done();
}

}  // namespace line
