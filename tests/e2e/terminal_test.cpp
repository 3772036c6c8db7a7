// SPDX-License-Identifier: Apache-2.0
// devhost at a terminal: its output on a pseudo-terminal made here. The
// plug-in's lines go to the state folder's log (its folders made 0700), its
// path said once; colour unless NO_COLOR or a dumb TERM; --plugin-log wins;
// a log that cannot be made leaves the plug-in's lines on standard error with
// one warning. The table view redraws in the alternate screen unless TERM is
// dumb or --view scroll says so, and leaves the story and the summary on the
// terminal's own screen. HOME and XDG_STATE_HOME always point into a scratch
// folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/devhost_run.h"
#include "sys/temp.h"
#include "sys/tty.h"

extern char** environ;

namespace {

struct TerminalRun {
    int status = -1;
    std::string screen;  // standard output and standard error, as the terminal got them
};

// Runs devhost with both outputs on a new pty and `env` (NAME=VALUE) in place
// of our HOME, XDG_STATE_HOME, TERM and NO_COLOR.
TerminalRun on_terminal(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    TerminalRun run;
    sys::Pty pty;
    std::string error;
    if (!pty.open(error)) {
        ADD_FAILURE() << error;
        return run;
    }
    std::vector<std::string> strings{e2e::devhost_cmd()};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        bool ours = false;
        for (const char* name : {"HOME=", "XDG_STATE_HOME=", "TERM=", "NO_COLOR="})
            ours = ours || entry.rfind(name, 0) == 0;
        if (!ours) envs.push_back(entry);
    }
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char*> argv, envp;
    for (std::string& s : strings) argv.push_back(&s[0]);
    for (std::string& s : envs) envp.push_back(&s[0]);
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    // The pty is devhost's controlling terminal, as a terminal's is: a
    // session of its own that opens it first.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, pty.path().c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ADD_FAILURE() << "cannot run " << argv[0] << ": " << std::strerror(spawned);
        return run;
    }
    // The slave stays open here, so the master sees no end: read until the
    // child has gone and the master has nothing more. A safety net only.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    bool ended = false;
    for (;;) {
        pollfd p{pty.master(), POLLIN, 0};
        const int ready = ::poll(&p, 1, ended ? 0 : 100);
        if (ready > 0) {
            char buf[4096];
            const ssize_t n = ::read(pty.master(), buf, sizeof buf);
            if (n > 0) {
                run.screen.append(buf, std::size_t(n));
                continue;
            }
        }
        if (ended) break;
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        } else if (std::chrono::steady_clock::now() > limit) {
            ::kill(pid, SIGKILL);
            ADD_FAILURE() << "devhost did not end; killed";
        }
    }
    return run;
}

std::string read_all(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// An SGR colour: ESC [ digits and semicolons, then m.
bool has_colour(const std::string& text) {
    for (std::size_t at = text.find("\x1b["); at != std::string::npos;
         at = text.find("\x1b[", at + 1)) {
        const std::size_t end = text.find_first_not_of("0123456789;", at + 2);
        if (end != std::string::npos && text[end] == 'm') return true;
    }
    return false;
}

unsigned mode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0u;
}

// Where the plug-in's lines go at a terminal, and whether there is colour.
TEST(Terminal, PluginLogAndColourByTheEnvironment) {
    sys::TempDir scratch;  // the folders below it are removed by the test
    std::string error;
    ASSERT_TRUE(scratch.create("devhost-terminal", error)) << error;
    const std::string root = scratch.path();
    const std::string blocker = scratch.file("plain-file", "");
    const std::string own_log = root + "/own.log";
    const std::string capture = e2e::data_file("two_rounds.capture");
    struct Case {
        const char* what;
        std::vector<std::string> env;
        std::vector<std::string> more_args;
        std::string log;  // where the plug-in's lines must be; empty: on the terminal
        bool colour;
        bool redraw = true;
    } cases[] = {
        {"XDG_STATE_HOME",
         {"XDG_STATE_HOME=" + root + "/state", "HOME=" + root + "/home", "TERM=xterm-256color"},
         {},
         root + "/state/mirvak/plugin.log",
         true},
        {"HOME without XDG_STATE_HOME, NO_COLOR",
         {"HOME=" + root + "/home", "TERM=xterm", "NO_COLOR=1"},
         {},
         root + "/home/.local/state/mirvak/plugin.log",
         false},
        {"a relative XDG_STATE_HOME is ignored, empty NO_COLOR is none",
         {"XDG_STATE_HOME=relative", "HOME=" + root + "/home2", "TERM=xterm", "NO_COLOR="},
         {},
         root + "/home2/.local/state/mirvak/plugin.log",
         true},
        {"dumb terminal",
         {"XDG_STATE_HOME=" + root + "/dumb", "TERM=dumb"},
         {},
         root + "/dumb/mirvak/plugin.log",
         false,
         false},
        {"--view scroll",
         {"XDG_STATE_HOME=" + root + "/scroll", "TERM=xterm"},
         {"--view", "scroll"},
         root + "/scroll/mirvak/plugin.log",
         true,
         false},
        {"--plugin-log wins",
         {"XDG_STATE_HOME=" + root + "/unused", "TERM=xterm"},
         {"--plugin-log", own_log},
         own_log,
         true},
        {"state folder under a plain file",
         {"XDG_STATE_HOME=" + blocker + "/state", "TERM=xterm"},
         {},
         "",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args{"--replay", capture};
        args.insert(args.end(), c.more_args.begin(), c.more_args.end());
        const TerminalRun r = on_terminal(args, c.env);
        ASSERT_EQ(r.status, 0) << r.screen;
        EXPECT_NE(r.screen.find("  DC 1          53.3 V   12.6 A"), std::string::npos)
            << "not the table view: " << r.screen;
        EXPECT_EQ(has_colour(r.screen), c.colour) << r.screen;
        // Redrawn: the alternate screen entered and left, and on the
        // terminal's own screen afterwards the last round, what went to
        // standard error meanwhile, and the summary.
        const std::size_t left = r.screen.find("\x1b[?25h\x1b[?1049l");
        EXPECT_EQ(r.screen.find("\x1b[?1049h\x1b[?25l") != std::string::npos, c.redraw);
        EXPECT_EQ(left != std::string::npos, c.redraw) << r.screen;
        if (!c.colour && !c.redraw) {
            EXPECT_EQ(r.screen.find('\x1b'), std::string::npos);
        }
        if (c.redraw && left != std::string::npos) {
            const std::string after = r.screen.substr(left);
            for (const char* kept :
                 {"round 2  ", "  last heard ", "  DC 1          53.3 V   12.6 A",
                  "devhost: plug-in ", "devhost: stopped after "})
                EXPECT_NE(after.find(kept), std::string::npos) << kept << "\n" << after;
            EXPECT_EQ(after.find("\x1b[H"), std::string::npos) << after;
            if (c.log.empty()) {
                EXPECT_NE(after.find("rvSize is "), std::string::npos) << after;
            }
        }
        if (c.log.empty()) {
            EXPECT_EQ(count(r.screen, "no plug-in log ("), 1u) << r.screen;
            EXPECT_NE(r.screen.find("rvSize is "), std::string::npos) << r.screen;
            continue;
        }
        EXPECT_EQ(r.screen.find("rvSize is "), std::string::npos) << r.screen;
        EXPECT_NE(read_all(c.log).find("rvSize is "), std::string::npos) << c.log;
        const bool default_log = c.more_args.empty() || c.more_args[0] != "--plugin-log";
        EXPECT_EQ(count(r.screen, "the plug-in's messages go to " + c.log + "\n"),
                  default_log ? 1u : 0u)
            << r.screen;
        if (default_log) {
            EXPECT_EQ(mode_of(c.log.substr(0, c.log.rfind('/'))), 0700u);
            EXPECT_EQ(mode_of(c.log), 0600u);
        }
    }
    EXPECT_EQ(mode_of(root + "/unused"), 0u) << "--plugin-log made the default log";
    // The folders the runs made, deepest first (TempDir removes one level).
    for (const char* dir :
         {"/state/mirvak", "/state", "/home/.local/state/mirvak", "/home/.local/state",
          "/home/.local", "/home", "/home2/.local/state/mirvak", "/home2/.local/state",
          "/home2/.local", "/home2", "/dumb/mirvak", "/dumb", "/scroll/mirvak", "/scroll"}) {
        const std::string d = root + dir;
        ::unlink((d + "/plugin.log").c_str());
        ::rmdir(d.c_str());
    }
    ::unlink(own_log.c_str());
}

}  // namespace
