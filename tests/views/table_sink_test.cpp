// SPDX-License-Identifier: Apache-2.0
// The table view on fixed events: display widths over UTF-8, alarm lines whose
// descriptions line up whatever script the names are in, colours only when
// asked for, no control character from the plug-in reaching the terminal,
// the active alarms of a round with the levels their starts carried, times
// on the story's lines, numbers in their shortest form, rectifier states, the
// battery note, and the screen redrawn in place: home, one screen that fits,
// "+N more", the story written out when it is left.
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "devhost/output/record_json.h"
#include "devhost/output/sinks.h"
#include "devhost/output/table_view.h"
#include "devhost/store/store.h"
#include "record/encoding.h"
#include "record/fields.h"
#include "sys/tty.h"

namespace {

// The times shown are local: UTC here, so that they are known.
class TableViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
};

TEST(TableView, DisplayWidthCountsTerminalColumns) {
    struct Case {
        const char* text;
        unsigned width;
    } cases[] = {
        {"", 0},
        {"DC 1: 53.50 V", 13},
        {"\xE5\x91\x8A\xE8\xAD\xA6", 4},          // 告警: two wide ideographs
        {"001#48V\xE7\x9B\xB4\xE6\xB5\x81", 11},  // 001#48V直流
        {"e\xCC\x81", 1},                         // e + combining acute
        {"\xEF\xBC\xA1", 2},                      // fullwidth A
        {"\xF0\x9F\x94\x8B", 2},                  // battery emoji
        {"\xEA\xB0\x80", 2},                      // Hangul syllable
        {"\xC2\xB0"
         "C",
         2},                  // °C: narrow
        {"\xE2\x80\x8B", 0},  // zero width space
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(devhost::display_width(c.text), c.width);
        EXPECT_EQ(devhost::display_width(devhost::pad_to(c.text, 12)), std::max(12u, c.width));
    }
}

// What a terminal must not receive: escapes, other controls, bytes that are
// not UTF-8 (each ill-formed part one U+FFFD, one column).
TEST(TableView, TerminalTextHasNoControlsAndOnlyUtf8) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain \xE5\x91\x8A", "plain \xE5\x91\x8A"},
        {"a\x1b[2Jb", "a" + fffd + "[2Jb"},
        {"tab\there\nnl\x7f", "tab" + fffd + "here" + fffd + "nl" + fffd},
        {"c1 \xC2\x9B", "c1 " + fffd},
        {"bad \xFF\xC0\x80 \xE5\x91", "bad " + fffd + fffd + fffd + " " + fffd},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(devhost::terminal_text(c.in), c.out);
        EXPECT_EQ(devhost::display_width(devhost::terminal_text(c.in)),
                  devhost::display_width(c.out));
    }
}

// Runs `feed` against a table sink writing into a temporary file; its text.
template <typename Feed>
std::string sink_output(devhost::TableLook look, Feed feed) {
    std::FILE* out = std::tmpfile();
    std::FILE* progress = std::tmpfile();
    std::string text;
    {
        devhost::TableSink sink(out, progress, false, look);
        feed(sink);
    }
    std::rewind(out);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
    std::fclose(out);
    std::fclose(progress);
    return text;
}

devhost::AlarmEvent alarm(const std::string& id, const std::string& name, const std::string& what,
                          bool started, int level) {
    devhost::AlarmEvent e;
    e.report.level = level;
    e.report.key = id;
    e.report.id = id;
    e.report.name = name;
    e.report.description = what;
    e.report.active = started;
    e.report.started = started;
    e.report.ended = !started;
    return e;
}

// A record to show: one AC input, three rectifier modules (the third off
// and faulty), DC 1 with a battery at 0 A and one charging.
std::vector<unsigned char> site_record() {
    std::vector<unsigned char> r(store::kRecordBytes, 0);
    auto put = [&r](const char* name, float v) { rec::put_f32_le(&r[rec::find(name).offset], v); };
    auto byte = [&r](const char* name, unsigned char v) { r[rec::find(name).offset] = v; };
    byte("ac.channel_count", 1);
    for (const char* phase : {"ac.acChannel[0].a", "ac.acChannel[0].b", "ac.acChannel[0].c"})
        put(phase, 230.0f);
    put("ac.acChannel[0].f", 50.0f);
    put("rc.common", 53.0f);
    byte("rc.channel_count", 3);
    put("rc.rcChannel[0].value", 12.0f);
    put("rc.rcChannel[1].value", 12.0f);
    byte("rc.rcChannel[2].state[0]", 1);  // off
    byte("rc.rcChannel[2].alarm", 1);     // fault
    put("dc.out_v", 46.92f);
    put("dc.out_i", 12.6f);
    byte("dc.m_count", 2);
    put("dc.m_value[1]", 1.5f);
    return r;
}

devhost::HistoryEvent round_of(int unit, long round, double t) {
    devhost::HistoryEvent h;
    h.unit = unit;
    h.data_id = unsigned(unit + 1);
    h.round = round;
    h.exchanges = 3;
    h.round_ms = 120;
    h.t = t;
    h.record = site_record();
    return h;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        out.push_back(text.substr(at, nl - at));
    return out;
}

TEST_F(TableViewTest, AlarmDescriptionsLineUpAcrossScripts) {
    const std::string cut =
        "001#48V\xE7\x9B\xB4\xE6\xB5\x81\xE7\xB3\xBB\xE7\xBB\x9F"
        "\xE4\xBA\xA4\xE6\xB5\x81\xE8\xBE\x93\xE5\x85\xA5"
        "\xE5\x81\x9C\xE7\x94\xB5\xE5\x91\x8A\xE8\xAD\xA6";
    const std::string text = sink_output({}, [&](devhost::TableSink& s) {
        s.alarm(alarm("220600140010", cut, "ua1:0", true, 1));
        s.alarm(alarm("210600320010", "DC bus low", "46.3", true, 2));
        s.alarm(alarm("220600140010", cut, "ua1:220", false, 1));
    });
    const std::vector<std::string> lines = lines_of(text);
    ASSERT_EQ(lines.size(), 3u) << text;
    EXPECT_EQ(lines[0].rfind("00:00:00  ALARM START  unit 1  level 1 (critical)", 0), 0u)
        << lines[0];
    EXPECT_EQ(lines[1].find("level 2 (major)"), lines[0].find("level 1 (critical)")) << text;
    EXPECT_EQ(lines[2].rfind("00:00:00  ALARM END", 0), 0u) << lines[2];
    // The column where each description starts, in display columns.
    auto column_of = [](const std::string& line, const std::string& what) {
        return devhost::display_width(line.substr(0, line.find(what)));
    };
    const unsigned first = column_of(lines[0], "ua1:0");
    EXPECT_EQ(column_of(lines[1], "46.3"), first) << text;
    EXPECT_EQ(column_of(lines[2], "ua1:220"), first) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << "colour without a terminal";
}

TEST_F(TableViewTest, ColoursOnlyWhenAskedAndNothingFromThePluginEscapes) {
    auto feed = [](devhost::TableSink& s) {
        s.alarm(alarm("1\x1b]0;owned\x07", "name\x1b[31m", "what\r", true, 3));
        s.alarm(alarm("2", "n", "w", false, 2));
        devhost::ErrorEvent err;
        err.reason = "bad \x1b[2J";
        s.error(err);
    };
    devhost::TableLook plain_look, colour_look;
    colour_look.colour = true;
    const std::string plain = sink_output(plain_look, feed);
    const std::string colour = sink_output(colour_look, feed);
    EXPECT_EQ(plain.find('\x1b'), std::string::npos) << plain;
    EXPECT_EQ(plain.find('\r'), std::string::npos) << plain;
    EXPECT_NE(colour.find("\x1b[1;31m00:00:00  ALARM START"), std::string::npos) << colour;
    EXPECT_NE(colour.find("\x1b[1;32m00:00:00  ALARM END"), std::string::npos) << colour;
    // Every escape in the coloured text is one of ours: an SGR colour.
    for (std::size_t at = colour.find('\x1b'); at != std::string::npos;
         at = colour.find('\x1b', at + 1)) {
        const std::size_t m = colour.find('m', at);
        ASSERT_NE(m, std::string::npos);
        EXPECT_EQ(colour.substr(at + 1, 1), "[");
        EXPECT_EQ(colour.substr(at + 2, m - at - 2).find_first_not_of("0123456789;"),
                  std::string::npos)
            << colour.substr(at, 12);
    }
}

TEST_F(TableViewTest, ARoundListsItsActiveAlarmsWithTheirLevels) {
    devhost::HistoryEvent h;
    h.round = 7;
    h.exchanges = 3;
    h.record.assign(store::kRecordBytes, 0);
    h.active = {{"210600320010", "DC bus low"}, {"220600140010", "mains cut"}};
    const std::string text = sink_output({}, [&](devhost::TableSink& s) {
        s.alarm(alarm("210600320010", "DC bus low", "46.3", true, 2));
        s.history(h);
    });
    EXPECT_NE(text.find("unit 1 (data id 0)  round 7  0000-00-00 00:00:00\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("  AC            no input reported\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("DC 2"), std::string::npos) << text;
    EXPECT_NE(text.find("    210600320010  level 2 (major)     DC bus low\n"), std::string::npos)
        << text;
    // An alarm whose start this sink did not see (a cached record) has no level.
    EXPECT_NE(text.find("    220600140010" + std::string(22, ' ') + "mains cut\n"),
              std::string::npos)
        << text;
}

// A unit that refuses every command: the same error within a minute is
// counted, and the count shown when the minute is over, another error
// comes or a round ends. Each unit is counted on its own.
TEST_F(TableViewTest, RepeatedErrorsAreCountedNotRepeated) {
    auto error = [](devhost::TableSink& s, int unit, double t, const std::string& reason) {
        devhost::ErrorEvent e;
        e.unit = unit;
        e.t = t;
        e.reason = reason;
        s.error(e);
    };
    const std::string refused = "unit returned RTN 0x04 (CID2 invalid) to command 40/42";
    const std::string text = sink_output({}, [&](devhost::TableSink& s) {
        for (int i = 0; i < 50; ++i) error(s, 0, 10 + i * 0.5, refused);
        error(s, 1, 20, refused);
        error(s, 0, 75, refused);  // past the minute: 50 repeats after the first
        error(s, 0, 76, refused);
        error(s, 0, 77, "reply time-out");  // another error: the count so far
        error(s, 0, 78, refused);
        devhost::HistoryEvent h;
        h.round = 1;
        s.history(h);  // a round: the count so far
    });
    const std::string u1 = "unit 1 error: " + refused;
    EXPECT_EQ(text.substr(0, text.find("unit 1 (data id")),
              "00:00:10  " + u1 + "\n" + "00:00:20  unit 2 error: " + refused + "\n" +
                  "00:01:15  " + u1 + " (repeated 50 times in the last minute)\n" + "00:01:17  " +
                  u1 + " (repeated 1 time in the last minute)\n" +
                  "00:01:17  unit 1 error: reply time-out\n" + "00:01:18  " + u1 + "\n")
        << text;
}

// What a unit's round shows: numbers in the fewest digits that read back,
// whole numbers without ".0", module states by name (those most modules
// share said once), and a battery current of 0 with what it may hide.
TEST(TableView, ARecordInShortestNumbersWithStatesAndTheBatteryNote) {
    const std::vector<unsigned char> r = site_record();
    const std::string table = devhost::record_table(r.data());
    for (const char* shown : {
             "  AC input 1    A 230 V   B 230 V   C 230 V   50 Hz\n",
             "  rectifiers    53 V, 3 modules; unless shown: on, float, normal\n",
             "3:  0 A off, float, fault",
             "  DC 1          46.92 V   12.6 A\n",
             "1:   0 A (fixed-point: a discharge reads 0)",
             "2: 1.5 A\n",
         })
        EXPECT_NE(table.find(shown), std::string::npos) << shown << "\n" << table;
    EXPECT_EQ(table.find(".0 "), std::string::npos) << table;
    EXPECT_EQ(table.find("46.9199"), std::string::npos) << table;
    EXPECT_EQ(std::count(table.begin(), table.end(), '('), 1) << "one note: " << table;
}

TEST(TableView, LevelsByName) {
    EXPECT_EQ(devhost::level_text(1), "level 1 (critical)");
    EXPECT_EQ(devhost::level_text(2), "level 2 (major)");
    EXPECT_EQ(devhost::level_text(3), "level 3 (minor)");
    EXPECT_EQ(devhost::level_text(0), "level 0");
    EXPECT_EQ(devhost::level_text(7), "level 7");
}

// Off a terminal: lines that scroll, no escape at all, each round with the
// time it was heard.
TEST_F(TableViewTest, ScrollingWritesBlocksAndNoEscapes) {
    devhost::TableLook look;
    look.wall_start = 86400;  // 1970-01-02 00:00:00 UTC
    const std::string text = sink_output(look, [&](devhost::TableSink& s) {
        s.history(round_of(0, 1, 5));
        devhost::AlarmEvent a = alarm("210600320010", "DC bus low", "46.92", true, 2);
        a.t = 7;
        s.alarm(a);
        s.history(round_of(0, 2, 7));
    });
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_NE(text.find("unit 1 (data id 1)  round 1  0000-00-00 00:00:00\n"
                        "  last heard 00:00:05\n"
                        "  AC input 1 "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("  last heard 00:00:07\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n00:00:07  ALARM START  unit 1  level 2 (major) "), std::string::npos)
        << text;
}

// An event that carries its wall clock (a replay's: the capture's time)
// shows that, not the run's start plus t; one without keeps the last.
TEST_F(TableViewTest, TimesAreTheEventsOwnWallClock) {
    devhost::TableLook look;
    look.wall_start = 86400;  // 1970-01-02 00:00:00 UTC
    const std::string text = sink_output(look, [&](devhost::TableSink& s) {
        devhost::HistoryEvent h = round_of(0, 1, 5);
        h.wall = 1893553445;  // 2030-01-02 03:04:05 UTC
        s.history(h);
        devhost::AlarmEvent a = alarm("210600320010", "DC bus low", "46.92", true, 2);
        a.t = 7;
        s.alarm(a);
    });
    EXPECT_NE(text.find("  last heard 03:04:05\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n03:04:07  ALARM START  unit 1"), std::string::npos) << text;
}

// The frames a redrawing sink wrote: what follows each cursor home, up to
// the clear to the end of the screen, split into rows without their
// clear-to-end-of-line.
std::vector<std::vector<std::string>> frames_of(const std::string& text) {
    std::vector<std::vector<std::string>> frames;
    for (std::size_t at = text.find("\x1b[H"); at != std::string::npos;
         at = text.find("\x1b[H", at + 1)) {
        const std::size_t end = text.find("\x1b[J", at);
        if (end == std::string::npos) break;
        std::vector<std::string> rows;
        for (std::string row : lines_of(text.substr(at + 3, end - at - 3) + "\n")) {
            const std::size_t k = row.rfind("\x1b[K");
            if (k != std::string::npos && k + 3 == row.size()) row.erase(k);
            rows.push_back(row);
        }
        frames.push_back(rows);
    }
    return frames;
}

// At a terminal: the alternate screen with the cursor hidden, every event a
// new frame drawn from the home position that fits the screen, the units
// first (when each was last heard, relative to the latest event), then the
// latest of the story; what does not fit is counted. Leaving puts the
// terminal back and writes the units and the whole story.
TEST_F(TableViewTest, RedrawingFitsOneScreenAndLeavesTheStory) {
    devhost::TableLook look;
    look.redraw = true;
    look.width = 70;
    look.height = 30;
    look.wall_start = 86400;
    auto error = [](int unit, double t, const std::string& reason) {
        devhost::ErrorEvent e;
        e.unit = unit;
        e.t = t;
        e.reason = reason;
        return e;
    };
    const std::string text = sink_output(look, [&](devhost::TableSink& s) {
        s.history(round_of(0, 1, 5));
        devhost::AlarmEvent a = alarm("210600320010", "DC bus low", "46.92", true, 2);
        a.t = 5;
        s.alarm(a);
        for (int i = 0; i < 20; ++i)
            s.error(error(0, 6 + i, "reply time-out " + std::to_string(i)));
    });
    ASSERT_EQ(text.rfind("\x1b[?1049h\x1b[?25l", 0), 0u) << "not in the alternate screen";
    const std::size_t left = text.find("\x1b[?25h\x1b[?1049l");
    ASSERT_NE(left, std::string::npos) << "the terminal not put back";
    const auto frames = frames_of(text.substr(0, left));
    ASSERT_EQ(frames.size(), 22u) << "a frame an event";
    for (const auto& f : frames) {
        EXPECT_LE(f.size(), 30u);
        for (const std::string& row : f) EXPECT_LE(devhost::display_width(row), 70u) << row;
    }
    const std::vector<std::string>& last = frames.back();
    ASSERT_EQ(last.size(), 30u);
    EXPECT_EQ(last[0], "devhost  00:00:25  1 unit");
    EXPECT_EQ(last[1], "unit 1 (data id 1)  round 1  0000-00-00 00:00:00");
    EXPECT_EQ(last[2], "  last heard 20 s ago (00:00:05); round 1, 3 exchanges in 120 ms");
    // The story's latest lines fill the rows under the unit, newest last.
    EXPECT_EQ(last.back(), "00:00:25  unit 1 error: reply time-out 19");
    std::size_t title = 0;
    while (title < last.size() && last[title].rfind("events", 0) != 0) ++title;
    ASSERT_LT(title, last.size());
    const std::size_t shown = last.size() - title - 1;
    EXPECT_EQ(last[title], "events (+" + std::to_string(21 - shown) + " more before)");
    // Left: the unit as last drawn, then every line of the story.
    const std::string after = text.substr(left);
    EXPECT_NE(
        after.find("unit 1 (data id 1)  round 1  0000-00-00 00:00:00\n  last heard 00:00:05\n"),
        std::string::npos)
        << after;
    EXPECT_NE(after.find("00:00:05  ALARM START  unit 1  level 2 (major)"), std::string::npos);
    for (int i = 0; i < 20; ++i)
        EXPECT_NE(after.find("unit 1 error: reply time-out " + std::to_string(i) + "\n"),
                  std::string::npos)
            << i;
    EXPECT_EQ(after.find("\x1b[H"), std::string::npos);

    // A screen too short for the units: they take it, the last row counts
    // what is cut, and no story is shown.
    look.height = 8;
    const std::string cut = sink_output(look, [&](devhost::TableSink& s) {
        s.history(round_of(0, 1, 5));
        s.history(round_of(1, 1, 6));
        s.error(error(1, 7, "reply time-out"));
    });
    const auto small = frames_of(cut);
    ASSERT_FALSE(small.empty());
    ASSERT_EQ(small.back().size(), 8u);
    EXPECT_EQ(small.back()[0], "devhost  00:00:07  2 units");
    EXPECT_EQ(small.back()[7].rfind("+", 0), 0u) << small.back()[7];
    EXPECT_NE(small.back()[7].find(" more lines"), std::string::npos) << small.back()[7];
}

// The plug-in's numbers in texts, as the rest of the view writes numbers;
// what is no decimal number stays as it is.
TEST(TableView, ShortestNumbersInText) {
    const struct {
        const char* text;
        const char* shown;
    } cases[] = {
        {"\xE4\xBD\x8E\xE4\xBA\x8E 46.9000015", "\xE4\xBD\x8E\xE4\xBA\x8E 46.9"},
        {"-47.0999985 V, 53.5000000 V", "-47.1 V, 53.5 V"},
        {"220600130010 ua1:0 1. .5", "220600130010 ua1:0 1. .5"},
        {"ua1.5000000 and 2.50", "ua1.5000000 and 2.5"},
    };
    for (const auto& c : cases) EXPECT_EQ(devhost::shortest_numbers(c.text), c.shown) << c.text;
}

// The redrawn screen says what is recorded and what is left of the run,
// and each unit's block where the unit is.
TEST_F(TableViewTest, RedrawnScreenShowsRecordingTimeLeftAndWhereEachUnitIs) {
    devhost::TableLook look;
    look.redraw = true;
    look.width = 100;
    look.recording = true;
    look.seconds = 60;
    look.rounds = 10;
    const std::string text = sink_output(look, [](devhost::TableSink& s) {
        s.describe_unit(0, 2, "/dev/ttyUSB0");
        s.describe_unit(1, 3, "/dev/ttyUSB0");
        s.history(round_of(0, 3, 5));
        devhost::AlarmEvent a = alarm("210600320010", "DC bus low", "below 46.9000015", true, 2);
        a.t = 5.2;
        s.alarm(a);
    });
    const auto frames = frames_of(text.substr(0, text.find("\x1b[?25h\x1b[?1049l")));
    ASSERT_FALSE(frames.empty());
    const auto& last = frames.back();
    ASSERT_GE(last.size(), 2u);
    // Unit 2 has no round yet: the fewest rounds are its.
    EXPECT_EQ(last[0], "devhost  00:00:05  2 units  \u25CF rec  55 s left  0 of 10 rounds") << text;
    EXPECT_EQ(last[1], "unit 1 (data id 1)  address 2, /dev/ttyUSB0  round 3  0000-00-00 00:00:00");
    const auto two =
        std::find(last.begin(), last.end(), "unit 2  address 3, /dev/ttyUSB0  no round yet");
    EXPECT_NE(two, last.end()) << text;
    EXPECT_NE(text.find("DC bus low"), std::string::npos);
    EXPECT_NE(text.find("  below 46.9\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("46.9000015"), std::string::npos) << text;
}

// At a terminal the view reads the keys while its screen is shown: q
// quits, others are left; the terminal's modes are put back when it ends.
TEST_F(TableViewTest, KeysAreReadWhileTheScreenIsShownAndQQuits) {
    sys::Pty pty;
    std::string error;
    ASSERT_TRUE(pty.open(error)) << error;
    termios before{};
    ASSERT_EQ(::tcgetattr(pty.slave(), &before), 0);
    before.c_lflag |= ICANON | ECHO | ISIG;  // as a shell leaves it
    ASSERT_EQ(::tcsetattr(pty.slave(), TCSANOW, &before), 0);
    devhost::TableLook look;
    look.redraw = true;
    look.keys = pty.slave();
    const auto press = [&pty](const char* keys) {
        ASSERT_EQ(::write(pty.master(), keys, 1), 1);
        pollfd p{pty.slave(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 10000), 1);
    };
    sink_output(look, [&](devhost::TableSink& s) {
        EXPECT_EQ(s.key_fd(), -1) << "watched before the screen is shown";
        s.history(round_of(0, 1, 5));
        ASSERT_EQ(s.key_fd(), pty.slave());
        termios during{};
        ASSERT_EQ(::tcgetattr(pty.slave(), &during), 0);
        EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u);
        EXPECT_NE(during.c_lflag & ISIG, 0u) << "^C must still stop the run";
        press("x");
        EXPECT_FALSE(s.read_keys());
        press("q");
        EXPECT_TRUE(s.read_keys());
        s.end();
        EXPECT_EQ(s.key_fd(), -1);
    });
    termios after{};
    ASSERT_EQ(::tcgetattr(pty.slave(), &after), 0);
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO), tcflag_t(ICANON | ECHO));
}

// The jsonl lines of a pass go out together when the loop flushes at its
// end, whole; a sink sharing its output with another writer writes each
// line at once.
TEST(JsonlSink, LinesOfAPassGoOutWholeAtItsEnd) {
    for (const bool each_line : {false, true}) {
        SCOPED_TRACE(each_line);
        char* buf = nullptr;
        std::size_t size = 0;
        std::FILE* f = ::open_memstream(&buf, &size);  // in memory: nothing on disk
        ASSERT_NE(f, nullptr);
        auto written = [&] {
            std::fflush(f);
            return std::string(buf, size);
        };
        {
            devhost::JsonlSink sink(f, false, each_line);
            devhost::ErrorEvent e;
            e.reason = "first";
            sink.error(e);
            EXPECT_EQ(written().empty(), !each_line);
            e.reason = "second";
            sink.error(e);
            sink.flush();
            const std::string text = written();
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
            EXPECT_EQ(text.back(), '\n');
            EXPECT_LT(text.find("first"), text.find("second"));
            e.reason = "last";
            sink.error(e);
        }
        // What was held back goes out when the sink goes.
        EXPECT_NE(written().find("last"), std::string::npos);
        std::fclose(f);
        std::free(buf);
    }
}

}  // namespace
