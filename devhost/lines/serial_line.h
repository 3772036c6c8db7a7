// SPDX-License-Identifier: Apache-2.0
// The far end of a real serial port.
#pragma once

#include <sys/types.h>

#include <string>

#include "devhost/lines/line.h"
#include "sys/tty.h"

namespace devhost {

// A real unit on a serial port: the far end is out of devhost's sight. A
// lost tty is opened again while its path is still a terminal. A
// pseudo-terminal that has been open is never opened again by the same
// name: once its far end hung up, the kernel may hand its number to another
// program's terminal. So a port named by its pty path fails when it hangs
// up. A port named by a link (which whoever restarts the far end repoints)
// waits while the link names nothing, and its new terminal is taken once
// the link has been replaced (a new pty may well get the lost one's
// number); the same link still naming the lost pty fails the line. The
// check is made on the opened descriptor, before anything is written.
class SerialLine : public Line {
public:
    explicit SerialLine(const std::string& port);
    const std::string& port() const override { return port_; }
    std::string describe() const override { return port_; }
    void port_lost() override;
    bool admit(int fd, std::string& error) override;

private:
    // Which link the port was when it was opened.
    struct LinkId {
        ino_t ino = 0;
        long long ctime_ns = 0;
        bool operator==(const LinkId& o) const { return ino == o.ino && ctime_ns == o.ctime_ns; }
    };
    static bool link_id(const std::string& path, LinkId& id);
    bool refuse(const std::string& why, std::string& error);

    std::string port_;
    bool linked_ = false;      // the port is a symbolic link (told at the first open)
    bool opened_ = false;      // the port has been open...
    bool opened_pty_ = false;  // ...on a pty...
    dev_t opened_dev_ = 0;     // ...this one...
    LinkId opened_link_;       // ...through this link
};

}  // namespace devhost
