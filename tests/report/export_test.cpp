// SPDX-License-Identifier: Apache-2.0
// `devhost export` (the built command, as a child) on databases holding
// what the store never writes: times no formatter can show, values of the
// wrong type, records of the wrong size, and texts a spreadsheet would run.
// The CSV is read back by an RFC 4180 reader of the test's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "e2e/devhost_run.h"
#include "report/report_support.h"
#include "report/site_db.h"

namespace report_test {
namespace {

// Runs the export command on databases filled with awkward or mistyped values and checks the CSV,
// the JSON lines and the error text that come back. Each test first fills the database at db(),
// then calls run(), which starts the child on that same path, and turns its CSV into rows of Cell
// with read_csv(). A Cell keeps the quoting apart from the text, because the tests tell texts from
// numbers by it. Rows are then found by the case name stored in them, or by their position after
// the header.
struct Cell {
    std::string text;
    bool quoted = false;
};
using Row = std::vector<Cell>;

// RFC 4180: cells split at commas, rows at line ends outside quotes; a
// quoted cell doubles its quotes. An unclosed quote fails the test.
std::vector<Row> read_csv(const std::string& text) {
    std::vector<Row> rows;
    Row row;
    Cell cell;
    // `any` is set once the current row holds a character or an opening quote. Together with a
    // non-empty `row` it shows at the end whether a last row was left without its line end.
    bool in_quotes = false, any = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_quotes) {
            // Inside quotes commas and line ends are plain text. A quote followed by another is
            // one literal quote, and ++i steps over the second: "a""b" reads as a"b. A quote
            // followed by anything else closes the cell.
            if (c != '"')
                cell.text += c;
            else if (i + 1 < text.size() && text[i + 1] == '"')
                cell.text += text[++i];
            else
                in_quotes = false;
        } else if (c == '"') {
            // A quote may open a cell only as its first character. `quoted` stays set after the
            // closing quote, so a second quoted stretch in the same cell fails here too, even
            // after an empty "".
            EXPECT_TRUE(cell.text.empty() && !cell.quoted) << "a quote inside a bare cell";
            in_quotes = cell.quoted = any = true;
        } else if (c == ',' || c == '\n') {
            row.push_back(cell);
            // The reset also clears `quoted`, which would otherwise carry over to the next cell.
            cell = Cell();
            if (c == '\n') {
                rows.push_back(row);
                row.clear();
                any = false;
            }
        } else {
            cell.text += c;
            any = true;
        }
    }
    EXPECT_FALSE(in_quotes) << "an unclosed quote";
    EXPECT_FALSE(any || !row.empty()) << "no line end after the last row";
    return rows;
}

class Export : public ::testing::Test {
protected:
    // The path lies in the fixture's own scratch directory. GoogleTest builds a new fixture for
    // every test, so no test sees another's rows.
    std::string db() const { return scratch.path("site.db"); }
    e2e::Result run(std::vector<std::string> more = {}) {
        std::vector<std::string> args{"export", "--db", db()};
        args.insert(args.end(), more.begin(), more.end());
        return e2e::devhost(args);
    }
    Scratch scratch;
};

// One history row per case, its `source` naming the case.
TEST_F(Export, HostileHistoryValuesAreMarkedNeverPrinted) {
    // Has to come before the inserts: they need a history table that takes texts, blobs and NULL
    // in its number columns.
    loose_site_db(db());
    struct Case {
        const char* name;
        // `t` and `round` are pasted into the INSERT as they stand, so a text needs its own SQL
        // quotes, and NULL, x'0102' or 9e999, which SQLite reads as infinity, can be given
        // directly.
        const char* t;      // SQL
        const char* round;  // SQL
        const char* csv_t;  // the CSV cell
        const char* csv_round;
        bool t_null, round_null;  // in JSON
    };
    // The cases must use this pointer and not a literal of the same words: the quoting check below
    // compares c.csv_t with `out` by address.
    const char* const out = "out of range";
    // The limits are tight: -62135596801 is one second before the year 1 in UTC, and 253402214400
    // is 9999-12-31 00:00 UTC, a time already expected to be out of range.
    const Case cases[] = {
        {"normal", "1714528800.25", "7", "1714528800.250", "7", false, false},
        {"integer time", "1714528800", "7", "1714528800.000", "7", false, false},
        {"before 1970", "-86400", "7", "-86400.000", "7", false, false},
        {"huge", "1e36", "7", out, "7", true, false},
        {"huge negative", "-1e36", "7", out, "7", true, false},
        {"infinite", "9e999", "7", out, "7", true, false},
        {"minus infinite", "-9e999", "7", out, "7", true, false},
        {"after 9999", "253402214400", "7", out, "7", true, false},
        {"before year 1", "-62135596801", "7", out, "7", true, false},
        {"text time", "'soon'", "7", out, "7", true, false},
        {"blob time", "x'0102'", "7", out, "7", true, false},
        {"no time", "NULL", "7", out, "7", true, false},
        {"text round", "1714528801", "'x'", "1714528801.000", "", false, true},
        {"real round", "1714528801", "2.5", "1714528801.000", "", false, true},
        {"no round", "1714528801", "NULL", "1714528801.000", "", false, true},
    };
    std::string sql;
    for (const Case& c : cases)
        sql += std::string("INSERT INTO history(data_id, t, round, source, record) VALUES(1, ") +
               c.t + ", " + c.round + ", '" + c.name + "', zeroblob(763));";
    // Records of the wrong size: left out and counted.
    sql +=
        "INSERT INTO history(data_id, t, round, source, record) VALUES"
        "(1, 1, 1, 'short', x'00'), (1, 1, 1, 'long', zeroblob(764)), "
        "(1, 1, 1, 'none', NULL);";
    // The handle is a temporary that is destroyed at the end of this statement, before the child
    // opens the file.
    sqlite::Db::open(db(), sqlite::Db::Mode::ReadWrite).exec(sql);

    const e2e::Result csv = run({"--format", "csv"});
    ASSERT_EQ(csv.status, 0) << csv.err;
    const std::vector<Row> rows = read_csv(csv.out);
    // One row per case plus the header, so the three records of the wrong size must be absent.
    ASSERT_EQ(rows.size(), std::size(cases) + 1);
    std::map<std::string, Row> by_case;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].size(), rows[0].size());
        by_case[rows[i][2].text] = rows[i];
    }
    const e2e::Result jsonl = run({"--only", "history"});
    ASSERT_EQ(jsonl.status, 0) << jsonl.err;
    EXPECT_TRUE(jsonl.bad_lines.empty());
    std::map<std::string, Json::Value> json_case;
    for (const Json::Value& v : jsonl.of("history")) json_case[v["source"].asString()] = v;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A case missing from the output yields an empty row here, which the size check then stops
        // before any cell is read.
        const Row& r = by_case[c.name];
        ASSERT_EQ(r.size(), rows[0].size());
        EXPECT_EQ(r[0].text, c.csv_t);
        EXPECT_EQ(r[0].quoted, c.csv_t == out);  // the marker is text, a time a number
        EXPECT_EQ(r[1].text, c.csv_round);
        EXPECT_FALSE(r[1].quoted);
        EXPECT_TRUE(r[2].quoted);  // source is text
        const Json::Value& v = json_case[c.name];
        ASSERT_TRUE(v.isObject());
        EXPECT_EQ(v["t"].isNull(), c.t_null);
        // The expected number is parsed from the expected CSV cell, so both formats are held to
        // the same time.
        if (!c.t_null) {
            EXPECT_DOUBLE_EQ(v["t"].asDouble(), std::strtod(c.csv_t, nullptr));
        }
        EXPECT_EQ(v["round"].isNull(), c.round_null);
    }
    // One line says what stood in for what.
    for (const e2e::Result* r : {&csv, &jsonl}) {
        // A single line end means that all three tallies share one line. The 9 are the cases from
        // "huge" to "no time", the 3 numbers are the last three rounds, and NULL counts in both.
        EXPECT_EQ(count(r->err, "\n"), 1) << r->err;
        for (const char* line : {"times out of range (\"out of range\" in CSV, null in JSON): 9",
                                 "numbers of the wrong type (empty in CSV, null in JSON): 3",
                                 "history rows skipped (a record not 763 bytes long): 3"})
            EXPECT_NE(r->err.find(line), std::string::npos) << line << "\n" << r->err;
    }
}

// Texts a spreadsheet would run as a formula get a leading ', every text
// is quoted, and a number written as text stays a number.
TEST_F(Export, CsvTextsAreQuotedAndNeverStartAFormula) {
    // The three rounds become the history rows checked at the end. The script must add no alarm,
    // since the alarm rows are matched to the cases by position.
    SiteScript script;
    script.rounds = 3;
    script.ac_from = script.ac_to = 2;  // no alarm of its own
    SiteDb site(db());
    site.add_run(script);
    struct Case {
        const char* name;  // stored
        const char* cell;  // read back from the CSV
    };
    // A sign alone does not decide: -1+cmd only begins like a number and gets the prefix, while
    // -47.5 and +1.5e3 are numbers as a whole and do not. A text that already starts with ' gets
    // no second one.
    const Case cases[] = {
        {"=HYPERLINK(\"http://x\",\"y\")", "'=HYPERLINK(\"http://x\",\"y\")"},
        {"+cmd|' /C calc'!A0", "'+cmd|' /C calc'!A0"},
        {"-1+cmd", "'-1+cmd"},
        {"@SUM(A1:A9)", "'@SUM(A1:A9)"},
        {"\tTAB", "'\tTAB"},
        {"\rCR", "'\rCR"},
        {"-47.5", "-47.5"},
        {"+1.5e3", "+1.5e3"},
        {"a,b\"c\nd", "a,b\"c\nd"},
        {"", ""},
        {"'quoted'", "'quoted'"},
    };
    std::string sql;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        std::string name = cases[i].name, quoted;
        // Doubles each ' so that the name survives as an SQL literal: 'quoted' is written as
        // ''quoted'' between the outer quotes.
        for (char c : name) quoted += c == '\'' ? std::string("''") : std::string(1, c);
        // The starts are one second apart, so insertion order and start order agree and row i + 1
        // belongs to case i. `ended` is not given, which leaves the alarm open.
        sql +=
            "INSERT INTO alarms(data_id, alarm_id, key, level, name, description_start, "
            "started) VALUES(101, 'id', 'key', 2, '" +
            quoted + "', '" + quoted + "', " + std::to_string(1714528800 + i) + ");";
    }
    site.exec(sql);
    const e2e::Result csv = run({"--format", "csv", "--only", "alarms"});
    ASSERT_EQ(csv.status, 0) << csv.err;
    // Prefixing a text is not reported: the error output stays empty when no value was replaced or
    // skipped.
    EXPECT_EQ(csv.err, "");
    const std::vector<Row> rows = read_csv(csv.out);
    ASSERT_EQ(rows.size(), std::size(cases) + 1);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const Row& r = rows[i + 1];
        ASSERT_EQ(r.size(), 10u);
        // data_id, alarm_id, key, level, name, started, ended, descriptions,
        // across_clock_step
        EXPECT_EQ(r[0].text, "101");
        EXPECT_FALSE(r[0].quoted);
        EXPECT_TRUE(r[1].quoted && r[2].quoted && r[4].quoted && r[7].quoted);
        EXPECT_EQ(r[4].text, cases[i].cell);
        // The start description is stored with the same text as the name, so it must get the same
        // treatment in its own column.
        EXPECT_EQ(r[7].text, cases[i].cell);
        EXPECT_EQ(r[5].text, std::to_string(1714528800 + i) + ".000");
        EXPECT_FALSE(r[5].quoted);
        EXPECT_TRUE(r[6].text.empty() && !r[6].quoted);  // still open
    }
    // The history's source and the record's time are texts too.
    const std::vector<Row> history = read_csv(run({"--format", "csv"}).out);
    // The header and one row for each of the three scripted rounds.
    ASSERT_EQ(history.size(), 4u);
    EXPECT_EQ(history[1][2].text, "cache");
    EXPECT_TRUE(history[1][2].quoted);
    for (std::size_t i = 0; i < history[0].size(); ++i)
        if (history[0][i].text == "time") {
            EXPECT_TRUE(history[1][i].quoted) << history[1][i].text;  // the record's own clock
        }
}

// Each bad value sits in a row whose other columns are mostly sound, to show that the alarm is
// still exported with only that value replaced. An end of NULL is an open alarm and gives an empty
// cell, whereas an end that is no time gives the marker.
TEST_F(Export, HostileAlarmTimesAndTypes) {
    loose_site_db(db());
    sqlite::Db::open(db(), sqlite::Db::Mode::ReadWrite)
        .exec(
            "INSERT INTO alarms(data_id, alarm_id, key, level, name, description_start, "
            "started, ended) VALUES"
            "(1, 'a', 'a', 1, 'huge start', '', 1e36, NULL),"
            "(1, 'b', 'b', 'high', 'text end', '', 1714528800, 'later'),"
            "(1, 'c', 'c', 2, 'no start', '', NULL, 1714528900),"
            "('one', 'd', 'd', 2, 'text id', '', 1714528800, 1714528900.5);");
    const e2e::Result csv = run({"--format", "csv", "--only", "alarms"});
    ASSERT_EQ(csv.status, 0) << csv.err;
    std::map<std::string, Row> by_name;
    // The header lands in the map as well, under its own column title, which none of the stored
    // alarms uses.
    for (const Row& r : read_csv(csv.out)) by_name[r[4].text] = r;
    EXPECT_EQ(by_name["huge start"][5].text, "out of range");
    EXPECT_EQ(by_name["huge start"][6].text, "");  // open
    EXPECT_EQ(by_name["text end"][3].text, "");
    EXPECT_EQ(by_name["text end"][6].text, "out of range");
    EXPECT_EQ(by_name["no start"][5].text, "out of range");
    EXPECT_EQ(by_name["text id"][0].text, "");
    EXPECT_EQ(by_name["text id"][6].text, "1714528900.500");

    const e2e::Result jsonl = run({"--only", "alarms"});
    ASSERT_EQ(jsonl.status, 0) << jsonl.err;
    EXPECT_TRUE(jsonl.bad_lines.empty());
    std::map<std::string, Json::Value> by;
    for (const Json::Value& v : jsonl.of("alarm")) by[v["name"].asString()] = v;
    EXPECT_TRUE(by["huge start"]["started"].isNull() && by["huge start"]["ended"].isNull());
    EXPECT_TRUE(by["text end"]["level"].isNull() && by["text end"]["ended"].isNull());
    EXPECT_TRUE(by["no start"]["started"].isNull());
    EXPECT_TRUE(by["text id"]["data_id"].isNull());
    EXPECT_DOUBLE_EQ(by["text id"]["ended"].asDouble(), 1714528900.5);
    // The 3 times are the huge start, the end 'later' and the missing start; the 2 numbers are the
    // level 'high' and the data_id 'one'. The open end of "huge start" is not counted.
    for (const e2e::Result* r : {&csv, &jsonl})
        EXPECT_NE(r->err.find("times out of range (\"out of range\" in CSV, null in JSON): 3; "
                              "numbers of the wrong type (empty in CSV, null in JSON): 2"),
                  std::string::npos)
            << r->err;
}

}  // namespace
}  // namespace report_test
