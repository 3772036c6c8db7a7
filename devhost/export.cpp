/*
 * Prints the history and alarms of a devhost SQLite database to standard output as JSON lines or
 * CSV. export_command parses the options and answers --help; run_export then checks the paths and
 * the schema version and lets export_history and export_alarms write inside one read transaction.
 * Both build their SQL with where and fill it with bind, which must agree on the parameter
 * numbers, and both write through one Out, which must be flushed before it is asked for failure.
 * Clock steps follow the history in CSV and the alarms in JSON lines, if the file has tables for
 * them.
 */
#include "devhost/export.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "devhost/cli_json.h"
#include "devhost/cli_options.h"
#include "devhost/cli_record.h"
#include "devhost/store.h"
#include "record/fields.h"
#include "sys/out_path.h"
#include "sys/text.h"

#if MIRVAK_HAVE_DATABASE
#include "devhost/sqlite_db.h"
#endif

namespace cli {

namespace {

const char* const kUsage = R"(usage: devhost export --db FILE [--data-id N] [--since T] [--until T]
                      [--format jsonl|csv] [--only history|alarms]

Prints what a run with --db recorded in FILE: the history records, decoded
under their field names, and the alarm occurrences with their start and end.
FILE is opened read-only; a run may be writing to it meanwhile.

  --db FILE           the database
  --data-id N         one unit only (default: every unit)
  --since T           history from T on, alarms still open at T or later
  --until T           history before T, alarms started before T
  --format jsonl|csv  jsonl (default): one object a line, "event" "history"
                      (t, data_id, round, source, fields: as the publish
                      event's) or "alarm" (data_id, alarm_id, key, level, name,
                      started, description_start, ended, description_end;
                      ended null while open; across_clock_step: open when the
                      clock stepped), after the alarms "clock_step" (from_t,
                      to_t: the rounds' times before and after a clock set
                      back or far ahead). csv: a header row, then one row a
                      record: t, round, source and one column per record
                      element (data_id, ac.common[0], ..., dc.out_v, ..., time;
                      empty when the record does not store it or it is no
                      number); a clock step is a row of its own at to_t with
                      source clock_step
  --only history|alarms  one of the two (csv default: history; with
                      --only alarms, one row an alarm occurrence, the last
                      column across_clock_step 1 or 0)

T: Unix seconds (1714550400, 1714550400.5) or local time YYYY-MM-DD,
YYYY-MM-DDTHH:MM or YYYY-MM-DDTHH:MM:SS. Times printed are Unix seconds.

Exit status: 0 success; 2 bad usage, or the database cannot be read.
)";

}  // namespace

#if MIRVAK_HAVE_DATABASE

namespace {

using Query = ExportOptions;

// Output through one large buffer: a week of history is a few hundred
// megabytes of text.
class Out {
public:
    // put appends first and tests the size afterwards, so the buffer can pass kSize by the length
    // of one piece; the 4096 spare bytes absorb that without a reallocation. A longer piece still
    // works, the string just grows.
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
    template <typename T>
    void number(T v) {
        char b[32];
        put(b, std::size_t(std::to_chars(b, b + sizeof b, v).ptr - b));
    }
    void flush() {
        // A short count from fwrite is a failure, and it sticks: later text is dropped, not
        // written after a gap. The buffer is cleared in either case, so memory stays bounded while
        // the loops run on to their last row.
        if (!buf_.empty() && !failed_ &&
            std::fwrite(buf_.data(), 1, buf_.size(), f_) != buf_.size())
            failed_ = true;
        buf_.clear();
    }
    // fwrite may only have filled stdio's own buffer, so a full disk can show up first at fflush.
    // Text still in buf_ is not covered, which is why run_export calls flush before this.
    bool failed() { return failed_ || std::fflush(f_) != 0; }

private:
    static constexpr std::size_t kSize = 1 << 20;
    std::FILE* f_;
    std::string buf_;
    bool failed_ = false;
};

// A time as Unix seconds to the millisecond, the way the store keeps it.
void put_time(Out& out, double t) {
    char b[40];
    const int n = std::snprintf(b, sizeof b, "%.3f", t);
    out.put(b, std::size_t(n));
}

void put_csv_text(Out& out, const std::string& s) {
    // Quotes inside the cell are doubled, so neither they nor a comma or line break in the text
    // can end it: a "b" comes out as "a ""b""".
    out.put('"');
    for (char c : s) {
        if (c == '"') out.put('"');
        out.put(c);
    }
    out.put('"');
}

std::string where(const Query& q, const char* time_column, bool alarms) {
    // The constant 1 is true for every row and lets each condition start with AND, whichever of
    // them are present. The parameters carry fixed numbers, so ?3 means until even when ?1 and ?2
    // are absent.
    std::string w = " WHERE 1";
    if (q.data_id) w += " AND data_id = ?1";
    if (!alarms) {
        if (q.since) w += std::string(" AND ") + time_column + " >= ?2";
        if (q.until) w += std::string(" AND ") + time_column + " < ?3";
    } else {
        // Occurrences that overlap [since, until).
        if (q.since) w += " AND (ended IS NULL OR ended >= ?2)";
        // An alarm from 50 to 100 is kept for since 100, because its end is tested with >=; one
        // that starts at 200 is left out for until 200. An alarm still open passes the first test
        // whatever since is.
        if (q.until) w += " AND started < ?3";
    }
    return w;
}

void bind(sqlite::Statement& s, const Query& q) {
    // Must test the same options as where: SQLite refuses a value for a number above the highest
    // one in the statement, and a parameter left unbound counts as NULL, which makes its
    // comparison match nothing.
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
    // The caller has already written the comma, so returning without output leaves an empty cell
    // and keeps the later cells in their columns.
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
            out.put(b, std::strlen(b));
            break;
        }
        default:
            out.number(rec::uint_at(r, p));
            break;
    }
}

// Clock steps are kept in tables that a file of an older devhost lacks.
bool has_clock_steps(sqlite::Db& db) {
    // Both tables must be there for a true answer. export_alarms names clock_step_alarms and
    // export_clock_steps reads clock_steps, and preparing a statement on a missing table is an
    // error in SQLite.
    return db.query_int(
               "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND "
               "name IN ('clock_steps', 'clock_step_alarms')") == 2;
}

// The clock steps whose new time lies in the span, in the order they were
// recorded: events after the alarms (jsonl), marker rows after the history
// (csv).
void export_clock_steps(sqlite::Db& db, const Query& q, Out& out, std::size_t csv_cells) {
    std::string sql = "SELECT from_t, to_t FROM clock_steps WHERE 1";
    // The numbers ?2 and ?3 match those of where, but there is no data_id condition: a step is
    // printed whatever unit --data-id picks. bind cannot be used, because with --data-id alone
    // this SQL has no parameter to take the value.
    if (q.since) sql += " AND to_t >= ?2";
    if (q.until) sql += " AND to_t < ?3";
    sqlite::Statement s = db.prepare(sql + " ORDER BY id");
    if (q.since) s.bind(2, *q.since);
    if (q.until) s.bind(3, *q.until);
    while (s.step()) {
        if (q.csv) {
            put_time(out, s.column_double(1));
            out.put(",,clock_step");
            // The row holds to_t, an empty round and the source, then one comma per record column,
            // which gives it as many cells as the header. With 3 record columns it would read
            // 1714550400.000,,clock_step,,, and end there.
            out.put(std::string(csv_cells, ','));
            out.put('\n');
            continue;
        }
        JsonLine l;
        l.field("event", "clock_step");
        l.key("from_t");
        // Rounds to whole milliseconds: 1714550400.1234 becomes 1714550400123.4, then
        // 1714550400123, then 1714550400.123.
        l.value(double(std::llround(s.column_double(0) * 1000)) / 1000);
        l.key("to_t");
        l.value(double(std::llround(s.column_double(1) * 1000)) / 1000);
        out.put(l.str());
        out.put('\n');
    }
}

void export_history(sqlite::Db& db, const Query& q, Out& out) {
    sqlite::Statement s = db.prepare("SELECT data_id, t, round, source, record FROM history" +
                                     where(q, "t", false) + " ORDER BY data_id, t, id");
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
        const int64_t data_id = s.column_int(0);
        const double t = s.column_double(1);
        const int64_t round = s.column_int(2);
        const std::string source = s.column_text(3);
        const std::vector<unsigned char> record = s.column_blob(4);
        // The readers below get only a pointer and no length, so a blob of another size must not
        // reach them.
        if (record.size() != store::kRecordBytes) continue;  // the schema forbids it
        if (q.csv) {
            put_time(out, t);
            out.put(',');
            out.number(round);
            out.put(',');
            out.put(source);
            for (const Column& c : cols) {
                out.put(',');
                csv_element(out, record.data(), c.place);
            }
            out.put('\n');
        } else {
            JsonLine l;
            l.field("event", "history");
            l.key("t");
            l.value(double(std::llround(t * 1000)) / 1000);
            l.field("data_id", data_id);
            l.field("round", round);
            l.field("source", source);
            l.key("fields");
            record_fields(l, record.data());
            out.put(l.str());
            out.put('\n');
        }
    }
    if (q.csv && has_clock_steps(db)) export_clock_steps(db, q, out, cols.size());
}

void export_alarms(sqlite::Db& db, const Query& q, Out& out) {
    const bool steps = has_clock_steps(db);
    // Column 9 of the result in both cases. EXISTS gives 1 when the alarm is listed in
    // clock_step_alarms; the literal 0 keeps the column in place for a file without that table.
    const std::string across =
        steps ? ", EXISTS(SELECT 1 FROM clock_step_alarms c WHERE c.alarm = alarms.id)" : ", 0";
    sqlite::Statement s = db.prepare(
        "SELECT data_id, alarm_id, key, level, name, description_start, description_end, "
        "started, ended" +
        across + " FROM alarms" + where(q, "started", true) + " ORDER BY started, id");
    bind(s, q);
    if (q.csv)
        out.put(
            "data_id,alarm_id,key,level,name,started,ended,description_start,"
            "description_end,across_clock_step\n");
    while (s.step()) {
        const bool open = s.column_is_null(8);
        if (q.csv) {
            // The columns of the header, in its order: a number, a text, a time.
            enum Kind { kNumber, kText, kTime };
            const std::pair<int, Kind> cells[] = {
                {0, kNumber}, {1, kText}, {2, kText}, {3, kNumber}, {4, kText},
                {7, kTime},   {8, kTime}, {5, kText}, {6, kText},   {9, kNumber}};
            for (const auto& [col, kind] : cells) {
                // data_id, column 0, is the first cell, so it alone has no comma before it. The
                // comma comes before the NULL test, so an alarm still open keeps an empty ended
                // cell.
                if (col != 0) out.put(',');
                if (s.column_is_null(col)) continue;
                if (kind == kNumber)
                    out.number(s.column_int(col));
                else if (kind == kText)
                    put_csv_text(out, s.column_text(col));
                else
                    put_time(out, s.column_double(col));
            }
            out.put('\n');
            continue;
        }
        JsonLine l;
        l.field("event", "alarm");
        l.field("data_id", s.column_int(0));
        l.field("alarm_id", s.column_text(1));
        l.field("key", s.column_text(2));
        l.field("level", s.column_int(3));
        l.field("name", s.column_text(4));
        l.key("started");
        l.value(double(std::llround(s.column_double(7) * 1000)) / 1000);
        l.field("description_start", s.column_text(5));
        l.key("ended");
        // Tested on its own because SQLite reads a NULL as 0.0, which would show as an end at the
        // start of 1970.
        if (open)
            l.null();
        else
            l.value(double(std::llround(s.column_double(8) * 1000)) / 1000);
        l.key("description_end");
        if (s.column_is_null(6))
            l.null();
        else
            l.value(s.column_text(6));
        l.field("across_clock_step", s.column_int(9) != 0);
        out.put(l.str());
        out.put('\n');
    }
    if (!q.csv && steps) export_clock_steps(db, q, out, 0);
}

int run_export(const Query& q) {
    const std::string name = "'" + sys::one_line(q.db) + "'";
    // Standard output appended to the database (`>> FILE`) would spoil it.
    std::vector<sys::NamedPath> db_files{{"--db", sys::judge_path(q.db), ""}};
    for (const std::string& f : store::companion_files(q.db))
        db_files.push_back({"--db", sys::judge_path(f), ""});
    std::string error;
    // An error set here skips the next test through the short-circuit, so distinct_outputs cannot
    // overwrite the message.
    if (!store::companions_sound(q.db, error)) error = "database " + name + ": " + error;
    if (!error.empty() ||
        !sys::distinct_outputs({{"standard output", sys::judge_path("-"), ""}}, db_files, error)) {
        std::fprintf(stderr, "devhost export: %s\n", sys::one_line(error).c_str());
        return 2;
    }
    try {
        sqlite::Db db = sqlite::Db::open(q.db, sqlite::Db::Mode::ReadOnly);
        db.busy_timeout(2000);
        const int64_t version = db.query_int("PRAGMA user_version");
        if (version != store::kSchemaVersion) {
            std::fprintf(stderr,
                         "devhost export: %s is not a devhost database (schema version %lld, "
                         "expected %d)\n",
                         name.c_str(), (long long)version, store::kSchemaVersion);
            return 2;
        }
        // One snapshot for both parts, whatever a run writes meanwhile.
        db.exec("BEGIN");
        // A plain BEGIN takes no snapshot yet in SQLite; the first read does, and it holds until
        // COMMIT. The buffer lives inside the try block, so an exception destroys it and hands on
        // the rows gathered so far before the error is printed.
        Out out(stdout);
        if (q.history) export_history(db, q, out);
        if (q.alarms) export_alarms(db, q, out);
        db.exec("COMMIT");
        out.flush();
        if (out.failed()) {
            std::fprintf(stderr, "devhost export: cannot write the output: %s\n",
                         std::strerror(errno));
            return 1;
        }
    } catch (const sqlite::Error& e) {
        const int p = e.primary();
        if (p == 26 /* SQLITE_NOTADB */)
            std::fprintf(stderr, "devhost export: %s is not an SQLite database\n", name.c_str());
        else if (p == 14 /* SQLITE_CANTOPEN */)
            std::fprintf(stderr, "devhost export: cannot open the database %s (%s)\n", name.c_str(),
                         e.what());
        else
            std::fprintf(stderr, "devhost export: database %s: %s\n", name.c_str(), e.what());
        return 2;
    }
    return 0;
}

}  // namespace

#endif

int export_command(int argc, char** argv) {
    auto usage = [](const std::string& message) {
        std::fprintf(stderr, "devhost export: %s\n", message.c_str());
        return 2;
    };
    ExportOptions q;
    std::string error;
    if (!parse_export_options(argc, argv, q, error)) return usage(error);
    if (q.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
#if MIRVAK_HAVE_DATABASE
    return run_export(q);
#else
    return usage("this devhost was built without database support; export is not available");
#endif
}

}  // namespace cli
