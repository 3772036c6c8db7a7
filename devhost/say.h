// SPDX-License-Identifier: Apache-2.0
// devhost's own lines on standard error.
//
// For long runs: when standard error is neither a terminal nor the journal
// (systemd names the journal's stream in JOURNAL_STREAM as "dev:inode"),
// each line starts with the UTC time, as a log file needs. A line that comes
// again, identical, within a minute of its last showing is counted, not
// shown; the count follows as "(repeated N times in the last minute)" when
// another line comes or the minute is over. With --quiet, notes (progress,
// what was found where) are left out; errors, warnings and the summary stay.
// In the journal each line starts with its priority as sd-daemon's "<N>"
// prefix (errors 3, warnings 4, notes and the summary 6), so that
// journalctl -p err shows the errors alone.
#pragma once

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "sys/text.h"

namespace devhost {

namespace said {

// sd-daemon's priorities, for the journal.
enum Priority { error = 3, warning = 4, info = 6 };

struct State {
    bool stamp = false;
    bool journal = false;  // lines carry their priority
    bool quiet = false;
    std::string last;  // the last line shown, without its time
    Priority last_priority = error;
    std::chrono::steady_clock::time_point shown_at{};
    long repeats = 0;  // of `last`, unshown since
};

// Standard error goes to the journal: its device and inode are those that
// JOURNAL_STREAM names.
inline bool to_journal() {
    const char* v = std::getenv("JOURNAL_STREAM");
    struct stat st {};
    if (v == nullptr || ::fstat(STDERR_FILENO, &st) != 0) return false;
    unsigned long long dev = 0, ino = 0;
    char end = 0;
    if (std::sscanf(v, "%llu:%llu%c", &dev, &ino, &end) != 2) return false;
    return (unsigned long long)st.st_dev == dev && (unsigned long long)st.st_ino == ino;
}

inline State& state() {
    static State s = [] {
        State init;
        init.journal = to_journal();
        init.stamp = ::isatty(STDERR_FILENO) != 1 && !init.journal;
        return init;
    }();
    return s;
}

// "2027-01-03T22:43:38Z " when lines carry the time, else "".
inline std::string stamp() {
    if (!state().stamp) return std::string();
    // The system's clock, not time(): a replay moves that on for the plug-in.
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    const std::time_t now = ts.tv_sec;
    std::tm tm{};
    char buf[32];
    if (::gmtime_r(&now, &tm) == nullptr || std::strftime(buf, sizeof buf, "%FT%TZ ", &tm) == 0)
        return std::string();
    return buf;
}

inline void put(const std::string& line, Priority priority) {
    if (!state().journal) {
        std::fprintf(stderr, "%s%s\n", stamp().c_str(), line.c_str());
        return;
    }
    // "devhost: warning: ..." or "devhost scan: warning: ...", whoever says it.
    const std::size_t head = line.find(": ");
    if (priority == error && head != std::string::npos &&
        line.compare(head + 2, 9, "warning: ") == 0)
        priority = warning;
    std::fprintf(stderr, "<%d>%s\n", int(priority), line.c_str());
}

// Shows the count of the last line's unshown repeats, if any.
inline void flush_repeats() {
    State& s = state();
    if (s.repeats == 0) return;
    put(s.last + " (repeated " + std::to_string(s.repeats) + (s.repeats == 1 ? " time" : " times") +
            " in the last minute)",
        s.last_priority);
    s.repeats = 0;
}

inline void line(const std::string& text, Priority priority = error) {
    State& s = state();
    const auto now = std::chrono::steady_clock::now();
    if (text == s.last && priority == s.last_priority) {
        ++s.repeats;
        if (now - s.shown_at < std::chrono::minutes(1)) return;
        flush_repeats();
        s.shown_at = now;
        return;
    }
    flush_repeats();
    put(text, priority);
    s.last = text;
    s.last_priority = priority;
    s.shown_at = now;
}

}  // namespace said

// --quiet: notes are left out from here on.
inline void say_quietly(bool quiet) { said::state().quiet = quiet; }

// "devhost: MESSAGE" on one line: what the message quotes from the command
// line, a file or the line (a path, a value) cannot break it. For errors,
// warnings and the summary.
inline void say(const std::string& message, said::Priority priority = said::error) {
    said::line("devhost: " + sys::one_line(message), priority);
}

// The same for a note: progress, what was found where; not with --quiet.
inline void note(const std::string& message) {
    if (!said::state().quiet) say(message, said::info);
}

// A line of the summary: with --quiet too, but no error.
inline void say_summary(const std::string& message) { say(message, said::info); }

// "devhost COMMAND: MESSAGE": a subcommand's own lines, likewise.
inline void say_as(const char* command, const std::string& message) {
    said::line("devhost " + std::string(command) + ": " + sys::one_line(message));
}

// A line written by a sink to its progress or error stream ("devhost: ..."),
// passed on as devhost's own; a note's is left out with --quiet.
inline void say_written(std::string text, bool is_note) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!is_note || !said::state().quiet)
        said::line(sys::one_line(text), is_note ? said::info : said::error);
}

}  // namespace devhost
