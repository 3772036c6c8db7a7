// SPDX-License-Identifier: Apache-2.0
#include "devhost/ports/ports.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "devhost/say.h"
#include "sys/cli.h"
#include "sys/help.h"
#include "sys/out_path.h"
#include "sys/serial_ports.h"
#include "sys/text.h"

namespace devhost {

namespace {

const sys::Help kHelp = {
    {"devhost ports [--root DIR]"},
    "Lists the serial ports present: each device, the stable names under /dev/serial/by-id "
    "that lead to it (name a USB adapter by one of those: its /dev/ttyUSBn may change when it "
    "is plugged in again) and, for a USB adapter, its vendor and product ids, maker, product "
    "and serial number.",
    {{"Options",
      {{"--root DIR", "read DIR/sys and DIR/dev instead of /sys and /dev (a system image)"},
       {"-h, --help", "this text"}}}},
    {{"0", "success (also when no port is present)"}, {"2", "bad usage"}},
    "devhost(1), devhost-monitor(1)",
};

}  // namespace

sys::ExitStatus ports_command(int argc, char** argv) {
    CLI::App app;
    sys::cli_defaults(app);
    bool help = false;
    std::string root;
    app.add_flag("-h,--help", help)->disable_flag_override();
    app.add_option("--root", root);
    std::string error;
    if (!sys::cli_parse(app, argc, argv, error, "devhost ports --help")) {
        say_as("ports", error);
        return sys::ExitStatus::BadInput;
    }
    if (help) {
        std::fputs(sys::help_text(kHelp).c_str(), stdout);
        return sys::ExitStatus::Done;
    }
    // A root that is not a folder is a mistyped image, not a machine
    // without ports.
    struct stat st {};
    if (!root.empty() && (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
        say_as("ports", "--root " + sys::one_line(root) + ": not a folder");
        return sys::ExitStatus::BadInput;
    }
    const std::vector<sys::SerialPort> ports = sys::serial_ports(root);
    // The list never goes onto a line: not a port's, nor another terminal's.
    std::vector<sys::NamedPath> listed;
    for (const sys::SerialPort& p : ports)
        listed.push_back({p.device, sys::judge_path(p.device), ""});
    if (!sys::distinct_outputs({{"standard output", sys::judge_path("-"), ""}}, listed, error)) {
        say_as("ports", error);
        return sys::ExitStatus::BadInput;
    }
    if (ports.empty())
        say_as("ports",
               "no serial port present (an adapter plugged in shows as /dev/ttyUSBn "
               "or /dev/ttyACMn)");
    // What sysfs holds is shown, one line each, whatever it holds.
    for (const sys::SerialPort& p : ports) {
        std::printf("%s\n", sys::one_line(p.device).c_str());
        for (const std::string& link : p.by_id)
            std::printf("  by-id %s\n", sys::one_line(link).c_str());
        if (!p.usb.empty()) std::printf("  USB %s\n", sys::one_line(p.usb).c_str());
    }
    return sys::ExitStatus::Done;
}

}  // namespace devhost
