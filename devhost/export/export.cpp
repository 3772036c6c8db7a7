// SPDX-License-Identifier: Apache-2.0
#include "devhost/export/export.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>
#include <vector>

#include "devhost/export/options.h"
#include "devhost/output/json.h"
#include "devhost/output/record_json.h"
#include "devhost/say.h"
#include "devhost/store/store.h"
#include "record/fields.h"
#include "sys/help.h"
#include "sys/out_path.h"
#include "sys/text.h"
#include "sys/time_text.h"

#if MIRVAK_HAVE_DATABASE
#include "devhost/store/db_values.h"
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
       {"--data-id N", "one unit only (default: every unit)"},
       {"--since T", "history from T on, alarms still open at T or later"},
       {"--until T", "history before T, alarms started before T"},
       {"--format jsonl|csv",
        "jsonl (default): one object a line, \"event\" \"history\" (t, data_id, round, "
        "source, fields: as the publish event's) or \"alarm\" (data_id, alarm_id, key, level, "
        "name, started, description_start, ended, description_end; ended null while open; "
        "across_clock_step: open when the clock stepped), after the alarms \"clock_step\" "
        "(from_t, to_t: the rounds' times before and after a clock set back or far ahead). "
        "csv: a header row, then one row a record: t, round, source and one column per "
        "record element (data_id, ac.common[0], ..., dc.out_v, ..., time; empty when the "
        "record does not store it or it is no number); texts quoted, a leading ' before a "
        "text that would start a spreadsheet formula; a clock step is a row of its own at "
        "to_t with source clock_step"},
       {"--only history|alarms",
        "one of the two (csv default: history; with --only alarms, one row an alarm "
        "occurrence, the last column across_clock_step 1 or 0)"},
       {"-h, --help", "this text"}},
      "T: Unix seconds (1714550400, 1714550400.5) or local time YYYY-MM-DD, YYYY-MM-DDTHH:MM "
      "or YYYY-MM-DDTHH:MM:SS. Times printed are Unix seconds; a stored time outside the "
      "years 0001-9999 is null (jsonl) or \"out of range\" (csv), and standard error says how "
      "many."}},
    {{"0", "success"}, {"2", "bad usage, or the database cannot be read"}},
    "devhost(1), devhost-report(1)",
};

}  // namespace

#if MIRVAK_HAVE_DATABASE

namespace {

using Query = ExportOptions;

// Output through one large buffer: a week of history is a few hundred
// megabytes of text.
class Out {
public:
    explicit Out(std::FILE* f) : f_(f) { buf_.reserve(kSize + 4096); }
    ~Out() { flush(); }
    void put(const char* s, std::size_t n) {
        buf_.append(s, n);
        if (buf_.size() >= kSize) flush();
    }
    void put(const std::string& s) { put(s.data(), s.size()); }
    void put(char c) {
        buf_.push_back(c);
        if (buf_.size() >= kSize) flush();
    }
    // An integer or a float in its shortest form (at most 24 characters).
    template <typename T>
    void number(T v) {
        char b[32];
        const std::to_chars_result r = std::to_chars(b, b + sizeof b, v);
        if (r.ec == std::errc()) put(b, std::size_t(r.ptr - b));
    }
    void flush() {
        if (!buf_.empty() && !failed_ &&
            std::fwrite(buf_.data(), 1, buf_.size(), f_) != buf_.size())
            failed_ = true;
        buf_.clear();
    }
    bool failed() { return failed_ || std::fflush(f_) != 0; }

private:
    static constexpr std::size_t kSize = 1 << 20;
    std::FILE* f_;
    std::string buf_;
    bool failed_ = false;
};

// What the output showed in place of a stored value, for the warning at
// the end: times no formatter can show, values of the wrong type, history
// rows whose record is not one.
struct Unprintable {
    std::size_t times = 0;
    std::size_t values = 0;
    std::size_t records = 0;
};

// A text cell as RFC 4180 has it: always quoted, quotes doubled. A text
// that a spreadsheet would run as a formula (its first character = + - @,
// a tab or a carriage return) gets a leading ', unless it is a plain
// decimal number such as "-47.5", which no spreadsheet runs.
bool plain_number(const std::string& s) {
    std::size_t i = s[0] == '-' || s[0] == '+' ? 1 : 0;
    const auto digits = [&] {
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
    const std::size_t n = sys::unix_time_text(t, b);
    if (n > 0) {
        out.put(b, n);
        return;
    }
    ++bad.times;
    put_csv_text(out, sys::kOutOfRange);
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

// An integer column (read through dbvalues::integer_column): NULL there
// stands for a value of another type, counted, and shown as null / empty.
bool integer_cell(const sqlite::Statement& s, int col, Unprintable& bad) {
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

std::string where(const Query& q, const char* time_column, bool alarms) {
    std::string w = " WHERE 1";
    if (q.data_id) w += " AND data_id = ?1";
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
    if (q.data_id) s.bind(1, *q.data_id);
    if (q.since) s.bind(2, *q.since);
    if (q.until) s.bind(3, *q.until);
}

// The flattened elements of the record, once: CSV columns.
struct Column {
    std::string name;
    rec::Place place;
};

std::vector<Column> columns() {
    std::vector<Column> cols;
    cols.reserve(rec::kElementCount);
    rec::for_each_element([&](const char* name, const rec::Place& p) {
        cols.push_back(Column{name, p});
    });
    return cols;
}

void csv_element(Out& out, const unsigned char* r, const rec::Place& p) {
    if (rec::stored(r, p) == 0) return;
    switch (p.field->type) {
        case rec::FieldType::f32: {
            const float v = rec::f32_at(r, p);
            if (std::isfinite(v)) out.number(v);
            break;
        }
        case rec::FieldType::time: {
            char b[rec::kTimeTextSize];
            rec::time_text(r, p, b);
            put_csv_text(out, b);
            break;
        }
        default:
            out.number(rec::uint_at(r, p));
            break;
    }
}

// Clock steps are kept in tables that a file of an older devhost lacks.
bool has_clock_steps(sqlite::Db& db) {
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
            put_time(out, s.column_double(1), bad);
            out.put(",,\"clock_step\"");
            out.put(std::string(csv_cells, ','));
            out.put('\n');
            continue;
        }
        JsonLine l;
        l.field("event", "clock_step");
        json_time(l, "from_t", s.column_double(0), bad);
        json_time(l, "to_t", s.column_double(1), bad);
        out.put(l.str());
        out.put('\n');
    }
}

void export_history(sqlite::Db& db, const Query& q, Out& out, Unprintable& bad) {
    // A record of the wrong length is not even loaded.
    sqlite::Statement s = db.prepare(
        "SELECT " + dbvalues::integer_column("data_id") + ", " + dbvalues::time_column("t") + ", " +
        dbvalues::integer_column("round") +
        ", source, CASE WHEN length(record) = " + std::to_string(store::kRecordBytes) +
        " THEN record END FROM history" + where(q, "t", false) + " ORDER BY data_id, t, id");
    bind(s, q);
    std::vector<Column> cols;
    if (q.csv) {
        cols = columns();
        // The record's own first element is the unit's data id.
        out.put("t,round,source");
        for (const Column& c : cols) {
            out.put(',');
            out.put(c.name);
        }
        out.put('\n');
    }
    while (s.step()) {
        const std::vector<unsigned char> record = s.column_blob(4);
        if (record.size() != store::kRecordBytes) {  // the schema forbids it
            ++bad.records;
            continue;
        }
        const double t = s.column_double(1);
        const std::string source = s.column_text(3);
        if (q.csv) {
            put_time(out, t, bad);
            out.put(',');
            if (integer_cell(s, 2, bad)) out.number(s.column_int(2));
            out.put(',');
            put_csv_text(out, source);
            for (const Column& c : cols) {
                out.put(',');
                csv_element(out, record.data(), c.place);
            }
            out.put('\n');
        } else {
            JsonLine l;
            l.field("event", "history");
            json_time(l, "t", t, bad);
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

void export_alarms(sqlite::Db& db, const Query& q, Out& out, Unprintable& bad) {
    const bool steps = has_clock_steps(db);
    const std::string across =
        steps ? ", EXISTS(SELECT 1 FROM clock_step_alarms c WHERE c.alarm = alarms.id)" : ", 0";
    sqlite::Statement s = db.prepare(
        "SELECT " + dbvalues::integer_column("data_id") + ", alarm_id, key, " +
        dbvalues::integer_column("level") + ", name, description_start, description_end, " +
        dbvalues::time_column("started") + ", " + dbvalues::optional_time_column("ended") + across +
        " FROM alarms" + where(q, "started", true) + " ORDER BY started, id");
    bind(s, q);
    if (q.csv)
        out.put(
            "data_id,alarm_id,key,level,name,started,ended,description_start,"
            "description_end,across_clock_step\n");
    while (s.step()) {
        const bool open = s.column_is_null(8);
        if (q.csv) {
            // The columns of the header, in its order: a number, a text, a
            // time; NULL stands for no end (ended, description_end) or, in a
            // number, for a value of another type.
            enum Kind { kNumber, kText, kTime };
            const std::pair<int, Kind> cells[] = {
                {0, kNumber}, {1, kText}, {2, kText}, {3, kNumber}, {4, kText},
                {7, kTime},   {8, kTime}, {5, kText}, {6, kText},   {9, kNumber}};
            for (const auto& [col, kind] : cells) {
                if (col != 0) out.put(',');
                if (kind == kNumber) {
                    if (integer_cell(s, col, bad)) out.number(s.column_int(col));
                } else if (!s.column_is_null(col)) {
                    if (kind == kText)
                        put_csv_text(out, s.column_text(col));
                    else
                        put_time(out, s.column_double(col), bad);
                }
            }
            out.put('\n');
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
        l.field("description_start", s.column_text(5));
        if (open) {
            l.key("ended");
            l.null();
        } else {
            json_time(l, "ended", s.column_double(8), bad);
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
    if (!what.empty()) say("export: " + db + ": " + what);
}

sys::ExitStatus run_export(const Query& q) {
    const std::string name = "'" + sys::one_line(q.db) + "'";
    // Standard output appended to the database (`>> FILE`) would spoil it.
    std::vector<sys::NamedPath> db_files{{"--db", sys::judge_path(q.db), ""}};
    for (const std::string& f : store::companion_files(q.db))
        db_files.push_back({"--db", sys::judge_path(f), ""});
    std::string error;
    if (!store::companions_sound(q.db, error)) error = "database " + name + ": " + error;
    if (!error.empty() ||
        !sys::distinct_outputs({{"standard output", sys::judge_path("-"), ""}}, db_files, error)) {
        say_as("export", error);
        return sys::ExitStatus::BadInput;
    }
    try {
        sqlite::Db db = sqlite::Db::open(q.db, sqlite::Db::Mode::ReadOnly);
        db.busy_timeout(2000);
        const int64_t version = db.query_int("PRAGMA user_version");
        if (version != store::kSchemaVersion) {
            say_as("export", name + " is not a devhost database (schema version " +
                                 std::to_string(version) + ", expected " +
                                 std::to_string(store::kSchemaVersion) + ")");
            return sys::ExitStatus::BadInput;
        }
        // One snapshot for both parts, whatever a run writes meanwhile.
        db.exec("BEGIN");
        Out out(stdout);
        Unprintable bad;
        if (q.history) export_history(db, q, out, bad);
        if (q.alarms) export_alarms(db, q, out, bad);
        db.exec("COMMIT");
        out.flush();
        warn(q.db, bad);
        if (out.failed()) {
            say_as("export", std::string("cannot write the output: ") + std::strerror(errno));
            return sys::ExitStatus::Failed;
        }
    } catch (const sqlite::Error& e) {
        if (e.not_a_database())
            say_as("export", name + " is not an SQLite database");
        else if (e.cannot_open())
            say_as("export", "cannot open the database " + name + " (" + e.what() + ")");
        else
            say_as("export", "database " + name + ": " + e.what());
        return sys::ExitStatus::BadInput;
    }
    return sys::ExitStatus::Done;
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
