// SPDX-License-Identifier: Apache-2.0
#include "devhost/lines/serial_line.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sys/io.h"

namespace devhost {

bool SerialLine::link_id(const std::string& path, LinkId& id) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
    id.ino = st.st_ino;
    id.ctime_ns = (long long)st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
    return true;
}

SerialLine::SerialLine(const std::string& port) : port_(port) {}

bool SerialLine::refuse(const std::string& why, std::string& error) {
    end(State::Failed, why);
    error = why;
    return false;
}

bool SerialLine::admit(int fd, std::string& error) {
    struct stat st {};
    const bool pty = ::fstat(fd, &st) == 0 && sys::is_pty_slave(fd);
    LinkId link;
    // Whether the port is a link is told when it first opens: at start the
    // link may not have been made yet.
    if (!opened_)
        linked_ = link_id(port_, link);
    else if (linked_ && !link_id(port_, link))
        return refuse("the line " + port_ + " is no longer a link", error);
    if (opened_ && opened_pty_) {
        if (!linked_) return refuse("the line " + port_ + " hung up", error);
        if (link == opened_link_ && pty && st.st_rdev == opened_dev_)
            return refuse(
                "the line " + port_ + " hung up, and the link still names its pseudo-terminal",
                error);
    }
    opened_ = true;
    opened_pty_ = pty;
    opened_dev_ = pty ? st.st_rdev : 0;
    opened_link_ = link;
    return true;
}

void SerialLine::port_lost() {
    // A pty named by its path cannot come back; a linked one waits for its
    // link to be replaced (admit decides).
    if (opened_pty_ && !linked_) return end(State::Failed, "the line " + port_ + " hung up");
    std::string error;
    if (sys::probe_port(port_, error) == sys::PortKind::NotTerminal) end(State::Failed, error);
}

}  // namespace devhost
