// SPDX-License-Identifier: Apache-2.0
// The serial ports a system has, read from sysfs and /dev: for listing
// them to whoever looks for the name of an adapter just plugged in.
#pragma once

#include <string>
#include <vector>

namespace sys {

struct SerialPort {
    std::string device;              // ROOT/dev/NAME
    std::vector<std::string> by_id;  // ROOT/dev/serial/by-id links naming it
    std::string usb;                 // "0403:6001 FTDI FT232R USB UART, serial A1B2"; empty
                                     // when the port is no USB device
};

// The ttys of ROOT/sys/class/tty backed by a device (no virtual consoles,
// pseudo-terminals or unfitted 8250 slots, whose "type" is 0), by name,
// each with its by-id links and the USB description its device's
// ancestors give (idVendor, idProduct, manufacturer, product, serial).
// ROOT is "" for the running system. Text read from sysfs is kept as read.
std::vector<SerialPort> serial_ports(const std::string& root);

// Who holds the port at `path`, for the message of a port found taken:
// "held by pid 812 (devhost)" from a flock(2) lock on its inode in
// PROC/locks, else "open in pid 812 (minicom)" from the descriptors under
// PROC/*/fd that name its device (this process left out); else it says
// plainly that the holder cannot be told. PROC is "/proc" on the running
// system.
std::string port_holder(const std::string& path, const std::string& proc = "/proc");
// The processes other than this one that have the device at `path` open,
// "open in pid 812 (minicom)"; empty when none is seen (processes this user
// may not look into are not).
std::string port_open_elsewhere(const std::string& path, const std::string& proc = "/proc");

}  // namespace sys
