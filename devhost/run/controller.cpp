// SPDX-License-Identifier: Apache-2.0
#include "devhost/run/controller.h"

#include <cstdlib>

#include "devhost/framework/host_side.h"
#include "devhost/say.h"
#include "host/HLXVDevice.h"

namespace devhost {

// Starts the exchange count and the steady clock that OnHistory reports from. The try is counted
// here, before its outcome is known, so `tries_` includes the round still under way until a polled
// publish clears it.
void UnitController::round_started() {
    round_exchanges_ = 0;
    round_start_ = std::chrono::steady_clock::now();
    count_try();
}

// The count and the reason are stored before `count_try`, which may print the no-round line at
// once and reads both for it.
void UnitController::port_unopened(const std::string& why) {
    ++spell_unopened_;
    spell_port_error_ = why;
    count_try();
}

void UnitController::count_try() {
    ++tries_;
    // The spell begins at the eleventh counted try, when ten have gone by without a publish.
    // `spell_said_` keeps it to one line until `end_spell` re-arms it.
    if (no_round_spell() && !spell_said_) {
        spell_said_ = true;
        say(no_round_reason());
    }
}

// Called for a polled publish only: a cached record proves nothing about the line and leaves the
// spell as it is. `spell_one_error_` goes back to true because the next error has no earlier one
// to differ from.
void UnitController::end_spell() {
    tries_ = spell_errors_ = 0;
    spell_one_error_ = true;
    spell_error_.clear();
    spell_said_ = false;
    spell_heard_ = spell_replies_ = spell_bad_sums_ = spell_other_version_ = 0;
    spell_version_error_.clear();
    spell_foreign_ = spell_unopened_ = 0;
    spell_foreign_frame_.clear();
    spell_port_error_.clear();
}

// The order matters: foreign frames and other-version frames name a definite cause, so they are
// tested before the character count, which only tells a dead line from a garbled one.
std::string UnitController::unanswered_reason() const {
    const std::string scan = "`devhost scan --port " + port_ + "`";
    if (spell_foreign_ > 0)
        return "frames came from another address (the last: " + spell_foreign_frame_ +
               "): the unit may be set to another address than " + std::to_string(address_) + "; " +
               scan + " lists the addresses that answer";
    if (spell_other_version_ > 0)
        return "whole frames came in another protocol version (the last: " + spell_version_error_ +
               "): the unit answers in a version the plug-in does not speak";
    if (spell_heard_ == 0)
        return "nothing at all was heard on " + port_ + ": check the address (" +
               std::to_string(address_) +
               "), the wiring (A and B, and ground) and that the unit "
               "is powered";
    const std::string heard =
        std::to_string(spell_heard_) + " characters were heard but " +
        (spell_bad_sums_ > 0 ? "only frames with bad checksums" : "no whole frame");
    return heard + ": the line's speed may be wrong (" + std::to_string(baud_) + " baud); " + scan +
           " tries each speed and address";
}

std::string UnitController::silent_at_end(double now) const {
    if (last_polled_at_ < 0) return "no polled round was published";
    // The latest try may still be running, so it is left out: `tries_` at 11 reads "its last 10
    // tries".
    if (no_round_spell()) return "no round in its last " + std::to_string(tries_ - 1) + " tries";
    if (now - last_polled_at_ > kSilentSeconds)
        return "no round in the last " + std::to_string(long(now - last_polled_at_)) + " s";
    return std::string();
}

std::string UnitController::no_round_reason() const {
    return "unit " + std::to_string(unit_ + 1) + " (data id " + std::to_string(data_id_) +
           ") completed no round in " + std::to_string(kNoRoundTries) +
           " tries: " + no_round_cause();
}

std::string UnitController::no_round_cause() const {
    // Each failed opening adds one to both counters, so this holds only when every try of the
    // spell failed that way. A single started round moves the answer on to the errors below.
    if (spell_unopened_ >= tries_) return "its port never opened (" + spell_port_error_ + ")";
    // Foreign frames are tested as well because `report_error` can be called directly, which
    // leaves `spell_errors_` at zero.
    if (spell_errors_ == 0 && spell_foreign_ == 0)
        return "no command failed, yet the plug-in published nothing";
    // "unit returned RTN 0x04 (CID2 invalid) to command 40/42": a command form
    // the unit does not answer.
    const std::string head = "unit returned ", to = " to command ";
    const auto at = spell_error_.find(to);
    // Used only when all errors of the spell had the same text. The example above splits into "RTN
    // 0x04 (CID2 invalid)" and "40/42", giving "every 40/42 was refused with RTN 0x04 (CID2
    // invalid)" plus the hint about the command form.
    if (spell_one_error_ && spell_error_.rfind(head + "RTN ", 0) == 0 && at != std::string::npos) {
        const std::string rtn = spell_error_.substr(head.size(), at - head.size());
        std::string s = "every " + spell_error_.substr(at + to.size()) + " was refused with " + rtn;
        if (rtn.rfind("RTN 0x04", 0) == 0) s += "; the unit may not support this command form";
        return s;
    }
    // With even one reply in the spell the line evidently works, so the errors themselves are
    // quoted instead.
    if (spell_replies_ == 0 && !port_.empty()) return unanswered_reason();
    if (spell_one_error_) return "every try ended in: " + spell_error_;
    return std::to_string(spell_errors_) + " errors, the last: " + spell_error_;
}

// Does nothing when no round is held, so callers need not check first. The null history tells the
// sinks that the round has none.
void UnitController::flush() {
    if (!in_round_) return;
    in_round_ = false;
    sinks_.round(&round_publish_, round_alarms_, nullptr);
    round_alarms_.clear();
}

void UnitController::OnPublish(HLXVDevice&, int publication_id, const unsigned char* data,
                               unsigned int length, bool) {
    // Must come before `round_publish_` is overwritten, or an earlier round that got no history
    // call would be lost.
    flush();
    publish_from_cache_ = loading_cache_;
    last_record_.assign(data, data + length);
    round_publish_ = head<PublishEvent>();
    if (!loading_cache_) {
        // Raised before the event is filled, so the first polled round is number 1 and a cached
        // record loaded before it carries 0.
        ++polled_rounds_;
        last_polled_at_ = round_publish_.t;
        end_spell();
    }
    round_publish_.publication_id = publication_id;
    round_publish_.from_cache = loading_cache_;
    round_publish_.round = polled_rounds_;
    round_publish_.exchanges = round_exchanges_;
    round_publish_.record = last_record_;
    in_round_ = true;
}

// Device state and `active_` are set together, and the started counter is left alone, so a later
// end of a seeded alarm is counted without a start in this run.
void UnitController::seed_alarms(HLXVDevice& device,
                                 const std::map<std::string, std::string>& open) {
    for (const auto& a : open) {
        hostside::set_alarm_state(device, a.first, true);
        active_[a.first] = a.second;
    }
}

void UnitController::OnAlarm(HLXVDevice& device, const AlarmReport& report) {
    AlarmReport r = report;
    if (holding_alarms_ && (r.started || r.ended)) {
        // Puts the device back to what `active_` says. With both flags cleared, the counters and
        // `active_` stay untouched below, yet the report still goes out as an event.
        hostside::set_alarm_state(device, r.key, active_.count(r.key) > 0);
        r.started = r.ended = false;
    }
    if (r.started) {
        ++alarms_started_;
        active_[r.key] = r.name;
    }
    if (r.ended) {
        ++alarms_ended_;
        active_.erase(r.key);
    }
    AlarmEvent e = head<AlarmEvent>();
    e.report = r;
    // Alarms raised between a publish and its history are kept to be handed on with that round;
    // others go out at once.
    if (in_round_)
        round_alarms_.push_back(e);
    else
        sinks_.emit(&EventSink::alarm, e);
}

void UnitController::OnHistory(HLXVDevice&, const unsigned char* data, unsigned int length) {
    HistoryEvent h = head<HistoryEvent>();
    h.from_cache = publish_from_cache_;
    h.round = polled_rounds_;
    h.exchanges = round_exchanges_;
    h.round_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - round_start_)
            .count();
    h.record.assign(data, data + length);
    h.active = active_;
    // Remembered before the flag is cleared: a history with no held publish is passed on with a
    // null one.
    const bool whole = in_round_;
    in_round_ = false;
    sinks_.round(whole ? &round_publish_ : nullptr, round_alarms_, &h);
    round_alarms_.clear();
}

void UnitController::OnCommand(HLXVDevice&, unsigned char cid1, unsigned char cid2,
                               const std::vector<unsigned char>& info, const std::string& wire) {
    ++commands_;
    CommandEvent e = head<CommandEvent>();
    e.cid1 = cid1;
    e.cid2 = cid2;
    e.info = info;
    e.wire = wire;
    sinks_.emit(&EventSink::command, e);
}

void UnitController::OnReply(HLXVDevice&, unsigned char cid1, unsigned char rtn,
                             const std::vector<unsigned char>& info) {
    // Three counts with different lives: the run, the spell and the round. The first also moves
    // `outcomes()`, by which the host loop sees that a control request has been answered.
    ++replies_;
    ++spell_replies_;
    ++round_exchanges_;
    ReplyEvent e = head<ReplyEvent>();
    e.cid1 = cid1;
    e.rtn = rtn;
    e.info = info;
    sinks_.emit(&EventSink::reply, e);
}

void UnitController::OnFrameError(HLXVDevice&, const std::string& reason) {
    ++errors_;
    // Compared with the previous error before that is replaced. Once false it stays false for the
    // spell, even if later errors agree again.
    if (spell_errors_++ > 0 && reason != spell_error_) spell_one_error_ = false;
    spell_error_ = reason;
    if (reason.rfind("bad frame: CHKSUM", 0) == 0) ++spell_bad_sums_;
    if (reason.rfind("reply VER ", 0) == 0) {
        ++spell_other_version_;
        spell_version_error_ = reason;
    }
    report_error(reason);
}

void UnitController::report_error(const std::string& reason) {
    ++error_events_;
    // A frame from another address, not this unit's reply.
    const std::string from = "frame from ADR ";
    // The address is read as hexadecimal: "frame from ADR 10" means 16. The stored text stops at
    // the first semicolon, or is the whole reason if there is none.
    if (reason.rfind(from, 0) == 0 &&
        std::strtoul(reason.c_str() + from.size(), nullptr, 16) != address_) {
        ++spell_foreign_;
        spell_foreign_frame_ = reason.substr(0, reason.find(';'));
    }
    ErrorEvent e = head<ErrorEvent>();
    e.reason = reason;
    sinks_.emit(&EventSink::error, e);
}

void UnitController::report_query(const std::string& name, bool ok, float value,
                                  const std::string& refusal) {
    QueryEvent e = head<QueryEvent>();
    e.name = name;
    e.answered = ok;
    e.value = value;
    e.refusal = refusal;
    sinks_.emit(&EventSink::query, e);
}

void UnitController::report_control(ControlEvent e) {
    // Assigns only the base part, so the time and unit are stamped while the caller's code, result
    // and readback stay.
    static_cast<EventHead&>(e) = head<EventHead>();
    sinks_.emit(&EventSink::control, e);
}

void UnitController::report_progress(const std::string& text) {
    ProgressEvent e = head<ProgressEvent>();
    e.text = text;
    sinks_.emit(&EventSink::progress, e);
}

}  // namespace devhost
