// SPDX-License-Identifier: Apache-2.0
// `devhost export` (the built command, as a child) on databases holding
// what the store never writes: times no formatter can show, values of the
// wrong type, records of the wrong size, and texts a spreadsheet would run;
// the columns, times and outputs a person asks for. The CSV is read back by
// an RFC 4180 reader of the test's own, and the spreadsheet form by
// Python's csv module.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "devhost/store/store.h"
#include "e2e/devhost_run.h"
#include "record/encoding.h"
#include "record/fields.h"
#include "report/report_support.h"
#include "report/site_db.h"

namespace report_test {
namespace {

// The text has the outer quotes taken off and doubled quotes made single, so an empty text and a
// missing number both read as "". The quoted flag keeps them apart, and the tests check both.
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
    // in_quotes is true between a cell's opening and closing quote. any becomes true once the
    // current row has a character or an opening quote, so that a last row cut off before its line
    // end is noticed even when it has a single cell.
    bool in_quotes = false, any = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_quotes) {
            // Inside quotes a comma or a line end is plain text. For "a""b" the second quote is
            // followed by another, so ++i steps over the pair and one quote is kept; the last
            // quote has no quote after it and closes the cell.
            if (c != '"')
                cell.text += c;
            else if (i + 1 < text.size() && text[i + 1] == '"')
                cell.text += text[++i];
            else
                in_quotes = false;
        } else if (c == '"') {
            // A quote may open a cell at its very start. Both ab"c and a second opening quote
            // after a closed one fail here, but reading goes on, as EXPECT does not end the
            // function.
            EXPECT_TRUE(cell.text.empty() && !cell.quoted) << "a quote inside a bare cell";
            in_quotes = cell.quoted = any = true;
        } else if (c == ',' || c == '\n') {
            // Both separators end the cell; a line end also ends the row. A carriage return is no
            // separator here and would stay in the last cell, so this reader suits the plain
            // output, and the CRLF form goes to Python below.
            row.push_back(cell);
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
    // After a proper line end both row and any are cleared. A text ending in "a," leaves one cell
    // in row, and one ending in "a" leaves any set, so each of them fails.
    EXPECT_FALSE(any || !row.empty()) << "no line end after the last row";
    return rows;
}

// The header row, its cells joined by |.
std::string header_of(const std::vector<Row>& rows) {
    // The bar goes before each cell but the first, while h is still empty. at(0) throws when there
    // are no rows at all, rather than reading past the end.
    std::string h;
    for (const Cell& c : rows.at(0)) h += (h.empty() ? "" : "|") + c.text;
    return h;
}

// The alarm CSV's columns, in the header's order.
enum AlarmColumn {
    // The values count from 0, so they serve as indexes into a Row, and kAlarmColumns, being last,
    // is the number of columns, 13. A new column needs its place here and in the header text that
    // AlarmRowsReadLikeTheHistory expects.
    kStarted,
    kEnded,
    kDuration,
    kDataId,
    kAlarmId,
    kKey,
    kLevel,
    kName,
    kDescriptionStart,
    kDescriptionEnd,
    kAcross,
    kStartedUnix,
    kEndedUnix,
    kAlarmColumns
};

// Each test gets its own fixture object, and so its own Scratch. db() just names a path in it: a
// test first makes the database there, with loose_site_db or SiteDb, and then calls run() as often
// as it likes.
class Export : public ::testing::Test {
protected:
    void SetUp() override { pin_local_time(); }  // UTC+08:00 in the ISO times
    std::string db() const { return scratch.path("site.db"); }
    // The command always starts with "export --db PATH" and the test's options follow, so an empty
    // list tests the defaults. The result carries the child's exit status and its two output
    // streams.
    e2e::Result run(std::vector<std::string> more = {}) {
        std::vector<std::string> args{"export", "--db", db()};
        args.insert(args.end(), more.begin(), more.end());
        return e2e::devhost(args);
    }
    Scratch scratch;
};

// One history row per case, its `source` naming the case.
TEST_F(Export, HostileHistoryValuesAreMarkedNeverPrinted) {
    // The rows below put NULL, text and blobs where numbers belong and records of other lengths,
    // so the tables made here have to accept them.
    loose_site_db(db());
    struct Case {
        // The name is pasted between single quotes and later looks the row up in a map, so it must
        // hold no quote and be unique.
        const char* name;
        // This is pasted into the statement as it stands, which lets a case give NULL, a blob or
        // 9e999, a literal too large for a double that SQLite reads as infinity.
        const char* t;      // SQL
        const char* round;  // SQL
        const char* csv_t;  // the CSV cell
        const char* csv_round;
        const char* iso;          // the ISO 8601 cell
        bool t_null, round_null;  // in JSON
    };
    // Cases that expect the marker must use this pointer itself: the check on quoting further down
    // compares addresses, not characters.
    const char* const out = "out of range";
    // The two near the limits are -62135596801, one second before 0001-01-01T00:00:00Z, and
    // 253402214400, which is 9999-12-31T00:00:00Z: the range is expected to end before that last
    // day.
    const Case cases[] = {
        {"normal", "1714528800.25", "7", "1714528800.250", "7", "2024-05-01T10:00:00.250+08:00",
         false, false},
        {"integer time", "1714528800", "7", "1714528800.000", "7", "2024-05-01T10:00:00+08:00",
         false, false},
        {"before 1970", "-86400", "7", "-86400.000", "7", "1969-12-31T08:00:00+08:00", false,
         false},
        {"huge", "1e36", "7", out, "7", out, true, false},
        {"huge negative", "-1e36", "7", out, "7", out, true, false},
        {"infinite", "9e999", "7", out, "7", out, true, false},
        {"minus infinite", "-9e999", "7", out, "7", out, true, false},
        {"after 9999", "253402214400", "7", out, "7", out, true, false},
        {"before year 1", "-62135596801", "7", out, "7", out, true, false},
        {"text time", "'soon'", "7", out, "7", out, true, false},
        {"blob time", "x'0102'", "7", out, "7", out, true, false},
        {"no time", "NULL", "7", out, "7", out, true, false},
        {"text round", "1714528801", "'x'", "1714528801.000", "", "2024-05-01T10:00:01+08:00",
         false, true},
        {"real round", "1714528801", "2.5", "1714528801.000", "", "2024-05-01T10:00:01+08:00",
         false, true},
        {"no round", "1714528801", "NULL", "1714528801.000", "", "2024-05-01T10:00:01+08:00", false,
         true},
    };
    // Each of these records is 763 zero bytes, the length export accepts, so what varies from row
    // to row is the time and the round.
    std::string sql;
    for (const Case& c : cases)
        sql += std::string("INSERT INTO history(data_id, t, round, source, record) VALUES(1, ") +
               c.t + ", " + c.round + ", '" + c.name + "', zeroblob(763));";
    // Records of the wrong size: left out and counted.
    sql +=
        "INSERT INTO history(data_id, t, round, source, record) VALUES"
        "(1, 1, 1, 'short', x'00'), (1, 1, 1, 'long', zeroblob(764)), "
        "(1, 1, 1, 'none', NULL);";
    // The connection is a temporary that ends with this statement, before the command opens the
    // same file.
    sqlite::Db::open(db(), sqlite::Db::Mode::ReadWrite).exec(sql);

    const e2e::Result csv = run({"--format", "csv"});
    ASSERT_EQ(csv.status, 0) << csv.err;
    const std::vector<Row> rows = read_csv(csv.out);
    // One header and one row per case: the three rows with records of 1 byte, 764 bytes and NULL
    // must be missing.
    ASSERT_EQ(rows.size(), std::size(cases) + 1);
    std::map<std::string, Row> by_case;
    // Row 0 is the header. Column 3 is source, after the ISO time, the Unix time and the round,
    // and it holds the case's name, so the checks do not depend on the order of the rows.
    for (std::size_t i = 1; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].size(), rows[0].size());
        by_case[rows[i][3].text] = rows[i];
    }
    // Without --format the output is JSON, one object a line, so the same rows are checked in both
    // forms.
    const e2e::Result jsonl = run({"--only", "history"});
    ASSERT_EQ(jsonl.status, 0) << jsonl.err;
    EXPECT_TRUE(jsonl.bad_lines.empty());
    std::map<std::string, Json::Value> json_case;
    for (const Json::Value& v : jsonl.of("history")) json_case[v["source"].asString()] = v;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A case missing from the output would give an empty Row here, made by operator[]. The
        // size check stops the test before any cell is indexed; isObject() does the same for the
        // JSON below.
        const Row& r = by_case[c.name];
        ASSERT_EQ(r.size(), rows[0].size());
        EXPECT_EQ(r[0].text, c.iso);
        EXPECT_TRUE(r[0].quoted);
        EXPECT_EQ(r[1].text, c.csv_t);
        EXPECT_EQ(r[1].quoted, c.csv_t == out);  // the marker is text, a time a number
        EXPECT_EQ(r[2].text, c.csv_round);
        EXPECT_FALSE(r[2].quoted);
        EXPECT_TRUE(r[3].quoted);  // source is text
        const Json::Value& v = json_case[c.name];
        ASSERT_TRUE(v.isObject());
        for (const char* key : {"unix_time", "t", "time"}) EXPECT_EQ(v[key].isNull(), c.t_null);
        if (!c.t_null) {
            // The number in JSON is compared with the CSV text turned back into a double, so both
            // forms must show the same time.
            EXPECT_DOUBLE_EQ(v["unix_time"].asDouble(), std::strtod(c.csv_t, nullptr));
            EXPECT_DOUBLE_EQ(v["t"].asDouble(), v["unix_time"].asDouble());
            EXPECT_EQ(v["time"].asString(), c.iso);
        }
        EXPECT_EQ(v["round"].isNull(), c.round_null);
    }
    // One line says what stood in for what.
    for (const e2e::Result* r : {&csv, &jsonl}) {
        // The counts follow from the tables above: nine cases expect the marker, three have a
        // round that is text, 2.5 or NULL, and three records have a wrong length. A time of the
        // wrong type counts as out of range, not as a wrong type. A new case has to change these
        // numbers.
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
    // The script supplies three history rows for the check at the end. An alarm of its own would
    // add a row to the alarm CSV and break the one-to-one match with the cases.
    SiteScript script;
    script.rounds = 3;
    script.ac_from = script.ac_to = 2;  // no alarm of its own
    SiteDb site(db());
    site.add_run(script);
    struct Case {
        const char* name;  // stored
        const char* cell;  // read back from the CSV
    };
    // A sign alone does not decide: "-1+cmd" gets the leading ' because it is not a number as a
    // whole, while "-47.5" and "+1.5e3" stay as they are. A text that already starts with ' gets
    // no second one, and commas, quotes and line ends inside a text need just the quoting.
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
        // SQL doubles a quote inside a literal, so calc'!A0 is sent as calc''!A0 and stored with
        // one. Without this the names holding quotes would end the literal early.
        for (char c : name) quoted += c == '\'' ? std::string("''") : std::string(1, c);
        sql +=
            "INSERT INTO alarms(data_id, alarm_id, key, level, name, description_start, "
            "started) VALUES(101, 'id', 'key', 2, '" +
            quoted + "', '" + quoted + "', " + std::to_string(1714528800 + i) + ");";
    }
    site.exec(sql);
    const e2e::Result csv = run({"--format", "csv", "--only", "alarms"});
    ASSERT_EQ(csv.status, 0) << csv.err;
    EXPECT_EQ(csv.err, "");
    const std::vector<Row> rows = read_csv(csv.out);
    ASSERT_EQ(rows.size(), std::size(cases) + 1);
    // The start times rise by one second with i, and the rows are expected back in that order, so
    // case i is row i + 1, after the header.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const Row& r = rows[i + 1];
        ASSERT_EQ(r.size(), std::size_t(kAlarmColumns));
        EXPECT_EQ(r[kDataId].text, "101");
        EXPECT_FALSE(r[kDataId].quoted);
        EXPECT_TRUE(r[kAlarmId].quoted && r[kKey].quoted && r[kName].quoted &&
                    r[kDescriptionStart].quoted);
        EXPECT_EQ(r[kName].text, cases[i].cell);
        EXPECT_EQ(r[kDescriptionStart].text, cases[i].cell);
        EXPECT_EQ(r[kStartedUnix].text, std::to_string(1714528800 + i) + ".000");
        EXPECT_FALSE(r[kStartedUnix].quoted);
        // The seconds are i in two digits: case 3 gives 10:00:03 and case 10 gives 10:00:10. This
        // holds for up to 60 cases.
        EXPECT_EQ(r[kStarted].text, "2024-05-01T10:00:" + std::string(i < 10 ? "0" : "") +
                                        std::to_string(i) + "+08:00");
        // A value that is not there is a bare empty cell, unlike the empty name above, which is a
        // text and comes quoted.
        for (AlarmColumn c : {kEnded, kDuration, kEndedUnix})  // still raised
            EXPECT_TRUE(r[c].text.empty() && !r[c].quoted) << c;
    }
    // The history's source and the record's time are texts too.
    const std::vector<Row> history = read_csv(run({"--format", "csv"}).out);
    // The header and the script's three rounds.
    ASSERT_EQ(history.size(), 4u);
    EXPECT_EQ(history[1][3].text, "cache");
    EXPECT_TRUE(history[1][3].quoted);
    // The column is looked up by its title, because its position depends on which columns the data
    // fills.
    for (std::size_t i = 0; i < history[0].size(); ++i)
        if (history[0][i].text == "unit clock (local time)") {
            EXPECT_TRUE(history[1][i].quoted) << history[1][i].text;  // the record's own clock
        }
}

// The alarm CSV reads as the history's: readable headers, the ISO times
// first, a duration for each alarm that ended (of its times as shown, to the
// millisecond), none for one still raised.
TEST_F(Export, AlarmRowsReadLikeTheHistory) {
    loose_site_db(db());
    struct Case {
        const char* name;
        const char* started;  // SQL
        const char* ended;
        const char* duration;  // the cell
    };
    // The third case tells rounding first from subtracting first: .0004 shows as .000 and .0016 as
    // .002, so the duration is 0.002, where the raw difference of 0.0012 would give 0.001. An end
    // 7200 s before the start gives 0, not a negative number.
    const Case cases[] = {
        {"an hour", "1714528800", "1714532400", "3600"},
        {"fractions", "1714528800.25", "1714528801", "0.75"},
        {"as the times show", "1714528800.0004", "1714528800.0016", "0.002"},
        {"an instant", "1714528800", "1714528800", "0"},
        {"four hundred days", "1714528800", "1749088800", "34560000"},
        {"clock set back", "1714528800", "1714521600", "0"},
        {"still raised", "1714528800", "NULL", ""},
    };
    std::string sql;
    // An alarm still raised gets NULL for its end description as well as for its end time, as the
    // checks on both cells below expect.
    for (const Case& c : cases)
        sql += std::string(
                   "INSERT INTO alarms(data_id, alarm_id, key, level, name, description_start, "
                   "description_end, started, ended) VALUES(101, 'id', 'key', 2, '") +
               c.name + "', 'from', " + (std::string(c.ended) == "NULL" ? "NULL" : "'to'") + ", " +
               c.started + ", " + c.ended + ");";
    sqlite::Db::open(db(), sqlite::Db::Mode::ReadWrite).exec(sql);
    const e2e::Result csv = run({"--format", "csv", "--only", "alarms"});
    ASSERT_EQ(csv.status, 0) << csv.err;
    EXPECT_EQ(csv.err, "");
    const std::vector<Row> rows = read_csv(csv.out);
    ASSERT_EQ(rows.size(), std::size(cases) + 1);
    EXPECT_EQ(header_of(rows),
              "started|ended|duration (s)|data id|alarm id|key|level|name|description at "
              "start|description at end|across a clock step|started (Unix s)|ended (Unix s)");
    std::map<std::string, Row> by_name;
    for (const Row& r : rows) by_name[r.at(kName).text] = r;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Row& r = by_name[c.name];
        ASSERT_EQ(r.size(), std::size_t(kAlarmColumns));
        EXPECT_EQ(r[kDuration].text, c.duration);
        EXPECT_FALSE(r[kDuration].quoted);
        // All the cases start within the same local day, so the date and the T, 11 characters, are
        // the same for each.
        EXPECT_EQ(r[kStarted].text.substr(0, 11), "2024-05-01T");
        EXPECT_TRUE(r[kStarted].quoted);
        const bool raised = std::string(c.ended) == "NULL";
        EXPECT_EQ(r[kEnded].text.empty(), raised);
        EXPECT_EQ(r[kEndedUnix].text.empty(), raised);
        EXPECT_EQ(r[kDescriptionEnd].text, raised ? "" : "to");
        // The insert leaves this column out, and the cell still reads 0 rather than empty, even
        // for the alarm whose end lies before its start.
        EXPECT_EQ(r[kAcross].text, "0");
    }
    EXPECT_EQ(by_name["an hour"][kEnded].text, "2024-05-01T11:00:00+08:00");
    EXPECT_EQ(by_name["fractions"][kStarted].text, "2024-05-01T10:00:00.250+08:00");
    EXPECT_EQ(by_name["fractions"][kStartedUnix].text, "1714528800.250");
}

// A NULL end means the alarm is still raised and gives an empty cell, while a NULL start, a text
// or 1e36 is no time and gives the marker. Numbers of the wrong type, here a level and a data id,
// become empty cells. Each row mixes a bad value with good ones, to show that the rest of the row
// is still written.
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
    // The header row enters the map too, under the key "name", which none of the alarms uses.
    for (const Row& r : read_csv(csv.out)) by_name[r[kName].text] = r;
    EXPECT_EQ(by_name["huge start"][kStartedUnix].text, "out of range");
    EXPECT_EQ(by_name["huge start"][kStarted].text, "out of range");
    EXPECT_EQ(by_name["huge start"][kEndedUnix].text, "");  // open
    EXPECT_EQ(by_name["text end"][kLevel].text, "");
    EXPECT_EQ(by_name["text end"][kEndedUnix].text, "out of range");
    EXPECT_EQ(by_name["text end"][kEnded].text, "out of range");
    EXPECT_EQ(by_name["no start"][kStartedUnix].text, "out of range");
    EXPECT_EQ(by_name["text id"][kDataId].text, "");
    EXPECT_EQ(by_name["text id"][kEndedUnix].text, "1714528900.500");
    // No duration where a time is no time; one of both times otherwise.
    for (const char* name : {"huge start", "text end", "no start"})
        EXPECT_EQ(by_name[name][kDuration].text, "") << name;
    // 1714528900.5 less 1714528800; the text in data_id does not keep the duration from being
    // worked out.
    EXPECT_EQ(by_name["text id"][kDuration].text, "100.5");

    const e2e::Result jsonl = run({"--only", "alarms"});
    ASSERT_EQ(jsonl.status, 0) << jsonl.err;
    EXPECT_TRUE(jsonl.bad_lines.empty());
    std::map<std::string, Json::Value> by;
    for (const Json::Value& v : jsonl.of("alarm")) by[v["name"].asString()] = v;
    // In JSON an open alarm and an end that is no time are both null; the CSV and the counts on
    // standard error tell them apart.
    EXPECT_TRUE(by["huge start"]["started"].isNull() && by["huge start"]["ended"].isNull());
    EXPECT_TRUE(by["text end"]["level"].isNull() && by["text end"]["ended"].isNull());
    EXPECT_TRUE(by["no start"]["started"].isNull());
    EXPECT_TRUE(by["text id"]["data_id"].isNull());
    EXPECT_DOUBLE_EQ(by["text id"]["ended"].asDouble(), 1714528900.5);
    // Three times: the 1e36, the text 'later' and the NULL start; the open alarm's NULL end is not
    // counted. Two numbers: the level 'high' and the data id 'one'.
    for (const e2e::Result* r : {&csv, &jsonl})
        EXPECT_NE(r->err.find("times out of range (\"out of range\" in CSV, null in JSON): 3; "
                              "numbers of the wrong type (empty in CSV, null in JSON): 2"),
                  std::string::npos)
            << r->err;
}

// A run of 20 rounds, 2 s apart from 2024-05-01T02:00:00Z, four rectifier
// modules, two batteries, three branches: the columns the data fills.
class ExportColumns : public Export {
protected:
    // The base class's SetUp has to be called by hand, or the local time would not be pinned. The
    // SiteDb ends with this function, before any test runs the command.
    void SetUp() override {
        Export::SetUp();
        SiteScript script;
        script.rounds = 20;
        script.noise = 0;
        SiteDb site(db());
        rows = site.add_run(script).history;
    }
    // The number of history rows add_run reports; the tests compare with it rather than with the
    // script's 20.
    long rows = 0;
};

// Without --columns the header holds what the data fills: four modules give rectifier 4 and no
// rectifier 5. Struct names count from 0, so that module is rcChannel[3]. With --columns the names
// may be readable or struct ones, in any case, without the unit, or a group that stands for its
// elements.
TEST_F(ExportColumns, ReadableNamesForTheColumnsFilledOrThoseAsked) {
    // Every element's struct name in record order, each with a bar before it, so that it can
    // follow the four leading columns directly.
    std::string every;
    rec::for_each_element(
        [&](const char* name, const rec::Place&) { every += std::string("|") + name; });
    const std::string lead = "time|unix_time|round|source";
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> has, lacks;
        std::string header;  // the whole header, when not empty
    };
    // In the fourth case dc.out_v is the struct name of the bus voltage, which was already asked
    // for, so the column appears once.
    const Case cases[] = {
        {{},
         {"|data id|", "|bus voltage (V)|", "|load current (A)|", "|battery 1 current (A)|",
          "|battery 2 current (A)|", "|branch 3 current (A)|", "|rectifier 4 output current (A)|",
          "|AC input 2 phase C voltage (V)|", "|AC input 1 frequency (Hz)|",
          "|rectifier output voltage (V)|", "|unit clock (local time)"},
         {"|rectifier 5 output current (A)|", "|branch 4 current (A)|", "dc.", "rcChannel"},
         ""},
        {{"--names", "struct"},
         {"|dc.out_v|", "|dc.m_value[1]|", "|rc.rcChannel[3].value|", "|time"},
         {"|rc.rcChannel[4].value|", "(V)"},
         ""},
        {{"--names", "struct", "--columns", "all"}, {}, {}, lead + every},
        {{"--columns", "bus voltage, dc.m_value,LOAD CURRENT (A),dc.out_v"},
         {},
         {},
         lead + "|bus voltage (V)|battery 1 current (A)|battery 2 current (A)|load current (A)"},
        {{"--columns", "rc.rcChannel[1]", "--names", "struct"},
         {},
         {},
         lead + "|rc.rcChannel[1].value|rc.rcChannel[1].p41_41_count|rc.rcChannel[1].state[0]|"
                "rc.rcChannel[1].state[1]|rc.rcChannel[1].state[2]|rc.rcChannel[1].p41_43_count|"
                "rc.rcChannel[1].alarm|rc.rcChannel[1].p41_44_count"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"--format", "csv"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(testing::PrintToString(args));
        const e2e::Result r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<Row> table = read_csv(r.out);
        ASSERT_EQ(long(table.size()), rows + 1);
        // The bar added at the end lets a pattern such as "|dc.out_v|" match the last column too.
        const std::string header = header_of(table) + "|";
        for (const std::string& h : c.has) EXPECT_NE(header.find(h), std::string::npos) << h;
        for (const std::string& h : c.lacks) EXPECT_EQ(header.find(h), std::string::npos) << h;
        if (!c.header.empty()) {
            EXPECT_EQ(header, c.header + "|");
        }
        for (const Row& row : table) EXPECT_EQ(row.size(), table[0].size());
        // Every column shown holds a value in some row.
        for (std::size_t i = 4; i < table[0].size(); ++i) {
            bool any = false;
            for (std::size_t k = 1; k < table.size(); ++k) any = any || !table[k][i].text.empty();
            // The first four columns are skipped. The two cases with four arguments, which ask for
            // all columns or a whole group in struct names, may show empty columns; the others
            // must have a value in each.
            EXPECT_TRUE(any || c.args.size() > 2) << table[0][i].text;
        }
    }
}

// The default columns on records made for it: two units interleaved, whose
// counts differ, a float that is NaN until a later row, one NaN in every row,
// a second DC group that only one unit reports. The header holds what some
// selected row fills, nothing else, in record order.
TEST_F(Export, DefaultColumnsAreThoseTheSelectedRowsFill) {
    loose_site_db(db());
    using Record = std::vector<unsigned char>;
    // Writes a float at the named field's offset in a raw record, in the little-endian form the
    // record uses.
    const auto set = [](Record& r, const char* name, float v) {
        rec::put_f32_le(r.data() + rec::offset_of(name), v);
    };
    const float nan = std::nanf("");
    Record one(store::kRecordBytes, 0), two(store::kRecordBytes, 0);
    // The count says how many entries of rcChannel are in use. Unit one has [0] and [1]; unit two,
    // with 3, also has [2], but that one is NaN. Entry [3] is beyond both counts, so neither may
    // become a column.
    one[std::size_t(rec::offset_of("rc.channel_count"))] = 2;
    set(one, "dc.out_v", nan);  // a number from the unit's second row on
    set(one, "rc.rcChannel[1].value", 5);
    two[std::size_t(rec::offset_of("rc.channel_count"))] = 3;
    set(two, "rc.rcChannel[2].value", nan);  // never a number
    set(two, "dc2.out_v", 48);
    // Copied after the fields above were set, so this record differs from the first in dc.out_v
    // alone.
    Record one_later = one;
    set(one_later, "dc.out_v", 53.5f);
    // The records are held by pointer, and the expectation below tells the units apart by address.
    const std::pair<int, const Record*> rows[] = {{1, &one}, {2, &two}, {1, &one_later}, {2, &two}};
    {
        // The block closes the statement and the connection before the command reads the file.
        sqlite::Db d = sqlite::Db::open(db(), sqlite::Db::Mode::ReadWrite);
        sqlite::Statement ins = d.prepare(
            "INSERT INTO history(data_id, t, round, source, record) VALUES(?1, ?2, 1, 'poll', ?3)");
        for (std::size_t i = 0; i < std::size(rows); ++i) {
            // The times are 1714528800 to 1714528803, one second a row, which the --since and
            // --until cases rely on.
            ins.bind(1, rows[i].first).bind(2, 1714528800.0 + double(i));
            ins.bind_blob(3, rows[i].second->data(), rows[i].second->size()).run();
        }
    }
    // The place of the whole group; its offset and size decide below whether an element lies
    // inside it.
    constexpr rec::Place kDc2 = rec::find("dc2");
    struct Case {
        std::vector<std::string> args;
        std::vector<std::size_t> rows;  // the rows selected
        std::vector<std::string> has, lacks;
    };
    // --since includes its own second and --until does not: until 1714528801 leaves row 0, where
    // dc.out_v is still NaN, so that column must be missing. For unit two dc.out_v is 0, which is
    // a number, so the column stays.
    const Case cases[] = {
        {{},
         {0, 1, 2, 3},
         {"dc.out_v", "rc.rcChannel[1].value", "dc2.out_v"},
         {"rc.rcChannel[2].value", "rc.rcChannel[3].value"}},
        {{"--data-id", "1"}, {0, 2}, {"dc.out_v", "rc.rcChannel[1].value"}, {"dc2.out_v"}},
        {{"--until", "1714528801"}, {0}, {"rc.rcChannel[1].value"}, {"dc.out_v"}},
        {{"--data-id", "2", "--since", "1714528801"},
         {1, 3},
         {"dc2.out_v", "dc.out_v"},
         {"rc.rcChannel[2].value"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"--format", "csv", "--names", "struct"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(testing::PrintToString(args));
        const e2e::Result r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string expected = "time|unix_time|round|source";
        // The whole header is worked out from the same bytes the command reads, element by element
        // in record order. The has and lacks lists then check the points that matter by name,
        // apart from this calculation.
        rec::for_each_element([&](const char* name, const rec::Place& p) {
            const bool in_dc2 = p.offset >= kDc2.offset && p.offset < kDc2.offset + kDc2.size();
            bool any = false;
            for (std::size_t i : c.rows) {
                const unsigned char* rec_bytes = rows[i].second->data();
                // Unit one's dc2 bytes are plain zeros, which would pass as numbers, so its rows
                // must not count towards the columns of that group.
                const bool reported = rows[i].second == &two;  // the only one with dc2 bytes
                const bool number = p.field->type != rec::FieldType::f32 ||
                                    std::isfinite(rec::f32_at(rec_bytes, p));
                // An element is shown when at least one selected row has it within the record's
                // counts, as a finite number if it is a float, and from a unit that reports its
                // group.
                any = any || (rec::stored(rec_bytes, p) > 0 && number && (reported || !in_dc2));
            }
            if (any) expected += std::string("|") + name;
        });
        const std::vector<Row> table = read_csv(r.out);
        ASSERT_EQ(table.size(), c.rows.size() + 1);
        // Below, bars are put around both the header and the name, so that a whole column name has
        // to match and not a part of one.
        const std::string header = header_of(table);
        EXPECT_EQ(header, expected);
        for (const std::string& h : c.has)
            EXPECT_NE((header + "|").find("|" + h + "|"), std::string::npos) << h;
        for (const std::string& h : c.lacks)
            EXPECT_EQ((header + "|").find("|" + h + "|"), std::string::npos) << h;
    }
}

// Each mistake must end with status 2, nothing on standard output and a message that names the
// trouble. "dc.out" shows that the beginning of a name is not enough, although a whole group such
// as dc.m_value is accepted elsewhere.
TEST_F(ExportColumns, UsageMistakesAreRefused) {
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"--columns", "nonsense"}, "--columns: no column \"nonsense\""},
        {{"--columns", "dc.out_v,,dc.out_i"}, "an empty name"},
        {{"--columns", "dc.out"}, "no column \"dc.out\""},
        {{"--names", "c"}, "--names c: choose readable or struct"},
        {{"--format", "jsonl", "--excel"}, "--excel is for --format csv"},
        {{"--only", "alarms", "--columns", "all"}, "--columns is for the history"},
        {{"--since", "2024-05-01T02:00:00+24:00"}, "--since 2024-05-01T02:00:00+24:00: not a time"},
        {{"--output", "site.db"}, "names the same file as --db"},
        {{"--output", "folder"}, "cannot write"},
    };
    for (const auto& [args, says] : cases) {
        SCOPED_TRACE(says);
        std::vector<std::string> a = args;
        // The scratch paths are not known until the test runs, so these two words in the table
        // stand for them. Each case has at least two arguments, so a[1] exists.
        if (a[1] == "site.db") a[1] = db();
        if (a[1] == "folder") a[1] = scratch.dir();
        const e2e::Result r = run(a);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
    }
    // The database is untouched by the refused --output.
    EXPECT_EQ(run({"--only", "history"}).of("history").size(), std::size_t(rows));
}

// --since and --until in each form give the same rows.
TEST_F(ExportColumns, SinceAndUntilTakeIso8601WithAnOffset) {
    const std::vector<Json::Value> all = run({"--only", "history"}).of("history");
    ASSERT_EQ(long(all.size()), rows);
    const double t0 = 1714528800;
    std::size_t in_span = 0;
    // Each comparison adds 0 or 1. The span is half-open, from 10 s up to but not including 31 s
    // after the start; with rounds 2 s apart it holds those at 10 to 30 s.
    for (const Json::Value& v : all)
        in_span += v["unix_time"].asDouble() >= t0 + 10 && v["unix_time"].asDouble() < t0 + 31;
    // The span must be neither empty nor the whole history, or a command that ignored the options
    // could pass.
    ASSERT_GT(in_span, 0u);
    ASSERT_LT(in_span, all.size());
    // The forms cover offsets written +08:00, +0800 and +01, a small z, and a space in place of
    // the T. 01:00:10-01:00 is 02:00:10Z. The 09.5 and 30.999 pick the same rows, as no round
    // falls between them and the whole seconds.
    const std::pair<const char*, const char*> spans[] = {
        {"1714528810", "1714528831"},
        {"2024-05-01T02:00:10Z", "2024-05-01T02:00:31Z"},
        {"2024-05-01T10:00:10+08:00", "2024-05-01T10:00:31+0800"},
        {"2024-05-01T01:00:10-01:00", "2024-05-01T03:00:31+01"},
        {"2024-05-01T02:00:09.5Z", "2024-05-01T02:00:30.999z"},
        {"2024-05-01T10:00:10", "2024-05-01 10:00:31"},  // local, UTC+08:00 here
    };
    for (const auto& [since, until] : spans) {
        SCOPED_TRACE(since);
        const e2e::Result r = run({"--only", "history", "--since", since, "--until", until});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.of("history").size(), in_span);
    }
}

// `--output -` is standard output; --output FILE holds what standard output
// would; --excel adds the byte-order mark and CRLF line ends, and a
// spreadsheet's reader (Python's csv module) reads the same cells back,
// Chinese alarm names included.
TEST_F(ExportColumns, OutputsAndTheSpreadsheetForm) {
    // The name is given as UTF-8 bytes, to be compared byte for byte after the trip through the
    // file and Python.
    SiteDb(db()).exec(
        "INSERT INTO alarms(data_id, alarm_id, key, level, name, description_start, started) "
        "VALUES(101, 'id', 'key', 1, '\xE4\xBA\xA4\xE6\xB5\x81\xE5\x81\x9C\xE7\x94\xB5', "
        "'x', 1714528810)");
    for (const char* only : {"history", "alarms"}) {
        SCOPED_TRACE(only);
        const std::vector<std::string> csv{"--format", "csv", "--only", only};
        const e2e::Result plain = run(csv);
        ASSERT_EQ(plain.status, 0) << plain.err;
        std::vector<std::string> args = csv;
        args.insert(args.end(), {"--output", "-"});
        EXPECT_EQ(run(args).out, plain.out);
        const std::string file = scratch.path(std::string(only) + ".csv");
        // The "-" is the last argument and is replaced by the path; --excel may be added only
        // after this, or it would be overwritten instead.
        args.back() = file;
        const e2e::Result to_file = run(args);
        ASSERT_EQ(to_file.status, 0) << to_file.err;
        EXPECT_EQ(to_file.out, "");
        EXPECT_EQ(read_file(file), plain.out);

        // The same file is written again. The byte-order mark at its start shows that the earlier
        // content was replaced, not added to.
        args.push_back("--excel");
        ASSERT_EQ(run(args).status, 0);
        const std::string sheet = read_file(file);
        ASSERT_EQ(sheet.compare(0, 3, "\xEF\xBB\xBF"), 0);
        EXPECT_EQ(count(sheet, "\r\n"), count(plain.out, "\n")) << "CRLF at each row end";
        // A missing python3 is a failure, not a skip, but the loop goes on to the other kind of
        // output.
        if (std::system("python3 -c '' 2>/dev/null") != 0) {
            ADD_FAILURE() << "no python3";
            continue;
        }
        // utf-8-sig drops the byte-order mark, newline='' leaves the line ends to the csv module,
        // and strict=True makes malformed input an error. The cells come back as JSON, whose
        // default output is ASCII, so the pipe's encoding cannot change the Chinese names.
        const std::string script =
            "import csv, json, sys\n"
            "with open(sys.argv[1], encoding='utf-8-sig', newline='') as f:\n"
            "    print(json.dumps(list(csv.reader(f, strict=True))))\n";
        // The name includes the kind of output, because opening with "wx" would fail on a script
        // left by the first pass.
        const std::string py = scratch.path(std::string("read-") + only + ".py");
        std::FILE* s = std::fopen(py.c_str(), "wx");  // made anew, never over a file
        ASSERT_NE(s, nullptr);
        std::fputs(script.c_str(), s);
        // Closing writes out the buffer, so the script is complete before Python opens it.
        std::fclose(s);
        // The paths stand in single quotes for the shell, so they must hold none themselves.
        std::FILE* p = ::popen(("python3 '" + py + "' '" + file + "'").c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string json;
        char buf[4096];
        // Reads until the child closes its output; the status is then taken from pclose, which is
        // not 0 if the script raised an error.
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) json.append(buf, n);
        ASSERT_EQ(::pclose(p), 0) << json;
        Json::Value read;
        ASSERT_TRUE(Json::Reader().parse(json, read)) << json;
        // The plain output, read by the test's own reader, is the reference, so two independent
        // readers must agree on every cell.
        const std::vector<Row> expected = read_csv(plain.out);
        ASSERT_EQ(read.size(), expected.size());
        for (Json::ArrayIndex i = 0; i < read.size(); ++i) {
            ASSERT_EQ(read[i].size(), expected[i].size()) << i;
            for (Json::ArrayIndex k = 0; k < read[i].size(); ++k)
                EXPECT_EQ(read[i][k].asString(), expected[i][k].text) << i << "," << k;
        }
        if (std::string(only) == "alarms") {
            // Row 0 is the header and row 1 the alarm inserted above.
            EXPECT_EQ(read[1][kName].asString(),
                      "\xE4\xBA\xA4\xE6\xB5\x81\xE5\x81\x9C\xE7\x94\xB5");
        }
    }
}

// A database of the first schema version (no readings) reads as before.
TEST_F(Export, ADatabaseOfTheFirstSchemaVersionReads) {
    {
        // The block ends the SiteDb before the file is opened again and changed.
        SiteScript script;
        script.rounds = 5;
        SiteDb site(db());
        site.add_run(script);
    }
    // Turns the current database into one of version 1: the trigger and the readings table go, and
    // user_version, the number SQLite keeps in the file for its application, is set back.
    sqlite::Db::open(db(), sqlite::Db::Mode::ReadWrite)
        .exec("DROP TRIGGER history_deleted; DROP TABLE readings; PRAGMA user_version = 1");
    const e2e::Result r = run({"--only", "history"});
    ASSERT_EQ(r.status, 0) << r.err;
    // All five rounds must still be read, with no readings table to consult.
    EXPECT_EQ(r.of("history").size(), 5u);
}

}  // namespace
}  // namespace report_test
