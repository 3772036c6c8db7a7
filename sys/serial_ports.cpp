// SPDX-License-Identifier: Apache-2.0
#include "sys/serial_ports.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace sys {

namespace {

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return names;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// The first line of a small sysfs attribute; empty when there is none.
std::string attribute(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return std::string();
    if (line.size() > 256) line.resize(256);
    return line;
}

std::string real(const std::string& path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

// The USB device above a tty's device: the nearest folder with an idVendor.
std::string usb_description(const std::string& device_dir, const std::string& sys_root) {
    std::string dir = real(device_dir);
    while (!dir.empty() && dir.size() > sys_root.size()) {
        const std::string vendor = attribute(dir + "/idVendor");
        if (!vendor.empty()) {
            std::string text = vendor + ":" + attribute(dir + "/idProduct");
            for (const char* name : {"manufacturer", "product"}) {
                const std::string v = attribute(dir + "/" + name);
                if (!v.empty()) text += " " + v;
            }
            const std::string serial = attribute(dir + "/serial");
            if (!serial.empty()) text += ", serial " + serial;
            return text;
        }
        dir.erase(dir.rfind('/'));
    }
    return std::string();
}

}  // namespace

std::vector<SerialPort> serial_ports(const std::string& root) {
    const std::string sys_root = real(root + "/sys");
    const std::string by_id_dir = root + "/dev/serial/by-id";
    // Each by-id link, by the name of the node it leads to.
    std::vector<std::pair<std::string, std::string>> links;
    for (const std::string& link : names_in(by_id_dir)) {
        char target[PATH_MAX];
        const ssize_t n = ::readlink((by_id_dir + "/" + link).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        const std::string t = target;
        links.emplace_back(t.substr(t.rfind('/') + 1), by_id_dir + "/" + link);
    }
    std::vector<SerialPort> ports;
    const std::string class_dir = root + "/sys/class/tty";
    for (const std::string& name : names_in(class_dir)) {
        const std::string entry = class_dir + "/" + name;
        const std::string device_dir = entry + "/device";
        if (::access(device_dir.c_str(), F_OK) != 0) continue;  // virtual
        if (attribute(entry + "/type") == "0") continue;        // an 8250 slot with no UART
        SerialPort p;
        p.device = root + "/dev/" + name;
        for (const auto& l : links)
            if (l.first == name) p.by_id.push_back(l.second);
        p.usb = usb_description(device_dir, sys_root);
        ports.push_back(p);
    }
    return ports;
}

namespace {

// "pid 812 (devhost)": the name as the process gave it, if it can be read.
std::string process_name(const std::string& proc, const std::string& pid) {
    const std::string comm = attribute(proc + "/" + pid + "/comm");
    std::string shown;
    for (char c : comm) shown += c >= 0x20 && c < 0x7F ? c : '?';
    return "pid " + pid + (shown.empty() ? "" : " (" + shown + ")");
}

// The pid of a flock(2) lock on (dev, ino) in PROC/locks, e.g.
// "1: FLOCK  ADVISORY  WRITE 812 00:19:5 0 EOF"; empty when none.
std::string lock_holder(const std::string& proc, dev_t dev, ino_t ino) {
    std::ifstream in(proc + "/locks");
    char want[64];
    std::snprintf(want, sizeof want, "%02x:%02x:%llu", major(dev), minor(dev),
                  (unsigned long long)ino);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string id, kind, mode, access, pid, where;
        words >> id >> kind;
        if (kind == "->") continue;  // a waiter, not the holder
        words >> mode >> access >> pid >> where;
        if (kind == "FLOCK" && where == want) return pid;
    }
    return std::string();
}

}  // namespace

namespace {

// The processes but this one with the device `rdev` open, and whether
// some could not be looked into.
std::string opened_by(const std::string& proc, dev_t rdev, bool& hidden) {
    std::string open_in;
    const std::string self = std::to_string(::getpid());
    for (const std::string& pid : names_in(proc)) {
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
        const std::string fds = proc + "/" + pid + "/fd";
        if (::access(fds.c_str(), R_OK | X_OK) != 0) {
            hidden = true;
            continue;
        }
        for (const std::string& fd : names_in(fds)) {
            struct stat st {};
            if (::stat((fds + "/" + fd).c_str(), &st) != 0 || !S_ISCHR(st.st_mode) ||
                st.st_rdev != rdev)
                continue;
            open_in += (open_in.empty() ? "" : ", ") + process_name(proc, pid);
            break;
        }
    }
    return open_in.empty() ? open_in : "open in " + open_in;
}

}  // namespace

std::string port_open_elsewhere(const std::string& path, const std::string& proc) {
    struct stat port {};
    if (::stat(path.c_str(), &port) != 0 || !S_ISCHR(port.st_mode)) return std::string();
    bool hidden = false;
    return opened_by(proc, port.st_rdev, hidden);
}

std::string port_holder(const std::string& path, const std::string& proc) {
    struct stat port {};
    if (::stat(path.c_str(), &port) != 0) return "the holder cannot be told: " + path + " is gone";
    const std::string locker = lock_holder(proc, port.st_dev, port.st_ino);
    if (!locker.empty()) return "held by " + process_name(proc, locker);
    if (!S_ISCHR(port.st_mode)) return "no process holds a lock on it";
    bool hidden = false;
    const std::string open_in = opened_by(proc, port.st_rdev, hidden);
    if (!open_in.empty()) return open_in;
    return hidden ? "the holder cannot be told: no lock on it, and no process this user may "
                    "look into has it open"
                  : "the holder cannot be told: no lock on it, and no process has it open";
}

}  // namespace sys
