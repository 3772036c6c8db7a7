// SPDX-License-Identifier: Apache-2.0
// The far end that is another master's line, listened to: the plug-in's
// commands are answered with the replies the line's own master got, so that
// the plug-in builds the record a site host polling that line should
// publish, and its command sequence is held against the master's.
#pragma once

#include <functional>
#include <set>
#include <string>

#include "devhost/lines/line.h"
#include "devhost/passive/listener.h"
#include "devhost/passive/shadow_match.h"
#include "sys/tty.h"

namespace devhost {

// Served on a pseudo-terminal whose master devhost holds, as a replay is.
// The listened port is opened read-only. The plug-in's commands and the
// heard exchanges are matched by a ShadowMatch (which says how a master
// already polling is joined); this line reads both sides, keeps the time
// and writes the answers.
class ShadowLine : public Line {
public:
    // `addresses`: the units' addresses; exchanges with other units on the
    // line are not this plug-in's. `reply_timeout`: the units' reply
    // time-out, seconds: a heard command without a reply's start by then
    // counts as unanswered, and the plug-in is answered well within it.
    ShadowLine(std::string listened, long baud, std::set<unsigned char> addresses,
               double reply_timeout);
    ~ShadowLine() override;
    bool open(std::string& error);
    const std::string& port() const override { return pty_.path(); }
    std::string describe() const override;

    void watch(std::vector<pollfd>& fds) const override;
    void ready(const pollfd& p) override;
    // At a stop: a heard reply not yet handed on, or handed on and not yet
    // answered by another command of the plug-in's (it may not have read
    // it), or one still coming on the listened line. The plug-in's next
    // command goes only to the shadow, so it may still be sent.
    bool stop_pending() const override;
    bool sends_while_stopping() const override { return true; }

    // What is said about the line; set before the run. A departure (the
    // master departs from the plug-in's sequence) is a fault, at the
    // address concerned; what the records lack, a warning; progress, a note.
    std::function<void(unsigned char adr, const std::string& text)> report_departure;
    std::function<void(const std::string& text)> report_lack;
    std::function<void(const std::string& text)> report_progress;

private:
    void read_plugin();
    void read_listened();
    void heard(passive::Heard& h);
    void said(passive::ShadowSaid& s);
    void arm_timer();
    void flush();

    std::string listened_;
    long baud_;
    std::set<unsigned char> addresses_;
    passive::Listener listener_;
    passive::ShadowMatch match_;
    sys::Pty pty_;
    int fd_ = -1;
    int timer_ = -1;         // wakes the loop when the listener or the match has a deadline
    std::string command_;    // the plug-in's command being read
    std::string out_;        // to the plug-in, as the pty takes it
    bool answered_ = false;  // the plug-in was answered since its last command
};

}  // namespace devhost
