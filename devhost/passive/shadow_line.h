// SPDX-License-Identifier: Apache-2.0
// The far end that is another master's line, listened to: the plug-in's
// commands are answered with the replies the line's own master got, so that
// the plug-in builds the record a site host polling that line should
// publish, and its command sequence is held against the master's.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "devhost/lines/line.h"
#include "devhost/passive/listener.h"
#include "sys/tty.h"

namespace devhost {

// Served on a pseudo-terminal whose master devhost holds, as a replay is.
// The listened port is opened read-only. Each plug-in command is matched,
// per address, with the next exchange heard for that address: its frames
// (those that were not the reply, then the reply, a frame that failed its
// checks, or what had come of one cut short) answer it; an exchange that got
// no reply answers nothing. Heard exchanges wait for the plug-in's command,
// and its command waits for the master's.
//
// The two are in step from the first heard command that is the plug-in's
// own (what was heard before is dropped). The first command after that on
// which the two part is reported once: the plug-in's round (counted from
// its first command at that address), the position in it, the master's
// command and ours. Then they are put in step again: a master's command
// that begins the plug-in's rounds waits for its next round (the plug-in's
// command goes unanswered), any other the plug-in did not send is dropped.
class ShadowLine : public Line {
public:
    // `addresses`: the units' addresses; exchanges with other units on the
    // line are not this plug-in's. `reply_timeout`: seconds after which a
    // heard command without a reply's start counts as unanswered.
    ShadowLine(std::string listened, long baud, std::set<unsigned char> addresses,
               double reply_timeout);
    ~ShadowLine() override { sys::close_port(fd_); }
    bool open(std::string& error);
    const std::string& port() const override { return pty_.path(); }
    std::string describe() const override;

    void watch(std::vector<pollfd>& fds) const override;
    void ready(const pollfd& p) override;

    // What is said about the line (the address concerned, the text); set
    // before the run.
    std::function<void(unsigned char adr, const std::string& text)> report_departure;
    std::function<void(const std::string& text)> report_progress;

private:
    struct Ours {
        unsigned char adr, cid1, cid2;
        std::string info;  // the INFO as sent (hex characters)
        long round;
        long position;
    };
    void read_plugin();
    void read_listened();
    void heard(passive::Heard& h);
    void match(unsigned char adr);
    void answer(const passive::Exchange& x);
    void flush();

    std::string listened_;
    long baud_;
    std::set<unsigned char> addresses_;
    passive::Listener listener_;
    sys::Pty pty_;
    int fd_ = -1;
    std::string command_;  // the plug-in's command being read
    std::string out_;      // to the plug-in, as the pty takes it
    std::map<unsigned char, std::deque<Ours>> ours_;
    std::map<unsigned char, std::deque<passive::Exchange>> theirs_;
    // Per address: the plug-in's first command (its round's start), its
    // rounds and position so far.
    struct Count {
        std::string first;
        long round = 0;
        long position = 0;
    };
    std::map<unsigned char, Count> counts_;
    std::set<unsigned char> in_step_;
    bool departed_ = false;
};

}  // namespace devhost
