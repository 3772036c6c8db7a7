// SPDX-License-Identifier: Apache-2.0
// devhost: loads the plug-in as the site host does and drives its devices.
// A first word naming a subcommand runs that instead.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "devhost/export/export.h"
#include "devhost/monitor/monitor.h"
#include "devhost/ports/ports.h"
#include "devhost/report/report.h"
#include "devhost/run/options.h"
#include "devhost/run/run.h"
#include "devhost/say.h"
#include "devhost/scan/scan.h"
#include "sys/exit_status.h"
#include "sys/help.h"
#include "sys/near_miss.h"
#include "sys/signals.h"

namespace {

struct Subcommand {
    const char* name;
    // argv[0] is the subcommand's name (devhost's own with as_devhost).
    sys::ExitStatus (*run)(int argc, char** argv);
    // An option among the command's words that makes it this entry instead
    // (listed before the entry without it); none for most.
    const char* mode = nullptr;
    // argv[0] is devhost's own, as the run takes it, and the subcommand's
    // name is left out.
    bool as_devhost = false;
};

sys::ExitStatus shadow_command(int argc, char** argv);

// One line a subcommand.
const std::vector<Subcommand> kSubcommands = {
    {"export", devhost::export_command},   {"monitor", shadow_command, "--shadow", true},
    {"monitor", devhost::monitor_command}, {"ports", devhost::ports_command},
    {"report", devhost::report_command},   {"scan", devhost::scan_command},
};

// What devhost --help says of each subcommand, one line each.
const sys::HelpSection kCommandsHelp = {
    "Commands",
    {{"export", "print the history and alarms a run recorded with --db, as jsonl or CSV"},
     {"monitor", "listen to a line another master polls, never writing to it"},
     {"ports", "list the serial ports present, with their by-id names and USB descriptions"},
     {"report", "write an HTML report (plots, alarm timeline and table) from a database"},
     {"scan", "find the units on a line: each speed and address, with their maker information"},
     {"help", "devhost help COMMAND: the same as devhost COMMAND --help"}},
    "devhost COMMAND --help tells more of each."};

// The entry for the words of argv (argv[0] the subcommand's name): the one
// whose mode option is among them, else the one with none.
const Subcommand* find_subcommand(int argc, char** argv) {
    for (const Subcommand& s : kSubcommands) {
        if (std::strcmp(argv[0], s.name) != 0) continue;
        if (s.mode == nullptr) return &s;
        for (int i = 1; i < argc; ++i)
            if (std::strcmp(argv[i], s.mode) == 0) return &s;
    }
    return nullptr;
}

// devhost's own help: its options, with the commands first.
std::string devhost_help() {
    sys::Help help = devhost::run_help();
    help.sections.insert(help.sections.begin(), kCommandsHelp);
    return sys::help_text(help);
}

// `devhost monitor --shadow`: a run of the plug-in whose ports are listened
// to, devhost's run with --shadow, under devhost's options.
sys::ExitStatus shadow_command(int argc, char** argv) {
    return devhost::run(argc, argv, devhost_help());
}

// `devhost help [COMMAND]`: the help of devhost or of that command.
int help_command(int argc, char** argv) {
    if (argc < 3) {
        std::fputs(devhost_help().c_str(), stdout);
        return 0;
    }
    const Subcommand* s = find_subcommand(1, argv + 2);
    if (s == nullptr || argc > 3) {
        devhost::say(std::string("help: ") + (s == nullptr ? "no command " : "one command, not ") +
                     argv[argc > 3 ? 3 : 2] + " (devhost --help lists them)");
        return int(sys::ExitStatus::BadInput);
    }
    char help_flag[] = "--help";
    char* args[] = {argv[2], help_flag, nullptr};
    return int(s->run(2, args));
}

// A first word that is no option and no command: a misspelt command, said
// as such (the run takes no words of its own).
int unknown_command(const char* word) {
    std::vector<std::string> names{"help"};
    for (const Subcommand& s : kSubcommands) names.emplace_back(s.name);
    const std::string near = sys::near_miss(word, names);
    devhost::say(std::string("unknown command ") + word +
                 (near.empty() ? " (see --help)" : " (did you mean " + near + "?)"));
    return int(sys::ExitStatus::BadInput);
}

// devhost and its subcommands, as the shell called them.
int run_main(int argc, char** argv) {
    // No staged output outlives a way out that runs code; a write past the
    // file size limit fails as a write, not as the process.
    sys::guard_staged_files();
    if (argc > 1 && argv[1][0] != '-') {
        if (std::strcmp(argv[1], "help") == 0) return help_command(argc, argv);
        const Subcommand* s = find_subcommand(argc - 1, argv + 1);
        if (s == nullptr) return unknown_command(argv[1]);
        if (!s->as_devhost) return int(s->run(argc - 1, argv + 1));
        // devhost's own words, the subcommand's name left out.
        std::vector<char*> args(argv, argv + argc + 1);
        args.erase(args.begin() + 1);
        return int(s->run(argc - 1, args.data()));
    }
    return int(devhost::run(argc, argv, devhost_help()));
}

}  // namespace

// A stop by a signal ends devhost by that signal, once all is tidied up.
int main(int argc, char** argv) { return sys::end_as(sys::ExitStatus(run_main(argc, argv))); }
