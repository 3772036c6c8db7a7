// SPDX-License-Identifier: Apache-2.0
#include "devhost/output/sinks.h"
#include "devhost/store/store.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "devhost/output/record_json.h"
#include "devhost/output/table_view.h"
#include "protocol/hex.h"

namespace devhost {

namespace {

// The wire frame without its CR, for people.
std::string printable_wire(const std::string& wire) {
    std::string s = wire;
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
    return s;
}

JsonLine line(const char* event, const EventHead& e) {
    JsonLine l;
    l.field("event", event);
    l.field("t", e.t);
    l.field("unit", e.unit);
    l.field("data_id", e.data_id);
    return l;
}

std::string unit_name(const EventHead& e) { return "unit " + std::to_string(e.unit + 1); }

}  // namespace

// Held back to a bound, so that a pass with much to say still writes
// whole lines in few writes.
constexpr std::size_t kPendingMax = 1 << 16;

void JsonlSink::emit(JsonLine& l) {
    l.append_to(pending_);
    pending_.push_back('\n');
    if (each_line_ || pending_.size() >= kPendingMax) flush();
}

void JsonlSink::flush() {
    if (pending_.empty()) return;
    std::fwrite(pending_.data(), 1, pending_.size(), out_);
    std::fflush(out_);
    pending_.clear();
}

void JsonlSink::publish(const PublishEvent& e) {
    JsonLine l = line("publish", e);
    l.field("publication_id", e.publication_id);
    l.field("source", e.from_cache ? "cache" : "poll");
    l.field("round", e.round);
    if (!e.from_cache) l.field("exchanges", e.exchanges);
    l.field("length", unsigned(e.record.size()));
    l.field("record", yd::hex(e.record.data(), e.record.size()));
    if (e.record.size() == store::kRecordBytes) {
        l.key("fields");
        record_fields(l, e.record.data());
    }
    emit(l);
}

void JsonlSink::alarm(const AlarmEvent& e) {
    const AlarmReport& r = e.report;
    JsonLine l = line("alarm", e);
    l.field("level", r.level);
    l.field("key", r.key);
    l.field("id", r.id);
    l.field("description", r.description);
    l.field("name", r.name);
    l.field("active", r.active);
    l.field("kind", unsigned(r.kind));
    l.field("started", r.started);
    l.field("ended", r.ended);
    emit(l);
}

void JsonlSink::history(const HistoryEvent& e) {
    JsonLine l = line("history", e);
    l.field("round", e.round);
    l.field("length", unsigned(e.record.size()));
    emit(l);
}

void JsonlSink::query(const QueryEvent& e) {
    JsonLine l = line("query", e);
    l.field("name", e.name);
    if (e.answered)
        l.field("value", e.value);
    else
        l.field("refusal", e.refusal);
    emit(l);
}

void JsonlSink::control(const ControlEvent& e) {
    JsonLine l = line("control", e);
    l.field("code", e.code);
    l.field("request", e.request);
    l.field("result", e.result);
    l.field("sent", e.sent);
    l.field("answered", e.answered);
    if (e.has_out) l.field("out", e.out);
    l.field("readback", e.readback);
    emit(l);
}

void JsonlSink::error(const ErrorEvent& e) {
    JsonLine l = line("error", e);
    l.field("reason", e.reason);
    emit(l);
}

void JsonlSink::command(const CommandEvent& e) {
    if (!trace_) return;
    JsonLine l = line("command", e);
    l.field("cid1", yd::hex2(e.cid1));
    l.field("cid2", yd::hex2(e.cid2));
    l.field("info", yd::hex(e.info));
    l.field("wire", e.wire);
    emit(l);
}

void JsonlSink::reply(const ReplyEvent& e) {
    if (!trace_) return;
    JsonLine l = line("reply", e);
    l.field("cid1", yd::hex2(e.cid1));
    l.field("rtn", yd::hex2(e.rtn));
    l.field("info", yd::hex(e.info));
    emit(l);
}

bool colour_wanted(int fd) {
    const char* no_colour = std::getenv("NO_COLOR");
    if (no_colour != nullptr && no_colour[0] != '\0') return false;
    const char* term = std::getenv("TERM");
    if (term == nullptr || term[0] == '\0' || std::strcmp(term, "dumb") == 0) return false;
    return ::isatty(fd) == 1;
}

unsigned terminal_width(int fd) {
    winsize ws{};
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 40) return ws.ws_col;
    return 80;
}

std::string TableSink::paint(const char* sgr, const std::string& s) const {
    return look_.colour ? "\x1b[" + std::string(sgr) + "m" + s + "\x1b[0m" : s;
}

void TableSink::text(const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), out_);
    if (s.empty() || s.back() != '\n') std::fputc('\n', out_);
    std::fflush(out_);
}

// One line an alarm start or end, in columns: the name padded to a common
// display width so that the descriptions line up whatever its script.
void TableSink::alarm(const AlarmEvent& e) {
    const AlarmReport& r = e.report;
    if (!r.started && !r.ended) return;
    const auto key = std::make_pair(e.unit, r.key);
    if (r.started)
        levels_[key] = r.level;
    else
        levels_.erase(key);
    constexpr unsigned kNameColumns = 36;
    const std::string s = std::string(r.started ? "ALARM START  " : "ALARM END    ") +
                          pad_to(unit_name(e), 8) + "level " + std::to_string(r.level) + "  " +
                          terminal_text(r.id) + "  " + pad_to(terminal_text(r.name), kNameColumns) +
                          "  " + terminal_text(r.description);
    text(paint(r.started ? "1;31" : "1;32", s));
}

// The round as a whole, now that its alarms have been evaluated.
void TableSink::history(const HistoryEvent& e) {
    flush_repeats(e);
    const bool full = e.record.size() == store::kRecordBytes;
    std::string head = unit_name(e) + " (data id " + std::to_string(e.data_id) + ")  ";
    head += e.from_cache ? "record from cache" : "round " + std::to_string(e.round);
    if (full) head += "  " + record_time(e.record.data());
    const std::string body = full ? record_table(e.record.data(), look_.width) : "";
    std::string alarms = "  alarms active:";
    if (e.active.empty()) alarms += " none";
    for (const auto& a : e.active) {
        const auto level = levels_.find(std::make_pair(e.unit, a.first));
        std::string line = "    " + terminal_text(a.first) + "  ";
        line += level != levels_.end() ? "level " + std::to_string(level->second) : "       ";
        alarms += "\n" + paint("31", line + "  " + terminal_text(a.second));
    }
    text(paint("1", head) + "\n" + body + alarms);
    if (!e.from_cache) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "devhost: unit %d: round %ld, %d exchanges in %.0f ms\n",
                      e.unit + 1, e.round, e.exchanges, e.round_ms);
        std::fputs(buf, progress_);
    }
}

void TableSink::query(const QueryEvent& e) {
    text(unit_name(e) + " query " + terminal_text(e.name) + ": " +
         (e.answered ? float_text(e.value) : "refused: " + terminal_text(e.refusal)));
}

void TableSink::control(const ControlEvent& e) {
    std::string s = unit_name(e) + " control " + std::to_string(e.code) + ":" +
                    terminal_text(e.request) + " -> result " + std::to_string(e.result) +
                    (e.sent ? ", sent" : ", nothing sent");
    if (e.sent) s += e.answered ? ", answered" : ", no answer";
    s += ", read back " + std::to_string(e.readback);
    text(s);
}

void TableSink::error_line(const EventHead& e, const std::string& reason, long repeats) {
    std::string s = unit_name(e) + " error: " + terminal_text(reason);
    if (repeats > 0)
        s += " (repeated " + std::to_string(repeats) + (repeats == 1 ? " time" : " times") +
             " in the last minute)";
    text(paint("33", s));
}

void TableSink::flush_repeats(const EventHead& e) {
    const auto r = repeats_.find(e.unit);
    if (r == repeats_.end()) return;
    if (r->second.count > 0) error_line(e, r->second.reason, r->second.count);
    repeats_.erase(r);
}

void TableSink::error(const ErrorEvent& e) {
    constexpr double kWindowSeconds = 60;
    const auto r = repeats_.find(e.unit);
    if (r != repeats_.end() && r->second.reason == e.reason) {
        ++r->second.count;
        if (e.t - r->second.shown_at < kWindowSeconds) return;
        // The minute is over: its count, and a new minute from here.
        error_line(e, e.reason, r->second.count);
        r->second = Repeats{e.reason, e.t, 0};
        return;
    }
    flush_repeats(e);
    error_line(e, e.reason, 0);
    repeats_[e.unit] = Repeats{e.reason, e.t, 0};
}

void TableSink::command(const CommandEvent& e) {
    if (trace_)
        text("  > " + yd::hex2(e.cid1) + "/" + yd::hex2(e.cid2) + " " + yd::hex(e.info) + "  " +
             printable_wire(e.wire));
}

void TableSink::reply(const ReplyEvent& e) {
    if (trace_) text("  < " + yd::hex2(e.cid1) + " rtn " + yd::hex2(e.rtn) + " " + yd::hex(e.info));
}

void TableSink::progress(const ProgressEvent& e) {
    std::fprintf(progress_, "devhost: %s\n", e.text.c_str());
}

}  // namespace devhost
