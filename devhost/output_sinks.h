// devhost's two views of the events: the jsonl stream (one JSON object a
// line, for programs) and the table view (for people at a terminal, with
// progress lines on standard error).
#pragma once

#include <cstdio>
#include <string>

#include "devhost/cli_json.h"
#include "devhost/events.h"

namespace cli {

// Writes to `out` (flushed after every line); command and reply only with
// `trace`.
class JsonlSink : public EventSink {
public:
    JsonlSink(std::FILE* out, bool trace) : out_(out), trace_(trace) {}
    void publish(const PublishEvent& e) override;
    void alarm(const AlarmEvent& e) override;
    void history(const HistoryEvent& e) override;
    void query(const QueryEvent& e) override;
    void control(const ControlEvent& e) override;
    void error(const ErrorEvent& e) override;
    void command(const CommandEvent& e) override;
    void reply(const ReplyEvent& e) override;
    bool broken() const override { return std::ferror(out_) != 0; }

private:
    void emit(JsonLine& line);
    std::FILE* out_;
    bool trace_;
};

// Writes rounds, alarm starts and ends, errors, requests (and with `trace`
// every command and reply) to `out`; progress to `progress`.
class TableSink : public EventSink {
public:
    TableSink(std::FILE* out, std::FILE* progress, bool trace)
        : out_(out), progress_(progress), trace_(trace) {}
    void alarm(const AlarmEvent& e) override;
    void history(const HistoryEvent& e) override;
    void query(const QueryEvent& e) override;
    void control(const ControlEvent& e) override;
    void error(const ErrorEvent& e) override;
    void command(const CommandEvent& e) override;
    void reply(const ReplyEvent& e) override;
    void progress(const ProgressEvent& e) override;
    bool broken() const override { return std::ferror(out_) != 0; }

private:
    void text(const std::string& line);
    std::FILE* out_;
    std::FILE* progress_;
    bool trace_;
};

}  // namespace cli
