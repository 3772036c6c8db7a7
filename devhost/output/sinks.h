// SPDX-License-Identifier: Apache-2.0
// devhost's two views of the events: the jsonl stream (one JSON object a
// line, for programs) and the table view (for people at a terminal, with
// progress lines on standard error).
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <utility>

#include "devhost/output/events.h"
#include "devhost/output/json.h"

namespace devhost {

// Writes to `out`; command and reply only with `trace`. The lines of a pass
// of the loop go out together at its end (flush()), whole lines in one
// write, unless `each_line` (another writer shares the output: every line
// goes at once, in its turn).
class JsonlSink : public EventSink {
public:
    JsonlSink(std::FILE* out, bool trace, bool each_line = false)
        : out_(out), trace_(trace), each_line_(each_line) {}
    ~JsonlSink() override { flush(); }
    JsonlSink(const JsonlSink&) = delete;
    JsonlSink& operator=(const JsonlSink&) = delete;
    void publish(const PublishEvent& e) override;
    void alarm(const AlarmEvent& e) override;
    void history(const HistoryEvent& e) override;
    void query(const QueryEvent& e) override;
    void control(const ControlEvent& e) override;
    void error(const ErrorEvent& e) override;
    void command(const CommandEvent& e) override;
    void reply(const ReplyEvent& e) override;
    void flush() override;
    bool broken() const override { return std::ferror(out_) != 0; }

private:
    void emit(JsonLine& line);
    std::FILE* out_;
    bool trace_;
    bool each_line_;
    std::string pending_;  // whole lines not yet written
};

// How the table view is drawn: colours (only on a terminal that has them)
// and the width it wraps long lists at.
struct TableLook {
    bool colour = false;
    unsigned width = 80;
};

// Colours for `fd` by the usual conventions: a terminal whose TERM is set and
// not "dumb", and no NO_COLOR (any non-empty value) in the environment.
bool colour_wanted(int fd);
// The terminal's width at `fd`, or 80 when it is none or does not say.
unsigned terminal_width(int fd);

// Writes rounds, alarm starts and ends, errors, requests (and with `trace`
// every command and reply) to `out`; progress to `progress`. Text from the
// plug-in and the unit reaches the terminal without control characters.
class TableSink : public EventSink {
public:
    TableSink(std::FILE* out, std::FILE* progress, bool trace, TableLook look = TableLook())
        : out_(out), progress_(progress), trace_(trace), look_(look) {}
    void alarm(const AlarmEvent& e) override;
    void history(const HistoryEvent& e) override;
    void query(const QueryEvent& e) override;
    void control(const ControlEvent& e) override;
    void error(const ErrorEvent& e) override;
    void command(const CommandEvent& e) override;
    void reply(const ReplyEvent& e) override;
    void progress(const ProgressEvent& e) override;
    bool broken() const override { return std::ferror(out_) != 0; }

private:
    void text(const std::string& line);
    // An error line, or "... (repeated N times in the last minute)".
    void error_line(const EventHead& e, const std::string& reason, long repeats);
    // Says how often the unit's last error came again unshown, if it did.
    void flush_repeats(const EventHead& e);
    // `s` in the SGR colour `sgr` ("1;31") when colours are on.
    std::string paint(const char* sgr, const std::string& s) const;
    std::FILE* out_;
    std::FILE* progress_;
    bool trace_;
    TableLook look_;
    std::map<std::pair<int, std::string>, int> levels_;  // (unit, key) of open alarms
    // A unit's last error shown: one that comes again within a minute of it
    // is counted, not shown, so that a unit refusing every command does not
    // flood the view; the count is shown when the minute is over, another
    // error comes or a round ends.
    struct Repeats {
        std::string reason;
        double shown_at = 0;  // run seconds
        long count = 0;
    };
    std::map<int, Repeats> repeats_;
};

}  // namespace devhost
