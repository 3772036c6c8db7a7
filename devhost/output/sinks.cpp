// SPDX-License-Identifier: Apache-2.0
#include "devhost/output/sinks.h"

#include "devhost/output/record_json.h"
#include "devhost/store/store.h"
#include "protocol/hex.h"
#include "sys/time_text.h"

namespace devhost {

namespace {

JsonLine line(const char* event, const EventHead& e) {
    JsonLine l;
    l.field("event", event);
    l.field("t", e.t);
    l.field("time", sys::iso_time(e.wall));
    l.field("unit", e.unit);
    // "unit 1 (data id 102)", as devhost's lines on standard error say.
    l.field("unit_number", e.unit + 1);
    l.field("data_id", e.data_id);
    return l;
}

}  // namespace

// Held back to a bound, so that a pass with much to say still writes
// whole lines in few writes; past it the sinks are flushed together (a store
// ahead of this one commits first).
constexpr std::size_t kPendingMax = 1 << 16;

void JsonlSink::emit(JsonLine& l) {
    l.append_to(pending_);
    pending_.push_back('\n');
    if (each_line_) flush();
}

bool JsonlSink::full() const { return pending_.size() >= kPendingMax; }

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

}  // namespace devhost
