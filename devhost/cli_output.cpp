/*
 * Turns what the host is told about a unit into output, either one JSON object a line or text for
 * a table. UnitController receives the calls, updates its counters and the set of active alarms,
 * and then writes through the Sink shared by the units. In table mode a round is printed from
 * OnHistory, using state that OnPublish and OnAlarm left behind, so those have to come first. The
 * counters move whether or not tracing is on, because the run loop reads them to follow commands
 * and replies.
 */
#include "devhost/cli_output.h"

#include <cstdio>

#include "devhost/cli_record.h"
#include "host/HLXVDevice.h"

namespace cli {

namespace {

std::string hex2(unsigned char b) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", b);
    return buf;
}

// The wire frame without its CR, for people.
std::string printable_wire(const std::string& wire) {
    std::string s = wire;
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
    return s;
}

}  // namespace

Sink::Sink(std::FILE* out, Format format, bool trace)
    : out_(out), format_(format), trace_(trace), start_(std::chrono::steady_clock::now()) {}

double Sink::elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

// The returned line still has its object open, so the caller adds its own fields and emit() closes
// it. The time is rounded to milliseconds: 1.23456 s becomes 1235 and then 1.235.
JsonLine Sink::event(const char* name, int unit, unsigned data_id) const {
    JsonLine line;
    line.field("event", name);
    // Milliseconds resolution is enough and keeps the lines short.
    line.field("t", double(int64_t(elapsed() * 1000.0 + 0.5)) / 1000.0);
    line.field("unit", unit);
    line.field("data_id", data_id);
    return line;
}

// Flushing after each line lets a reader on a pipe see an event when it happens, and makes a write
// error show in the stream's error flag.
void Sink::emit(JsonLine& line) {
    const std::string s = line.str();
    std::fwrite(s.data(), 1, s.size(), out_);
    std::fputc('\n', out_);
    std::fflush(out_);
}

void Sink::text(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), out_);
    // record_table() text can end in a newline already, so one is added only when missing.
    if (line.empty() || line.back() != '\n') std::fputc('\n', out_);
    std::fflush(out_);
}

void Sink::progress(const std::string& line) {
    if (jsonl()) return;
    std::fprintf(stderr, "devhost: %s\n", line.c_str());
}

// Called when a round begins. OnReply then counts exchanges from zero and OnHistory measures the
// time from here.
void UnitController::round_started() {
    round_exchanges_ = 0;
    round_start_ = std::chrono::steady_clock::now();
}

void UnitController::OnPublish(HLXVDevice&, int publication_id, const unsigned char* data,
                               unsigned int length, bool) {
    // Kept for OnHistory, which must know whether the record it prints was polled or loaded.
    publish_from_cache_ = loading_cache_;
    // A cached record is no round, so it does not count towards the round limit or release the
    // first control request.
    if (!loading_cache_) ++polled_rounds_;
    // Copied because the buffer belongs to the caller. The run saves this copy as the cache image
    // at its end.
    last_record_.assign(data, data + length);
    if (!sink_.jsonl()) return;  // the table shows the round once its alarms are known
    JsonLine e = sink_.event("publish", unit_, data_id_);
    e.field("publication_id", publication_id);
    e.field("source", loading_cache_ ? "cache" : "poll");
    e.field("round", polled_rounds_);
    if (!loading_cache_) e.field("exchanges", round_exchanges_);
    e.field("length", length);
    e.field("record", hex(data, length));
    // record_fields() reads at fixed places without knowing the length, so a record of another
    // size is reported only as hex.
    if (length == kRecordSize) {
        e.key("fields");
        record_fields(e, data);
    }
    sink_.emit(e);
}

// In jsonl mode this is a short event, since the record went out with "publish". In table mode it
// prints the whole round: a heading such as "unit 1 (data id 7) round 3", the decoded values if
// the size fits, and the active alarms.
void UnitController::OnHistory(HLXVDevice&, const unsigned char* data, unsigned int length) {
    if (sink_.jsonl()) {
        JsonLine e = sink_.event("history", unit_, data_id_);
        e.field("round", polled_rounds_);
        e.field("length", length);
        sink_.emit(e);
        return;
    }
    // Table: the round as a whole, now that its alarms have been evaluated.
    std::string head = "unit " + std::to_string(unit_ + 1) + " (data id " +
                       std::to_string(data_id_) + ") ";
    head += publish_from_cache_ ? "record from cache" : "round " + std::to_string(polled_rounds_);
    if (length == kRecordSize) head += "  " + record_time(data);
    std::string body = length == kRecordSize ? record_table(data) : "";
    std::string alarms = "  alarms active:";
    if (active_.empty()) alarms += " none";
    for (const auto& a : active_) alarms += "\n    " + a.first + " " + a.second;
    sink_.text(head + "\n" + body + alarms);
    // The duration and exchange count belong to a polled round. A cached record has neither.
    if (!publish_from_cache_) {
        const double ms = std::chrono::duration<double, std::milli>(
                              std::chrono::steady_clock::now() - round_start_)
                              .count();
        char buf[128];
        std::snprintf(buf, sizeof buf, "unit %d: round %ld, %d exchanges in %.0f ms", unit_ + 1,
                      polled_rounds_, round_exchanges_, ms);
        sink_.progress(buf);
    }
}

void UnitController::OnAlarm(HLXVDevice&, const AlarmReport& r) {
    // The start is handled before the end, so a report carrying both counts once in each total and
    // leaves the key inactive.
    if (r.started) {
        ++alarms_started_;
        active_[r.key] = r.name;
    }
    if (r.ended) {
        ++alarms_ended_;
        active_.erase(r.key);
    }
    if (sink_.jsonl()) {
        JsonLine e = sink_.event("alarm", unit_, data_id_);
        e.field("level", r.level);
        e.field("key", r.key);
        e.field("id", r.id);
        e.field("description", r.description);
        e.field("name", r.name);
        e.field("active", r.active);
        e.field("kind", unsigned(r.kind));
        e.field("started", r.started);
        e.field("ended", r.ended);
        // Jsonl mode emits each report, even one that is neither a start nor an end. The table
        // shows only those two changes.
        sink_.emit(e);
    } else if (r.started || r.ended) {
        sink_.text(std::string(r.started ? "ALARM START " : "ALARM END   ") + "unit " +
                   std::to_string(unit_ + 1) + " level " + std::to_string(r.level) + " " + r.id +
                   " " + r.name + "  [" + r.description + "]");
    }
}

void UnitController::OnCommand(HLXVDevice&, unsigned char cid1, unsigned char cid2,
                               const std::vector<unsigned char>& info, const std::string& wire) {
    // Counted before the trace check, because the run loop compares this count to learn whether a
    // control request sent anything.
    ++commands_;
    if (!sink_.trace()) return;
    if (sink_.jsonl()) {
        JsonLine e = sink_.event("command", unit_, data_id_);
        e.field("cid1", hex2(cid1));
        e.field("cid2", hex2(cid2));
        e.field("info", hex(info));
        e.field("wire", wire);
        sink_.emit(e);
    } else {
        sink_.text("  > " + hex2(cid1) + "/" + hex2(cid2) + " " + hex(info) + "  " +
                   printable_wire(wire));
    }
}

void UnitController::OnReply(HLXVDevice&, unsigned char cid1, unsigned char rtn,
                             const std::vector<unsigned char>& info) {
    // Counted even without tracing. The total tells a waiting control that it was answered, and
    // the per-round count feeds the progress line.
    ++replies_;
    ++round_exchanges_;
    if (!sink_.trace()) return;
    if (sink_.jsonl()) {
        JsonLine e = sink_.event("reply", unit_, data_id_);
        e.field("cid1", hex2(cid1));
        e.field("rtn", hex2(rtn));
        e.field("info", hex(info));
        sink_.emit(e);
    } else {
        sink_.text("  < " + hex2(cid1) + " rtn " + hex2(rtn) + " " + hex(info));
    }
}

void UnitController::OnFrameError(HLXVDevice&, const std::string& reason) {
    // An error also moves outcomes() on, which ends the wait of a control whose command got no
    // usable reply.
    ++errors_;
    if (sink_.jsonl()) {
        JsonLine e = sink_.event("error", unit_, data_id_);
        e.field("reason", reason);
        sink_.emit(e);
    } else {
        sink_.text("unit " + std::to_string(unit_ + 1) + " error: " + reason);
    }
}

// Either the value or the refusal is written, depending on ok. In jsonl mode a value that is not
// finite appears as null, while the table shows "nan" or "inf".
void UnitController::report_query(const std::string& name, bool ok, float value,
                                  const std::string& refusal) {
    if (sink_.jsonl()) {
        JsonLine e = sink_.event("query", unit_, data_id_);
        e.field("name", name);
        if (ok)
            e.field("value", value);
        else
            e.field("refusal", refusal);
        sink_.emit(e);
    } else {
        sink_.text("unit " + std::to_string(unit_ + 1) + " query " + name + ": " +
                   (ok ? float_text(value) : "refused: " + refusal));
    }
}

void UnitController::report_control(const ControlResult& r) {
    if (sink_.jsonl()) {
        JsonLine e = sink_.event("control", unit_, data_id_);
        e.field("code", r.code);
        e.field("request", r.request);
        e.field("result", r.result);
        e.field("sent", r.sent);
        e.field("answered", r.answered);
        // The field is left out when the request wrote no output, so a reader can tell that from
        // an output of 0.
        if (r.has_out) e.field("out", r.out);
        e.field("readback", r.readback);
        sink_.emit(e);
    } else {
        std::string s = "unit " + std::to_string(unit_ + 1) + " control " +
                        std::to_string(r.code) + ":" + r.request + " -> result " +
                        std::to_string(r.result) + (r.sent ? ", sent" : ", nothing sent");
        // Whether an answer came is mentioned only if a command went out.
        if (r.sent) s += r.answered ? ", answered" : ", no answer";
        s += ", read back " + std::to_string(r.readback);
        sink_.text(s);
    }
}

}  // namespace cli
