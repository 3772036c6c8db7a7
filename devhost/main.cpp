// SPDX-License-Identifier: Apache-2.0
// devhost: loads the plug-in as the site host does and drives its devices.
// A first word naming a subcommand runs that instead.
#include <cstring>
#include <vector>

#include "devhost/export/export.h"
#include "devhost/monitor/monitor.h"
#include "devhost/ports/ports.h"
#include "devhost/report/report.h"
#include "devhost/run/run.h"

namespace {

struct Subcommand {
    const char* name;
    sys::ExitStatus (*run)(int argc, char** argv);  // argv[0] is the subcommand's name
};

// One line a subcommand.
const std::vector<Subcommand> kSubcommands = {
    {"export", devhost::export_command},
    {"monitor", devhost::monitor_command},
    {"ports", devhost::ports_command},
    {"report", devhost::report_command},
};

}  // namespace

int main(int argc, char** argv) {
    // The monitor's shadow mode is a run of the plug-in whose ports are
    // listened to: devhost's run with --shadow, under devhost's options.
    if (argc > 1 && std::strcmp(argv[1], "monitor") == 0)
        for (int i = 2; i < argc; ++i)
            if (std::strcmp(argv[i], "--shadow") == 0) {
                std::vector<char*> args(argv, argv + argc + 1);
                args.erase(args.begin() + 1);
                return int(devhost::run(argc - 1, args.data()));
            }
    if (argc > 1)
        for (const Subcommand& s : kSubcommands)
            if (std::strcmp(argv[1], s.name) == 0) return int(s.run(argc - 1, argv + 1));
    return int(devhost::run(argc, argv));
}
