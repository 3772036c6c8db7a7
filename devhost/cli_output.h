// Where devhost's own output goes, and the controller that turns one unit's
// host calls into that output.
#pragma once

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "devhost/cli_json.h"
#include "devhost/cli_options.h"
#include "host/HLXController.h"

namespace cli {

// devhost's output stream (jsonl or table) and its progress lines.
class Sink {
public:
    Sink(std::FILE* out, Format format, bool trace);

    bool jsonl() const { return format_ == Format::Jsonl; }
    bool trace() const { return trace_; }
    // Seconds since devhost started.
    double elapsed() const;

    // A jsonl event line with "event", "t", "unit" and "data_id" already in.
    JsonLine event(const char* name, int unit, unsigned data_id) const;
    void emit(JsonLine& line);
    // A line of the table view (a newline is added when missing).
    void text(const std::string& line);
    // A progress line on standard error (table mode only).
    void progress(const std::string& line);

private:
    std::FILE* out_;
    Format format_;
    bool trace_;
    std::chrono::steady_clock::time_point start_;
};

// One unit's controller: reports each host call and keeps the counts that
// the run loop and the summary read.
class UnitController : public HLXController {
public:
    UnitController(Sink& sink, int unit, unsigned data_id)
        : sink_(sink), unit_(unit), data_id_(data_id) {}

    void OnPublish(HLXVDevice& device, int publication_id, const unsigned char* data,
                   unsigned int length, bool flag) override;
    void OnHistory(HLXVDevice& device, const unsigned char* data, unsigned int length) override;
    void OnAlarm(HLXVDevice& device, const AlarmReport& report) override;
    void OnCommand(HLXVDevice& device, unsigned char cid1, unsigned char cid2,
                   const std::vector<unsigned char>& info, const std::string& wire) override;
    void OnReply(HLXVDevice& device, unsigned char cid1, unsigned char rtn,
                 const std::vector<unsigned char>& info) override;
    void OnFrameError(HLXVDevice& device, const std::string& reason) override;

    // The run loop marks where a round starts and when a record comes from
    // the cache rather than from polling.
    void round_started();
    void set_loading_cache(bool on) { loading_cache_ = on; }

    // Reports of the run loop: a query answer or refusal, a control result.
    void report_query(const std::string& name, bool ok, float value, const std::string& refusal);
    struct ControlResult {
        int code = 0;
        std::string request;
        int result = 0;        // DeviceIoControl's return
        bool sent = false;     // a command went out
        bool answered = false; // a reply to it was handled
        int out = 0;           // the request's own output, when it wrote one
        bool has_out = false;
        int readback = -1;     // the result read back afterwards
    };
    void report_control(const ControlResult& r);

    int unit() const { return unit_; }
    unsigned data_id() const { return data_id_; }
    long polled_rounds() const { return polled_rounds_; }
    long commands() const { return commands_; }
    long replies() const { return replies_; }
    long errors() const { return errors_; }
    long alarms_started() const { return alarms_started_; }
    long alarms_ended() const { return alarms_ended_; }
    const std::vector<unsigned char>& last_record() const { return last_record_; }
    // Replies and errors so far: an answer to a command moves it on.
    long outcomes() const { return replies_ + errors_; }
    // Keys of the alarms active now, with their names.
    const std::map<std::string, std::string>& active_alarms() const { return active_; }

private:
    Sink& sink_;
    int unit_;
    unsigned data_id_;
    bool loading_cache_ = false;
    bool publish_from_cache_ = false;
    long polled_rounds_ = 0;
    long commands_ = 0;
    long replies_ = 0;
    long errors_ = 0;
    long alarms_started_ = 0;
    long alarms_ended_ = 0;
    int round_exchanges_ = 0;
    std::chrono::steady_clock::time_point round_start_{};
    std::vector<unsigned char> last_record_;
    std::map<std::string, std::string> active_;
};

}  // namespace cli
