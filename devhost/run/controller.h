// SPDX-License-Identifier: Apache-2.0
// One unit's controller: turns the device's host calls into events for the
// run's sinks, and keeps the counts that the host loop and the summary read.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "devhost/output/events.h"
#include "devhost/output/wall_clock.h"
#include "host/HLXController.h"
#include "sys/time_text.h"

namespace devhost {

class UnitController : public HLXController {
public:
    UnitController(Sinks& sinks, const RunClock& clock, int unit, unsigned data_id)
        : sinks_(sinks), clock_(clock), unit_(unit), data_id_(data_id) {}

    void OnPublish(HLXVDevice& device, int publication_id, const unsigned char* data,
                   unsigned int length, bool flag) override;
    void OnHistory(HLXVDevice& device, const unsigned char* data, unsigned int length) override;
    void OnAlarm(HLXVDevice& device, const AlarmReport& report) override;
    void OnCommand(HLXVDevice& device, unsigned char cid1, unsigned char cid2,
                   const std::vector<unsigned char>& info, const std::string& wire) override;
    void OnReply(HLXVDevice& device, unsigned char cid1, unsigned char rtn,
                 const std::vector<unsigned char>& info) override;
    void OnFrameError(HLXVDevice& device, const std::string& reason) override;

    // The loop marks where a round starts and when a record comes from the
    // cache rather than from polling.
    void round_started();
    // A unit that completed no round in this many tries in a row: why is said
    // once (on standard error), and a run with a round count gives it up.
    static constexpr long kNoRoundTries = 10;
    // True once the unit has had kNoRoundTries rounds in a row without one
    // being published; `no_round_reason` says why, in one line.
    bool no_round_spell() const { return tries_ > kNoRoundTries; }
    std::string no_round_reason() const;
    // A unit silent at the end of a run fails it: it published no polled
    // round in the run's last kSilentSeconds (in the whole run, when that
    // was shorter), or it is in a spell of kNoRoundTries tries without one.
    // `now` is the run clock's. Why, in a few words, or "" when it was not.
    static constexpr double kSilentSeconds = 60;
    std::string silent_at_end(double now) const;
    // The same without the unit and the count: what stood in the way.
    std::string no_round_cause() const;
    // What the no-round line names: the unit's port, speed and address, set
    // once its line is known.
    void set_line(const std::string& port, long baud, unsigned address) {
        port_ = port;
        baud_ = baud;
        address_ = address;
    }
    // Characters read from the line while one of this unit's commands was
    // on the wire.
    void heard(long count) { spell_heard_ += count; }
    // A round that could not start: the port did not open. It counts as a
    // try, so that a run with a round count gives it up too.
    void port_unopened(const std::string& why);
    void set_loading_cache(bool on) { loading_cache_ = on; }
    // Hands on a round that never reached its history call.
    void flush();

    // Restart continuity. The alarms a database holds open (key and name)
    // are the host's starting state: still active, they start nothing anew.
    void seed_alarms(HLXVDevice& device, const std::map<std::string, std::string>& open);
    // While held (the load of a cached record), reports start and end
    // nothing and the host's state stays as it is: cached values are those
    // of the last run, and the first polled round is the one to judge.
    void hold_alarms(bool on) { holding_alarms_ = on; }

    // Reports of the loop: a query's answer or refusal, a control's result,
    // a line for the person watching.
    void report_query(const std::string& name, bool ok, float value, const std::string& refusal);
    void report_control(ControlEvent e);
    void report_progress(const std::string& text);
    // An error event that ends nothing and counts as no command's outcome
    // (a frame on the unit's line that was not its reply). The frame
    // layer's error path counts the error, then reports it through here.
    void report_error(const std::string& reason);

    int unit() const { return unit_; }
    unsigned data_id() const { return data_id_; }
    long polled_rounds() const { return polled_rounds_; }
    long commands() const { return commands_; }
    long replies() const { return replies_; }
    long errors() const { return errors_; }
    // Every error event of the unit, frames that were not its reply
    // included: what the jsonl stream and the store count.
    long error_events() const { return error_events_; }
    long alarms_started() const { return alarms_started_; }
    long alarms_ended() const { return alarms_ended_; }
    const std::vector<unsigned char>& last_record() const { return last_record_; }
    // Replies and errors so far: an answer to a command moves it on.
    long outcomes() const { return replies_ + errors_; }
    const std::map<std::string, std::string>& active_alarms() const { return active_; }

private:
    void count_try();
    void end_spell();
    // Why a spell in which no command was answered: the line, the speed,
    // the address; empty when the counts point at none of them.
    std::string unanswered_reason() const;

    template <typename Event>
    Event head() const {
        Event e;
        // Milliseconds are enough and keep the lines short.
        e.t = double(int64_t(clock_.now() * 1000.0 + 0.5)) / 1000.0;
        e.wall = sys::millisecond_time(wall_clock::now());
        e.unit = unit_;
        e.data_id = data_id_;
        return e;
    }

    Sinks& sinks_;
    const RunClock& clock_;
    int unit_;
    unsigned data_id_;
    bool loading_cache_ = false;
    bool holding_alarms_ = false;
    bool publish_from_cache_ = false;
    long polled_rounds_ = 0;
    double last_polled_at_ = -1;  // run seconds of the last polled round, or -1
    long commands_ = 0;
    long replies_ = 0;
    long errors_ = 0;
    long error_events_ = 0;
    long alarms_started_ = 0;
    long alarms_ended_ = 0;
    int round_exchanges_ = 0;
    // The rounds started since the last one published, and the errors that
    // ended their commands: what the no-round line is made of.
    long tries_ = 0;
    long spell_errors_ = 0;
    bool spell_one_error_ = true;  // every one of them the same
    std::string spell_error_;      // the last one
    bool spell_said_ = false;
    // What the line carried in the spell: characters heard during its
    // commands, replies to them, frames spoilt by their checksum, frames
    // from another address, whole frames of another protocol version (the
    // last's reason), tries the port did not open (and why).
    long spell_heard_ = 0;
    long spell_replies_ = 0;
    long spell_bad_sums_ = 0;
    long spell_other_version_ = 0;
    std::string spell_version_error_;
    long spell_foreign_ = 0;
    std::string spell_foreign_frame_;
    long spell_unopened_ = 0;
    std::string spell_port_error_;
    std::string port_;
    long baud_ = 0;
    unsigned address_ = 0;
    std::chrono::steady_clock::time_point round_start_{};
    std::vector<unsigned char> last_record_;
    std::map<std::string, std::string> active_;

    // The round being reported: held until its history call ends it.
    bool in_round_ = false;
    PublishEvent round_publish_;
    std::vector<AlarmEvent> round_alarms_;
};

}  // namespace devhost
