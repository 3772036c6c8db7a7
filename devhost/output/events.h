// SPDX-License-Identifier: Apache-2.0
// What devhost reports, as plain events, and the seam through which they
// leave the controller: every output (the jsonl stream, the table view, a
// store) is an EventSink. The controller never knows which ones are there.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "host/HLXController.h"

namespace devhost {

// Seconds since the run started: every event's "t".
class RunClock {
public:
    RunClock() : start_(std::chrono::steady_clock::now()) {}
    double now() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

private:
    std::chrono::steady_clock::time_point start_;
};

// Every event names its unit (its index in the settings) and data id.
struct EventHead {
    double t = 0;
    double wall = 0;  // Unix seconds of the run's wall clock (wall_clock.h)
    int unit = 0;
    unsigned data_id = 0;
};

// A published record: polled (a round ended) or handed in from the cache.
struct PublishEvent : EventHead {
    int publication_id = 0;
    bool from_cache = false;
    long round = 0;     // polled rounds so far
    int exchanges = 0;  // replies in this round (polled rounds only)
    std::vector<unsigned char> record;
};

// One report of the device's alarm check, with what the host made of it.
struct AlarmEvent : EventHead {
    AlarmReport report;
};

// The record went to the history store: the last event of a round.
struct HistoryEvent : EventHead {
    bool from_cache = false;
    long round = 0;
    int exchanges = 0;
    double round_ms = 0;  // from the round's first command to now
    std::vector<unsigned char> record;
    std::map<std::string, std::string> active;  // alarm keys active now, with names
};

// A value query after the rounds.
struct QueryEvent : EventHead {
    std::string name;
    bool answered = false;
    float value = 0;
    std::string refusal;
};

// A control request and what came of it.
struct ControlEvent : EventHead {
    int code = 0;
    std::string request;    // ARG as given
    int result = 0;         // DeviceIoControl's return
    bool sent = false;      // a command went out
    bool answered = false;  // a reply to it was handled
    bool has_out = false;
    int out = 0;        // the request's own output, when it wrote one
    int readback = -1;  // the result read back afterwards
};

// The frame layer's error path: a bad frame, an error reply, a time-out.
struct ErrorEvent : EventHead {
    std::string reason;
};

struct CommandEvent : EventHead {
    unsigned char cid1 = 0, cid2 = 0;
    std::vector<unsigned char> info;
    std::string wire;
};

struct ReplyEvent : EventHead {
    unsigned char cid1 = 0, rtn = 0;
    std::vector<unsigned char> info;
};

// A line about the run for the person watching (which port a unit is on).
struct ProgressEvent : EventHead {
    std::string text;
};

// One output of devhost. A round's publish, alarm and history events reach
// each sink together once the round has ended, sink after sink in the order
// they were added: a sink added first (a store) has handled the whole round
// before the next one sees its publish, and flushes go in the same order (the
// store commits before an output writes).
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void publish(const PublishEvent&) {}
    virtual void alarm(const AlarmEvent&) {}
    virtual void history(const HistoryEvent&) {}
    virtual void query(const QueryEvent&) {}
    virtual void control(const ControlEvent&) {}
    virtual void error(const ErrorEvent&) {}
    virtual void command(const CommandEvent&) {}
    virtual void reply(const ReplyEvent&) {}
    virtual void progress(const ProgressEvent&) {}
    // A round's events have all reached this sink.
    virtual void round_end() {}
    // The end of a pass of the loop: what the sink holds back goes out now.
    virtual void flush() {}
    // True when the sink holds as much as it should: every sink is flushed
    // then, in order, as at a pass's end (so a store ahead of it commits
    // before it writes).
    virtual bool full() const { return false; }
    // True once the sink can take no more (its output closed).
    virtual bool broken() const { return false; }
};

// The sinks of a run, called in order.
class Sinks {
public:
    void add(EventSink& sink) { sinks_.push_back(&sink); }
    void add_first(EventSink& sink) { sinks_.insert(sinks_.begin(), &sink); }
    bool broken() const {
        for (const EventSink* s : sinks_)
            if (s->broken()) return true;
        return false;
    }

    // A whole round: each sink gets its publish, alarms and history in turn.
    void round(const PublishEvent* publish, const std::vector<AlarmEvent>& alarms,
               const HistoryEvent* history) {
        for (EventSink* s : sinks_) {
            if (publish != nullptr) s->publish(*publish);
            for (const AlarmEvent& a : alarms) s->alarm(a);
            if (history != nullptr) s->history(*history);
            s->round_end();
        }
        flush_when_full();
    }
    void flush() {
        for (EventSink* s : sinks_) s->flush();
    }
    template <typename Event>
    void emit(void (EventSink::*kind)(const Event&), const Event& e) {
        for (EventSink* s : sinks_) (s->*kind)(e);
        flush_when_full();
    }

private:
    void flush_when_full() {
        for (const EventSink* s : sinks_)
            if (s->full()) return flush();
    }
    std::vector<EventSink*> sinks_;
};

}  // namespace devhost
