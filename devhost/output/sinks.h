// SPDX-License-Identifier: Apache-2.0
// The jsonl stream of the events: one JSON object a line, for programs (the
// table view, for people, is in table_view.h).
#pragma once

#include <cstdio>
#include <string>

#include "devhost/output/events.h"
#include "devhost/output/json.h"

namespace devhost {

// Writes to `out`; command and reply only with `trace`. The lines of a pass
// of the loop go out together at its end (flush()), whole lines in one
// write, unless `each_line` (another writer shares the output: every line
// goes at once, in its turn).
class JsonlSink : public EventSink {
public:
    JsonlSink(std::FILE* out, bool trace, bool each_line = false)
        : out_(out), trace_(trace), each_line_(each_line) {}
    ~JsonlSink() override { flush(); }
    JsonlSink(const JsonlSink&) = delete;
    JsonlSink& operator=(const JsonlSink&) = delete;
    void publish(const PublishEvent& e) override;
    void alarm(const AlarmEvent& e) override;
    void history(const HistoryEvent& e) override;
    void query(const QueryEvent& e) override;
    void control(const ControlEvent& e) override;
    void error(const ErrorEvent& e) override;
    void command(const CommandEvent& e) override;
    void reply(const ReplyEvent& e) override;
    void flush() override;
    bool full() const override;
    bool broken() const override { return std::ferror(out_) != 0; }

private:
    void emit(JsonLine& line);
    std::FILE* out_;
    bool trace_;
    bool each_line_;
    std::string pending_;  // whole lines not yet written
};

}  // namespace devhost
