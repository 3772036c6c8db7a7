// SPDX-License-Identifier: Apache-2.0
// The table view on fixed events: display widths over UTF-8, alarm lines whose
// descriptions line up whatever script the names are in, colours only when
// asked for, no control character from the plug-in reaching the terminal,
// and the active alarms of a round with the levels their starts carried.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "devhost/store/store.h"
#include "devhost/output/record_json.h"
#include "devhost/output/sinks.h"
#include "devhost/output/table_view.h"

namespace {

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
        EXPECT_EQ(devhost::display_width(devhost::terminal_text(c.in)), devhost::display_width(c.out));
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

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        out.push_back(text.substr(at, nl - at));
    return out;
}

TEST(TableView, AlarmDescriptionsLineUpAcrossScripts) {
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
    EXPECT_EQ(lines[0].rfind("ALARM START", 0), 0u) << lines[0];
    EXPECT_EQ(lines[2].rfind("ALARM END", 0), 0u) << lines[2];
    // The column where each description starts, in display columns.
    auto column_of = [](const std::string& line, const std::string& what) {
        return devhost::display_width(line.substr(0, line.find(what)));
    };
    const unsigned first = column_of(lines[0], "ua1:0");
    EXPECT_EQ(column_of(lines[1], "46.3"), first) << text;
    EXPECT_EQ(column_of(lines[2], "ua1:220"), first) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << "colour without a terminal";
}

TEST(TableView, ColoursOnlyWhenAskedAndNothingFromThePluginEscapes) {
    auto feed = [](devhost::TableSink& s) {
        s.alarm(alarm("1\x1b]0;owned\x07", "name\x1b[31m", "what\r", true, 3));
        s.alarm(alarm("2", "n", "w", false, 2));
        devhost::ErrorEvent err;
        err.reason = "bad \x1b[2J";
        s.error(err);
    };
    const std::string plain = sink_output({false, 80}, feed);
    const std::string colour = sink_output({true, 80}, feed);
    EXPECT_EQ(plain.find('\x1b'), std::string::npos) << plain;
    EXPECT_EQ(plain.find('\r'), std::string::npos) << plain;
    EXPECT_NE(colour.find("\x1b[1;31mALARM START"), std::string::npos) << colour;
    EXPECT_NE(colour.find("\x1b[1;32mALARM END"), std::string::npos) << colour;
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

TEST(TableView, ARoundListsItsActiveAlarmsWithTheirLevels) {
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
    EXPECT_NE(text.find("    210600320010  level 2  DC bus low\n"), std::string::npos) << text;
    // An alarm whose start this sink did not see (a cached record) has no level.
    EXPECT_NE(text.find("    220600140010           mains cut\n"), std::string::npos) << text;
}

// A unit that refuses every command: the same error within a minute is
// counted, and the count shown when the minute is over, another error
// comes or a round ends. Each unit is counted on its own.
TEST(TableView, RepeatedErrorsAreCountedNotRepeated) {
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
              u1 + "\n" + "unit 2 error: " + refused + "\n" + u1 +
                  " (repeated 50 times in the last minute)\n" + u1 +
                  " (repeated 1 time in the last minute)\n" + "unit 1 error: reply time-out\n" +
                  u1 + "\n")
        << text;
}

// The jsonl lines of a pass go out together when the loop flushes at its
// end, whole; a sink sharing its output with another writer writes each
// line at once.
TEST(JsonlSink, LinesOfAPassGoOutWholeAtItsEnd) {
    for (const bool each_line : {false, true}) {
        SCOPED_TRACE(each_line);
        std::FILE* f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        auto written = [&] {
            std::fflush(f);
            std::string text(std::size_t(std::ftell(f)), '\0');
            std::rewind(f);
            if (!text.empty()) {
                EXPECT_EQ(std::fread(&text[0], 1, text.size(), f), text.size());
            }
            std::fseek(f, 0, SEEK_END);
            return text;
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
    }
}

}  // namespace
