// SPDX-License-Identifier: Apache-2.0
// The table view, devhost's output for people: a published record laid out
// with a unit on every value and only the groups and modules the unit
// reported; text measured in terminal columns (a CJK character takes two),
// so that columns line up whatever script an alarm name is in; and its sink,
// which at a terminal redraws one screen in place and elsewhere scrolls.
#pragma once

#include <termios.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "devhost/output/events.h"

namespace devhost {

// Columns a code point takes on a terminal: 0 for combining marks and
// zero-width characters, 2 for East Asian wide and fullwidth ones (CJK,
// Hangul, kana, fullwidth forms, emoji), 1 otherwise. Our own small table,
// so that the layout depends neither on the locale nor on the C library.
unsigned code_point_width(uint32_t code);

// `text` made safe for a terminal: what is not well-formed UTF-8 and every
// control character (C0, DEL, C1; an ESC would start a terminal command)
// becomes U+FFFD.
std::string terminal_text(const std::string& text);

// Columns that terminal-safe `text` takes.
unsigned display_width(const std::string& text);

// `text` followed by spaces up to `columns` display columns (nothing added
// when it is as wide already).
std::string pad_to(const std::string& text, unsigned columns);

// `text` cut to at most `columns` display columns, a cut marked by "…".
std::string clip_to(const std::string& text, unsigned columns);

// Several lines, each ended by a newline, none wider than `width` columns
// where the values allow: AC inputs (as many as ac.channel_count says, of
// the two the record holds), the rectifiers' voltage and each module the
// rectifier count covers with its states, DC group 1 with its battery and
// branch currents, and DC group 2 only when the unit ever reported one (any
// of its bytes set: it is all zeros until then). Numbers in their shortest
// form. A mirvak_419 asks for the fixed-point replies, whose battery
// currents are unsigned: a battery current of 0 may be a discharge, and
// says so.
std::string record_table(const unsigned char* record, unsigned width = 80);

// An alarm level as people read it, as the report writes it:
// "level 1 (critical)", "level 2 (major)", "level 3 (minor)", "level 4".
std::string level_text(int level);

// How the table view is drawn.
struct TableLook {
    bool colour = false;  // SGR colours (only on a terminal that has them)
    unsigned width = 80;  // columns, when no terminal says
    // One screen redrawn in place (a terminal), instead of lines that scroll.
    bool redraw = false;
    unsigned height = 24;  // rows, when no terminal says
    // The terminal whose size each redraw fits (TIOCGWINSZ), or -1 for the
    // width and height above. When standard error (or standard output, the
    // plug-in's) is that same terminal, what is written there while the
    // screen is drawn is kept and shown in the screen's events, and again
    // when the screen is left.
    int terminal = -1;
    // The wall clock (Unix seconds) when the run clock read 0: the times
    // shown are wall_start + an event's t, in local time.
    double wall_start = 0;
    // The redrawn screen's head: "● rec" when the run records (a database,
    // a capture), and what is left of --seconds and --rounds (0: none).
    bool recording = false;
    double seconds = 0;
    long rounds = 0;
    // The terminal to read keys from while the screen is shown (`q` quits),
    // the same terminal as `terminal`; -1 for none. Its modes are put back
    // when the screen is left.
    int keys = -1;
};

// `text` with each decimal number ("46.9000015") in the shortest form that
// reads back as the same single-precision value ("46.9"), as the rest of
// the view writes numbers; whole numbers and ids are left as they are.
std::string shortest_numbers(const std::string& text);

// Colours for `fd` by the usual conventions: a terminal whose TERM is set and
// not "dumb", and no NO_COLOR (any non-empty value) in the environment.
bool colour_wanted(int fd);
// The terminal's width at `fd`, or 80 when it is none or does not say.
unsigned terminal_width(int fd);

// Writes rounds, alarm starts and ends, errors, requests (and with `trace`
// every command and reply) to `out`; progress to `progress`. Text from the
// plug-in and the unit reaches the terminal without control characters.
//
// Scrolling, each round is a block of lines as it comes. Redrawing, `out`
// shows one screen in the terminal's alternate screen, its cursor hidden:
// a block per unit (its last round, when it was last heard) and below it as
// many of the latest alarm, error and progress lines as fit; what does not
// fit says "+N more". Leaving it (end(), or the sink's end) puts the
// terminal back and writes the last screen's units and every event line
// kept, so that the run's story stays on the terminal.
class TableSink : public EventSink {
public:
    TableSink(std::FILE* out, std::FILE* progress, bool trace, TableLook look = TableLook())
        : out_(out), progress_(progress), trace_(trace), look_(look) {}
    ~TableSink() override;
    TableSink(const TableSink&) = delete;
    TableSink& operator=(const TableSink&) = delete;

    void alarm(const AlarmEvent& e) override;
    void history(const HistoryEvent& e) override;
    void query(const QueryEvent& e) override;
    void control(const ControlEvent& e) override;
    void error(const ErrorEvent& e) override;
    void command(const CommandEvent& e) override;
    void reply(const ReplyEvent& e) override;
    void progress(const ProgressEvent& e) override;
    bool broken() const override { return std::ferror(out_) != 0; }
    // Leaves the redrawn screen (nothing when scrolling or already left).
    void end();
    // Where a unit is, for its block: "address 2, /dev/ttyUSB0".
    void describe_unit(int unit, unsigned address, const std::string& port);
    // The key descriptor to watch while the screen is shown, else -1.
    int key_fd() const { return keys_raw_ ? look_.keys : -1; }
    // Reads the keys pressed: true when one was q. A terminal that hung up
    // is watched no more.
    bool read_keys();

private:
    // A line of the run's story, its colour (an SGR code or nullptr).
    struct Note {
        std::string text;
        const char* sgr = nullptr;
    };
    // What a redrawn screen shows of a unit.
    struct UnitView {
        std::string head;  // "unit 1 (data id 1)  round 7  <record time>"
        std::string body;  // its record's table
        std::vector<Note> alarms;
        std::string round;  // "round 7: 3 exchanges in 120 ms"
        double heard = -1;  // run seconds of its last reply, or -1
        long rounds = 0;    // polled rounds so far
    };

    void write(const std::string& s);
    void text(const std::string& line);
    // A line of the story: written at once when scrolling, kept and shown
    // when redrawing.
    void note(const std::string& line, const char* sgr);
    // The screen's first line: the time, the units, what is recorded and
    // what is left of the run.
    std::string screen_head() const;
    // Keys read one at a time, unechoed, while the screen is shown.
    void keys_raw();
    void keys_back();
    // "14:03:07" for run seconds t.
    std::string clock(double t) const;
    // "last heard 3 s ago (14:03:05)", or when that is the latest news,
    // "last heard 14:03:05".
    std::string heard_line(const UnitView& u, bool relative) const;
    std::vector<Note> active_alarms(const HistoryEvent& e) const;
    // The screen: its lines, at most `rows`, none wider than `columns`.
    std::vector<Note> screen(unsigned columns, unsigned rows) const;
    // The terminal's columns and rows when redrawing on one, else the look's.
    std::pair<unsigned, unsigned> size() const;
    void redraw();
    // Starts redrawing: the alternate screen, standard error kept.
    void begin();
    // Takes what was written to standard error since the last call.
    void take_stderr();
    // An error line, or "... (repeated N times in the last minute)".
    void error_line(const EventHead& e, const std::string& reason, long repeats);
    // Says how often the unit's last error came again unshown, if it did.
    void flush_repeats(const EventHead& e);
    void at(const EventHead& e);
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
    std::map<int, UnitView> units_;
    std::map<int, std::string> where_;  // by unit: "address 2, /dev/ttyUSB0"
    termios keys_saved_{};
    bool keys_raw_ = false;
    double now_ = 0;  // run seconds of the latest event
    // Redrawing: the story so far (its oldest lines let go past a bound).
    std::deque<Note> story_;
    long story_dropped_ = 0;
    bool on_screen_ = false;  // in the alternate screen
    // Standard output and error (descriptors 1 and 2) as they were, while
    // what is written to them is kept; -1 for one left as it is.
    int saved_[3] = {-1, -1, -1};
    int stderr_pipe_ = -1;     // where it is kept: the pipe's read end
    std::string stderr_rest_;  // a line of it not yet ended
};

}  // namespace devhost
