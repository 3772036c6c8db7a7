// SPDX-License-Identifier: Apache-2.0
#include "sys/serial_ports.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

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

}  // namespace sys
