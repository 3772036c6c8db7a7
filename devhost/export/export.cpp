// SPDX-License-Identifier: Apache-2.0
#include "devhost/export/export.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

#include "devhost/export/filled.h"
#include "devhost/export/options.h"
#include "devhost/export/time_cells.h"
#include "devhost/output/json.h"
#include "devhost/output/record_json.h"
#include "devhost/output/record_names.h"
#include "devhost/say.h"
#include "devhost/store/store.h"
#include "record/fields.h"
#include "sys/help.h"
#include "sys/out_path.h"
#include "sys/text.h"
#include "sys/time_text.h"

#if MIRVAK_HAVE_DATABASE
#include <sqlite3.h>

#include "devhost/store/db_values.h"
#include "devhost/store/reader.h"
#include "devhost/store/sqlite_db.h"
#endif

namespace devhost {

namespace {

const sys::Help kHelp = {
    {"devhost export --db FILE [OPTION]..."},
    "Prints what a run with --db recorded in FILE: the history records, decoded under their "
    "field names, and the alarm occurrences with their start and end. FILE is opened "
    "read-only; a run may be writing to it meanwhile.",
    {{"Options",
      {{"--db FILE", "the database"},
       {"--data-id N", "this unit (repeatable: a unit more each time); default: every unit"},
       {"--since T", "history from T on, alarms still open at T or later"},
       {"--until T", "history before T, alarms started before T"},
       {"--format jsonl|csv",
        "jsonl (default): one object a line, \"event\" \"history\" (time, unix_time, data_id, "
        "round, source, fields: as the publish event's; t: unix_time under its old name) or "
        "\"alarm\" (data_id, alarm_id, key, level, name, started, started_time, "
        "description_start, ended, ended_time, description_end; ended null while open; "
        "across_clock_step: open when the clock stepped), after the alarms \"clock_step\" "
        "(from_t, to_t, from_time, to_time: the rounds' times before and after a clock set back "
        "or far ahead). csv: a header row, then one row a record: time, unix_time, round, "
        "source and a column per record element the exported rows fill, named for people with "
        "its unit (\"bus voltage (V)\", \"battery 1 current (A)\"); a cell is empty where the "
        "record does not store the element or it is no number; texts quoted, a leading ' before "
        "a text that would start a spreadsheet formula; a clock step is a row of its own at "
        "to_t with source clock_step"},
       {"--only history|alarms",
        "one of the two (csv default: history; with --only alarms, one row an alarm "
        "occurrence: started, ended (ISO 8601), duration (s), data id, alarm id, key, level, "
        "name, description at start, description at end, across a clock step (1 or 0), "
        "started (Unix s), ended (Unix s); ended, duration and description at end empty while "
        "the alarm is still raised; a duration across a clock set back is 0)"},
       {"--columns all|LIST",
        "csv history: every element of the record (all), or the ones LIST names, in its order "
        "(commas between names; a header name, with or without its unit, or a struct name: "
        "dc.out_v, dc.m_value, rc.rcChannel[0], dc2)"},
       {"--names readable|struct",
        "csv history headers: for people (default) or the record's struct names (dc.out_v, "
        "dc.m_value[0], ...)"},
       {"--excel",
        "csv for spreadsheets: a UTF-8 byte-order mark (Chinese alarm names read right) and "
        "CRLF line ends; implies --format csv"},
       {"--output FILE",
        "write FILE instead of standard output (\"-\": standard output); never one of the "
        "database's files"},
       {"-h, --help", "this text"}},
      "T: Unix seconds (1714550400, 1714550400.5), ISO 8601 with Z or an offset "
      "(2026-12-18T22:10:00Z, 2026-12-18T23:10:00+01:00, seconds optional, a fraction "
      "allowed), or local time YYYY-MM-DD, YYYY-MM-DDTHH:MM or YYYY-MM-DDTHH:MM:SS. unix_time "
      "(and the alarms' started, ended) are Unix seconds; time, started_time and ended_time "
      "are ISO 8601 local time with the offset from UTC (2026-12-18T23:10:00+01:00, or Z where "
      "local time is UTC). A stored time outside the years 0001-9999 is null (jsonl) or \"out "
      "of range\" (csv), and standard error says how many."}},
    {{"0", "success"},
     {"1", "the output cannot be written"},
     {"2", "bad usage, or the database cannot be read"}},
    "devhost(1), devhost-report(1)",
};

}  // namespace

#if MIRVAK_HAVE_DATABASE

namespace {

using Query = ExportOptions;

// Output through one large buffer: a week of history is a few hundred
// megabytes of text. It keeps the local offsets its ISO times looked up.
class Out {
public:
    Out(std::FILE* f, bool crlf) : f_(f), crlf_(crlf), buf_(new char[kSize]) {}
    ~Out() { flush(); }
    Out(const Out&) = delete;
    Out& operator=(const Out&) = delete;
    // The end of a CSV row: CRLF for spreadsheets, else a line feed.
    void end_row() { crlf_ ? put("\r\n", 2) : put('\n'); }
    void put(const char* s, std::size_t n) {
        if (n_ + n > kSize) {
            flush();
            if (n > kSize) {
                write(s, n);
                return;
            }
        }
        std::memcpy(buf_.get() + n_, s, n);
        n_ += n;
    }
    void put(const std::string& s) { put(s.data(), s.size()); }
    void put(char c) {
        if (n_ == kSize) flush();
        buf_[n_++] = c;
    }
    // An integer or a float in its shortest form (at most 24 characters).
    template <typename T>
    void number(T v) {
        char* b = room(32);
        const std::to_chars_result r = std::to_chars(b, b + 32, v);
        if (r.ec == std::errc()) n_ += std::size_t(r.ptr - b);
    }
    // A number in its shortest form without an exponent.
    void fixed(double v) {
        char* b = room(340);  // the widest double in fixed notation
        const std::to_chars_result r = std::to_chars(b, b + 340, v, std::chars_format::fixed);
        if (r.ec == std::errc()) n_ += std::size_t(r.ptr - b);
    }
    // A time as ISO 8601 local time with its offset, quoted.
    void iso_time(double t) {
        char b[IsoTimes::kSize];
        const std::size_t n = iso_.text(t, b);
        char* p = room(n + 2);
        p[0] = '"';
        std::memcpy(p + 1, b, n);
        p[n + 1] = '"';
        n_ += n + 2;
    }
    void flush() {
        write(buf_.get(), n_);
        n_ = 0;
    }
    bool failed() { return failed_ || std::fflush(f_) != 0; }

private:
    static constexpr std::size_t kSize = 1 << 20;
    // Space for n more bytes (n far below kSize) at the buffer's end.
    char* room(std::size_t n) {
        if (n_ + n > kSize) flush();
        return buf_.get() + n_;
    }
    void write(const char* s, std::size_t n) {
        if (n > 0 && !failed_ && std::fwrite(s, 1, n, f_) != n) failed_ = true;
    }
    std::FILE* f_;
    bool crlf_;
    std::unique_ptr<char[]> buf_;
    std::size_t n_ = 0;
    bool failed_ = false;
    IsoTimes iso_;
};

// What the output showed in place of a stored value, for the warning at
// the end: times no formatter can show, values of the wrong type, history
// rows whose record is not one.
struct Unprintable {
    std::size_t times = 0;
    std::size_t values = 0;
    std::size_t records = 0;
    std::size_t texts = 0;  // cut to kTextChars
};

// The longest text (an alarm's name, key or description, a source) that
// export writes, in characters: far beyond any the store writes, and a
// bound on what one row takes, whatever a damaged or made-up file holds.
constexpr std::size_t kTextChars = 4096;

std::string text_column(const char* column) { return dbvalues::text_column(column, kTextChars); }

// How many of the columns hold a text longer than kTextChars (NULL: none).
std::string cut_count(std::initializer_list<const char*> columns) {
    std::string sql = "(0";
    for (const char* c : columns)
        sql +=
            std::string(" + (ifnull(length(") + c + "), 0) > " + std::to_string(kTextChars) + ")";
    return sql + ")";
}

// A text cell as RFC 4180 has it: always quoted, quotes doubled. A text
// that a spreadsheet would run as a formula (its first character = + - @,
// a tab or a carriage return) gets a leading ', unless it is a plain
// decimal number such as "-47.5", which no spreadsheet runs.
bool plain_number(const std::string& s) {
    // An empty text yields no digits and so false. -47.5 passes: a sign, two digits, a point, one
    // digit, end of text. -1+2 fails, because the scan stops at the + with two characters left,
    // and so it gets the leading '.
    std::size_t i = s[0] == '-' || s[0] == '+' ? 1 : 0;
    const auto digits = [&] {
        // Moves the shared i past the digits and returns how many there were, so each later step
        // starts where this one stopped.
        const std::size_t from = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        return i - from;
    };
    std::size_t n = digits();
    if (i < s.size() && s[i] == '.') {
        ++i;
        n += digits();
    }
    if (n == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
        if (digits() == 0) return false;
    }
    return i == s.size();
}

void put_csv_text(Out& out, const std::string& s) {
    out.put('"');
    const bool formula = !s.empty() && (s[0] == '=' || s[0] == '+' || s[0] == '-' || s[0] == '@' ||
                                        s[0] == '\t' || s[0] == '\r');
    // The ' goes inside the quotes and becomes part of the text that a CSV reader gets back: =A1
    // is written as "'=A1".
    if (formula && !plain_number(s)) out.put('\'');
    for (char c : s) {
        if (c == '"') out.put('"');
        out.put(c);
    }
    out.put('"');
}

// A time as Unix seconds to the millisecond, the way the store keeps it;
// one no formatter can show as the out-of-range marker, counted.
void put_time(Out& out, double t, Unprintable& bad) {
    char b[sys::kUnixTimeTextSize];
    const std::size_t n = unix_time_cell(t, b);
    if (n > 0) {
        out.put(b, n);
        return;
    }
    ++bad.times;
    put_csv_text(out, sys::kOutOfRange);
}

// A time as ISO 8601 local time with its offset, quoted; the out-of-range
// marker likewise (counted by put_time, which goes with it).
void put_iso_time(Out& out, double t) { out.iso_time(t); }

// A row's two time cells: ISO 8601, then Unix seconds.
void put_times(Out& out, double t, Unprintable& bad) {
    put_iso_time(out, t);
    out.put(',');
    put_time(out, t, bad);
}

// The same in JSON: a number, or null when out of range (counted).
void json_time(JsonLine& l, const char* key, double t, Unprintable& bad) {
    l.key(key);
    if (sys::printable_time(t)) {
        l.value(sys::millisecond_time(t));
    } else {
        ++bad.times;
        l.null();
    }
}

// A time in JSON as ISO 8601 text under `iso_key` and as Unix seconds under
// `unix_key`; null in both when out of range (counted once).
void json_iso(JsonLine& l, const char* key, double t) {
    l.key(key);
    if (sys::printable_time(t))
        l.value(sys::iso_time(t));
    else
        l.null();
}

void json_times(JsonLine& l, const char* iso_key, const char* unix_key, double t,
                Unprintable& bad) {
    json_iso(l, iso_key, t);
    json_time(l, unix_key, t, bad);
}

// An integer column (read through dbvalues::integer_column): NULL there
// stands for a value of another type, counted, and shown as null / empty.
bool integer_cell(const sqlite::Statement& s, int col, Unprintable& bad) {
    // Each call on a NULL adds one, so ask once per printed cell. Not for ended or
    // description_end, where NULL is an ordinary state and must not be counted.
    if (!s.column_is_null(col)) return true;
    ++bad.values;
    return false;
}

void json_integer(JsonLine& l, const char* key, const sqlite::Statement& s, int col,
                  Unprintable& bad) {
    l.key(key);
    if (integer_cell(s, col, bad))
        l.value(s.column_int(col));
    else
        l.null();
}

// The first parameter of the data ids; 1 to 3 are the unit and the span's.
constexpr int kFirstId = 4;

std::string where(const Query& q, const char* time_column, bool alarms) {
    std::string w = " WHERE 1";
    if (!q.data_ids.empty()) {
        w += " AND data_id IN (";
        for (std::size_t i = 0; i < q.data_ids.size(); ++i)
            w += (i ? ", ?" : "?") + std::to_string(kFirstId + int(i));
        w += ")";
    }
    if (!alarms) {
        if (q.since) w += std::string(" AND ") + time_column + " >= ?2";
        if (q.until) w += std::string(" AND ") + time_column + " < ?3";
    } else {
        // Occurrences that overlap [since, until).
        if (q.since) w += " AND (ended IS NULL OR ended >= ?2)";
        if (q.until) w += " AND started < ?3";
    }
    return w;
}

void bind(sqlite::Statement& s, const Query& q) {
    for (std::size_t i = 0; i < q.data_ids.size(); ++i) s.bind(kFirstId + int(i), q.data_ids[i]);
    if (q.since) s.bind(2, *q.since);
    if (q.until) s.bind(3, *q.until);
}

// A CSV column of the history: one flattened element of the record.
struct Column {
    std::string name;  // its header
    rec::Place place;
};

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// Whether a word of --columns names the element: its struct name, a field
// or group above it ("dc.m_value", "rc.rcChannel[0]", "dc2"), or its
// readable name with or without the unit, in any case.
bool names_element(const std::string& word, const std::string& struct_name,
                   const std::string& readable) {
    if (struct_name == word) return true;
    if (struct_name.size() > word.size() && struct_name.compare(0, word.size(), word) == 0 &&
        (struct_name[word.size()] == '.' || struct_name[word.size()] == '['))
        return true;
    const std::string w = lower(word);
    const std::string r = lower(readable);
    if (r == w) return true;
    const std::size_t unit = r.rfind(" (");
    return unit != std::string::npos && r.back() == ')' && r.compare(0, unit, w) == 0 &&
           unit == w.size();
}

// The history's element columns that the options ask for: every element, or
// those of --columns in the order of its words (each once). False with
// `error` for a word that names none.
bool pick_columns(const Query& q, std::vector<Column>& out, std::string& error) {
    struct Element {
        std::string struct_name, readable;
        rec::Place place;
    };
    std::vector<Element> all;
    all.reserve(rec::kElementCount);
    rec::for_each_element([&](const char* name, const rec::Place& p) {
        all.push_back(Element{name, readable_name(name), p});
    });
    const auto column = [&](const Element& e) {
        return Column{q.struct_names ? e.struct_name : e.readable, e.place};
    };
    if (q.columns.empty()) {
        for (const Element& e : all) out.push_back(column(e));
        return true;
    }
    std::vector<bool> taken(all.size(), false);
    for (const std::string& word : q.columns) {
        bool any = false;
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (!names_element(word, all[i].struct_name, all[i].readable)) continue;
            any = true;
            if (!taken[i]) out.push_back(column(all[i]));
            taken[i] = true;
        }
        if (!any) {
            error = "--columns: no column \"" + word +
                    "\" (a name of the header, with or without its unit, or a struct name "
                    "such as dc.out_v or dc.m_value; --columns all lists them all)";
            return false;
        }
    }
    return true;
}

void csv_element(Out& out, const unsigned char* r, const rec::Place& p) {
    if (!holds_value(r, p)) return;
    switch (p.field->type) {
        case rec::FieldType::f32:
            out.number(rec::f32_at(r, p));
            break;
        case rec::FieldType::time: {
            char b[rec::kTimeTextSize];
            out.put('"');  // a text, but never one to quote or mark
            out.put(b, clock_cell(r + p.offset, b));
            out.put('"');
            break;
        }
        default:
            out.number(rec::uint_at(r, p));
            break;
    }
}

// Clock steps are kept in tables that a file of an older devhost lacks.
bool has_clock_steps(sqlite::Db& db) {
    // True only with both tables, since one is read for the steps and the other for the alarms
    // open across them. SQLite would refuse to prepare a statement that names a missing table.
    return db.query_int(
               "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND "
               "name IN ('clock_steps', 'clock_step_alarms')") == 2;
}

// The clock steps whose new time lies in the span, in the order they were
// recorded: events after the alarms (jsonl), marker rows after the history
// (csv).
void export_clock_steps(sqlite::Db& db, const Query& q, Out& out, std::size_t csv_cells,
                        Unprintable& bad) {
    std::string sql = "SELECT " + dbvalues::time_column("from_t") + ", " +
                      dbvalues::time_column("to_t") + " FROM clock_steps WHERE 1";
    if (q.since) sql += " AND to_t >= ?2";
    if (q.until) sql += " AND to_t < ?3";
    sqlite::Statement s = db.prepare(sql + " ORDER BY id");
    if (q.since) s.bind(2, *q.since);
    if (q.until) s.bind(3, *q.until);
    while (s.step()) {
        if (q.csv) {
            put_times(out, s.column_double(1), bad);
            out.put(",,\"clock_step\"");
            out.put(std::string(csv_cells, ','));
            out.end_row();
            continue;
        }
        JsonLine l;
        l.field("event", "clock_step");
        json_time(l, "from_t", s.column_double(0), bad);
        json_time(l, "to_t", s.column_double(1), bad);
        json_iso(l, "from_time", s.column_double(0));
        json_iso(l, "to_time", s.column_double(1));
        out.put(l.str());
        out.put('\n');
    }
}

// The history query: a record of the wrong length is not even loaded.
sqlite::Statement history_rows(sqlite::Db& db, const Query& q) {
    sqlite::Statement s = db.prepare(
        "SELECT " + dbvalues::integer_column("data_id") + ", " + dbvalues::time_column("t") + ", " +
        dbvalues::integer_column("round") + ", " + text_column("source") + ", " +
        cut_count({"source"}) +
        ", CASE WHEN length(record) = " + std::to_string(store::kRecordBytes) +
        " THEN record END FROM history" + where(q, "t", false) + " ORDER BY data_id, t, id");
    bind(s, q);
    return s;
}

// The step of an SQL aggregate (of value NULL) that hands each history
// row's record to the FilledElements of the function's user data: the pass
// reads the records where SQLite holds them, never copied, in the table's
// own order.
void note_record(sqlite3_context* ctx, int, sqlite3_value** args) {
    if (sqlite3_value_type(args[0]) != SQLITE_BLOB ||
        sqlite3_value_bytes(args[0]) != int(store::kRecordBytes))
        return;  // a record of the wrong length is not exported either
    const auto* r = static_cast<const unsigned char*>(sqlite3_value_blob(args[0]));
    try {
        if (r != nullptr) static_cast<FilledElements*>(sqlite3_user_data(ctx))->note(r);
    } catch (const std::bad_alloc&) {
        sqlite3_result_error_nomem(ctx);
    }
}
void no_result(sqlite3_context*) {}

// The columns the exported rows fill, in record order, from one pass over
// the same snapshot that reads each record's counts (and a float only until
// some record shows it as a number).
std::vector<Column> filled_columns(sqlite::Db& db, const Query& q,
                                   const std::vector<Column>& cols) {
    std::vector<rec::Place> places;
    places.reserve(cols.size());
    for (const Column& c : cols) places.push_back(c.place);
    FilledElements filled(std::move(places));
    constexpr const char* kName = "devhost_note_record";
    if (sqlite3_create_function_v2(db.handle(), kName, 1, SQLITE_UTF8 | SQLITE_DIRECTONLY, &filled,
                                   nullptr, note_record, no_result, nullptr) != SQLITE_OK)
        throw sqlite::Error(sqlite3_extended_errcode(db.handle()), sqlite3_errmsg(db.handle()));
    struct Unregister {
        sqlite3* db;
        ~Unregister() {
            sqlite3_create_function_v2(db, kName, 1, SQLITE_UTF8, nullptr, nullptr, nullptr,
                                       nullptr, nullptr);
        }
    } unregister{db.handle()};
    sqlite::Statement s =
        db.prepare(std::string("SELECT ") + kName + "(record) FROM history" + where(q, "t", false));
    bind(s, q);
    while (s.step()) {
    }
    std::vector<Column> out;
    for (std::size_t i = 0; i < cols.size(); ++i)
        if (filled.filled(i)) out.push_back(cols[i]);
    return out;
}

void export_history(sqlite::Db& db, const Query& q, const std::vector<Column>& picked, Out& out,
                    Unprintable& bad) {
    std::vector<Column> cols;
    if (q.csv) {
        cols = q.all_columns || !q.columns.empty() ? picked : filled_columns(db, q, picked);
        out.put("time,unix_time,round,source");
        for (const Column& c : cols) {
            out.put(',');
            out.put(c.name);  // no name holds a comma or a quote
        }
        out.end_row();
    }
    sqlite::Statement s = history_rows(db, q);
    while (s.step()) {
        const std::vector<unsigned char> record = s.column_blob(5);
        bad.texts += std::size_t(s.column_int(4));
        if (record.size() != store::kRecordBytes) {  // the schema forbids it
            ++bad.records;
            continue;
        }
        const double t = s.column_double(1);
        const std::string source = s.column_text(3);
        if (q.csv) {
            put_times(out, t, bad);
            out.put(',');
            if (integer_cell(s, 2, bad)) out.number(s.column_int(2));
            out.put(',');
            put_csv_text(out, source);
            for (const Column& c : cols) {
                out.put(',');
                csv_element(out, record.data(), c.place);
            }
            out.end_row();
        } else {
            JsonLine l;
            l.field("event", "history");
            json_times(l, "time", "unix_time", t, bad);
            // The name of earlier exports, kept for the scripts that read it.
            l.key("t");
            if (sys::printable_time(t))
                l.value(sys::millisecond_time(t));
            else
                l.null();
            json_integer(l, "data_id", s, 0, bad);
            json_integer(l, "round", s, 2, bad);
            l.field("source", source);
            l.key("fields");
            record_fields(l, record.data());
            out.put(l.str());
            out.put('\n');
        }
    }
    if (q.csv && has_clock_steps(db)) export_clock_steps(db, q, out, cols.size(), bad);
}

// The alarm CSV's header, read as the history's: the times first, in ISO
// 8601, and their Unix seconds last.
constexpr const char* kAlarmHeader =
    "started,ended,duration (s),data id,alarm id,key,level,name,description at start,"
    "description at end,across a clock step,started (Unix s),ended (Unix s)";

// How long an alarm that ended was raised, in seconds to the millisecond as
// its times are kept; one whose end reads earlier than its start (the clock
// was set back meanwhile) lasted 0 s, as the report has it. Empty while the
// alarm is raised, or when a time is out of range.
void put_duration(Out& out, double started, double ended) {
    if (!sys::printable_time(started) || !sys::printable_time(ended)) return;
    const double ms = std::round(ended * 1000) - std::round(started * 1000);
    out.fixed(ms > 0 ? ms / 1000 : 0.0);
}

// One alarm occurrence of the alarm query as a CSV row, the header's columns
// in its order. NULL stands for no end (ended, description_end) or, in a
// number, for a value of another type.
void alarm_row(Out& out, const sqlite::Statement& s, Unprintable& bad) {
    const bool open = s.column_is_null(8);
    put_iso_time(out, s.column_double(7));
    out.put(',');
    if (!open) put_iso_time(out, s.column_double(8));
    out.put(',');
    if (!open) put_duration(out, s.column_double(7), s.column_double(8));
    enum Kind { kNumber, kText, kTime };
    const std::pair<int, Kind> cells[] = {{0, kNumber}, {1, kText}, {2, kText}, {3, kNumber},
                                          {4, kText},   {5, kText}, {6, kText}, {9, kNumber},
                                          {7, kTime},   {8, kTime}};
    for (const auto& [col, kind] : cells) {
        out.put(',');
        if (kind == kNumber) {
            if (integer_cell(s, col, bad)) out.number(s.column_int(col));
        } else if (!s.column_is_null(col)) {
            if (kind == kText)
                put_csv_text(out, s.column_text(col));
            else
                put_time(out, s.column_double(col), bad);
        }
    }
    out.end_row();
}

void export_alarms(sqlite::Db& db, const Query& q, Out& out, Unprintable& bad) {
    const bool steps = has_clock_steps(db);
    const std::string across =
        steps ? ", EXISTS(SELECT 1 FROM clock_step_alarms c WHERE c.alarm = alarms.id)" : ", 0";
    sqlite::Statement s = db.prepare(
        "SELECT " + dbvalues::integer_column("data_id") + ", " + text_column("alarm_id") + ", " +
        text_column("key") + ", " + dbvalues::integer_column("level") + ", " + text_column("name") +
        ", " + text_column("description_start") + ", " + text_column("description_end") + ", " +
        dbvalues::time_column("started") + ", " + dbvalues::optional_time_column("ended") + across +
        ", " + cut_count({"alarm_id", "key", "name", "description_start", "description_end"}) +
        " FROM alarms" + where(q, "started", true) + " ORDER BY started, id");
    bind(s, q);
    if (q.csv) {
        out.put(kAlarmHeader);
        out.end_row();
    }
    while (s.step()) {
        const bool open = s.column_is_null(8);
        bad.texts += std::size_t(s.column_int(10));
        if (q.csv) {
            alarm_row(out, s, bad);
            continue;
        }
        JsonLine l;
        l.field("event", "alarm");
        json_integer(l, "data_id", s, 0, bad);
        l.field("alarm_id", s.column_text(1));
        l.field("key", s.column_text(2));
        json_integer(l, "level", s, 3, bad);
        l.field("name", s.column_text(4));
        json_time(l, "started", s.column_double(7), bad);
        json_iso(l, "started_time", s.column_double(7));
        l.field("description_start", s.column_text(5));
        if (open) {
            l.key("ended");
            l.null();
        } else {
            json_time(l, "ended", s.column_double(8), bad);
        }
        if (open) {
            l.key("ended_time");
            l.null();
        } else {
            json_iso(l, "ended_time", s.column_double(8));
        }
        l.key("description_end");
        if (s.column_is_null(6))
            l.null();
        else
            l.value(s.column_text(6));
        l.field("across_clock_step", s.column_int(9) != 0);
        out.put(l.str());
        out.put('\n');
    }
    if (!q.csv && steps) export_clock_steps(db, q, out, 0, bad);
}

// One line on what the output shows in place of values it cannot.
void warn(const std::string& db, const Unprintable& bad) {
    std::string what;
    const auto add = [&](const std::string& text, std::size_t n) {
        if (n > 0) what += (what.empty() ? "" : "; ") + text + ": " + std::to_string(n);
    };
    add(std::string("times out of range (\"") + sys::kOutOfRange + "\" in CSV, null in JSON)",
        bad.times);
    add("numbers of the wrong type (empty in CSV, null in JSON)", bad.values);
    add("history rows skipped (a record not " + std::to_string(store::kRecordBytes) +
            " bytes long)",
        bad.records);
    add("texts cut to their first " + std::to_string(kTextChars) + " characters", bad.texts);
    if (!what.empty()) say("export: " + db + ": " + what);
}

// The output judged before the database is read: never one of the
// database's files, under any of its names (`>> FILE` or --output FILE
// would spoil it), and one that can be written at all. False, said.
bool judge_output(const Query& q, const sys::PathInfo& target) {
    const std::string name = "'" + sys::one_line(q.db) + "'";
    const std::string role = q.output == "-" ? "standard output" : "--output";
    std::vector<sys::NamedPath> db_files{{"--db", sys::judge_path(q.db), ""}};
    for (const std::string& f : store::companion_files(q.db))
        db_files.push_back({"--db", sys::judge_path(f), ""});
    std::string error;
    if (!store::companions_sound(q.db, error)) error = "database " + name + ": " + error;
    if (!error.empty() || !sys::distinct_outputs({{role, target, ""}}, db_files, error)) {
        say_as("export", error);
        return false;
    }
    // A directory or a block device is refused before the database is read.
    if (!sys::writable(target, error)) {
        say_as("export",
               "cannot write " + (q.output == "-" ? role : sys::one_line(q.output)) + ": " + error);
        return false;
    }
    return true;
}

// The rows into `f`, from one snapshot whatever a run writes meanwhile;
// false with `why` (an errno) when writing failed. SQLite's errors go on.
bool write_rows(sqlite::Db& db, const Query& q, const std::vector<Column>& picked, std::FILE* f,
                Unprintable& bad, int& why) {
    db.exec("BEGIN");
    Out out(f, q.excel);
    if (q.excel) out.put("\xEF\xBB\xBF");  // UTF-8, for spreadsheets
    if (q.history) export_history(db, q, picked, out, bad);
    if (q.alarms) export_alarms(db, q, out, bad);
    db.exec("COMMIT");
    out.flush();
    if (out.failed()) {
        why = errno;
        return false;
    }
    return true;
}

// The database's rows into the output, which is opened only once the
// database is known to be one (a mistyped --db leaves an existing file as
// it was) and staged: a regular file is written beside and takes the name
// only once the export is whole, so a failure midway leaves it as it was.
sys::ExitStatus export_into(sqlite::Db& db, const Query& q, const std::vector<Column>& picked,
                            const sys::PathInfo& target) {
    const std::string shown = q.output == "-" ? "standard output" : sys::one_line(q.output);
    sys::OutFile file;
    std::FILE* f = nullptr;
    std::string error;
    if (file.open(target, sys::OutFile::Use::Staged, error))
        f = file.take_stream(sys::kStreamWaitMs, error);
    if (f == nullptr) {
        say_as("export", "cannot write " + shown + ": " + error);
        return sys::ExitStatus::Failed;
    }
    Unprintable bad;
    int why = 0;
    bool written = false;
    try {
        written = write_rows(db, q, picked, f, bad, why);
    } catch (...) {
        std::fclose(f);  // after the rows written whole
        file.commit(false, error);
        throw;
    }
    if (std::fclose(f) != 0 && written) {
        written = false;
        why = errno;
    }
    warn(q.db, bad);
    if (!written) {
        file.commit(false, error);
        say_as("export", std::string("cannot write the output: ") + std::strerror(why ? why : EIO));
        return sys::ExitStatus::Failed;
    }
    if (!file.commit(true, error)) {
        say_as("export", "cannot put the output in place: " + error);
        return sys::ExitStatus::Failed;
    }
    return sys::ExitStatus::Done;
}

sys::ExitStatus run_export(const Query& q) {
    const std::string name = "'" + sys::one_line(q.db) + "'";
    std::vector<Column> picked;
    std::string error;
    if (q.csv && q.history && !pick_columns(q, picked, error)) {
        say_as("export", error);
        return sys::ExitStatus::BadInput;
    }
    const sys::PathInfo target = sys::judge_path(q.output);
    if (!judge_output(q, target)) return sys::ExitStatus::BadInput;
    try {
        sqlite::Db db = store::open_for_reading(q.db, 2000);
        return export_into(db, q, picked, target);
    } catch (const store::StoreError& e) {
        say_as("export", "database " + name + ": " + sys::one_line(e.what()));
    } catch (const sqlite::Error& e) {
        if (e.not_a_database())
            say_as("export", name + " is not an SQLite database");
        else if (e.cannot_open())
            say_as("export", "cannot open the database " + name + " (" + e.what() + ")");
        else
            say_as("export", "database " + name + ": " + e.what());
    }
    return sys::ExitStatus::BadInput;
}

}  // namespace

#endif

sys::ExitStatus export_command(int argc, char** argv) {
    auto usage = [](const std::string& message) {
        say_as("export", message);
        return sys::ExitStatus::BadInput;
    };
    ExportOptions q;
    std::string error;
    if (!parse_export_options(argc, argv, q, error)) return usage(error);
    if (q.help) {
        std::fputs(sys::help_text(kHelp).c_str(), stdout);
        return sys::ExitStatus::Done;
    }
#if MIRVAK_HAVE_DATABASE
    return run_export(q);
#else
    return usage("this devhost was built without database support; export is not available");
#endif
}

}  // namespace devhost
