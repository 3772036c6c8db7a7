// SPDX-License-Identifier: Apache-2.0
// The shadow's judgement: the plug-in's commands held, per address, against
// the exchanges heard on the master's line, and what the plug-in is answered.
// Pure: the caller gives every time (seconds on its own monotonic clock) and
// puts the answers on the plug-in's line.
#pragma once

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "devhost/passive/listener.h"
#include "protocol/yd1363.h"

namespace passive {

// What one call has to say.
struct ShadowSaid {
    std::string to_plugin;  // whole frames for the plug-in, in order
    struct Note {
        // Progress: where the shadow is. Lack: the records lack a part the
        // line did not give since joining (what the shadow can know, no
        // fault of the line's). Departure: the master departs from the
        // plug-in's sequence, a fault of what the shadow checks.
        enum class Kind { Progress, Lack, Departure };
        uint8_t adr;
        Kind kind;
        std::string text;
    };
    std::vector<Note> notes;
};

// Each plug-in command is answered with the next exchange heard for its
// address when that is the same command: the frames the master got (those
// that were not the reply, then the reply, a frame that failed its checks,
// or what had come of one cut short); an exchange that got no reply answers
// nothing. Heard exchanges wait for the plug-in's command, and its command
// waits for the master's. The two are in step from the first heard command
// that is the plug-in's own; what was heard before is dropped.
//
// A master takes up the line where it is, not where the plug-in begins:
// - A status command (switch or alarm status) that no DATAFLAG asked for is
//   a first round's: a master with a valid record does not send it. The
//   plug-in's is answered with the last reply heard to it, or, when none was
//   heard, with a reply that carries no values (its record keeps that part
//   as it was), said once. It waits for the master's own for `grace`
//   seconds first, since a master started with the plug-in sends it too.
// - The master's own such commands (its first round, after a restart) are
//   taken in and dropped.
// - A plug-in starting its round (its first, or again after a time-out)
//   waits for the master's next round start.
// Any other difference is a departure, reported once: the plug-in's round
// (counted from its first command at that address), the position in it,
// the master's command and ours. Then they are put in step again: a
// master's command that begins the plug-in's rounds waits for its next
// round (the plug-in's command goes unanswered), any other the plug-in did
// not send is dropped.
class ShadowMatch {
public:
    explicit ShadowMatch(double grace) : grace_(grace) {}

    // The plug-in sent `command` at `now`. It puts one command at a time on
    // its line: one still unanswered was given up.
    void ours(const yd::Frame& command, double now, ShadowSaid& out);
    // The master's exchange with a unit of the plug-in's.
    void theirs(const Exchange& x, double now, ShadowSaid& out);
    // Time passes: a first round's command whose wait is over is answered.
    void tick(double now, ShadowSaid& out);
    // When tick next has something to do; a huge value when nothing waits.
    double next_deadline() const;

private:
    struct Ours {
        yd::Frame frame;
        std::string key;
        double t;
        long round;
        long position;
    };
    // The DATAFLAGs a round's status commands are decided by, as the poll
    // sequence reads them from the replies it was given.
    struct Flags {
        uint8_t analog[3] = {0, 0, 0};  // of each group's analog reply
        uint8_t ac_last = 0;            // of the last AC distribution reply
        void saw(uint8_t cid1, uint8_t cid2, const yd::Frame& reply);
        bool ask(uint8_t cid1, uint8_t cid2) const;
    };
    struct Unit {
        std::deque<Ours> ours;
        std::deque<Exchange> theirs;
        std::string first;  // the plug-in's first command: its round's start
        long round = 0;
        long position = 0;
        bool in_step = false;
        Flags our_flags, their_flags;
        std::map<std::string, Exchange> heard;  // the last reply to each status command
        std::set<std::string> lacking;          // answered without a reply heard
        bool told_restart = false;
    };

    void match(Unit& u, double now, ShadowSaid& out);
    void parted(Unit& u, ShadowSaid& out);
    void answer(Unit& u, const Exchange& x, ShadowSaid& out);
    void answer_unheard(Unit& u, ShadowSaid& out);
    void master_first_round(Unit& u, const Exchange& x, ShadowSaid& out);
    void depart(Unit& u, const Exchange& x, ShadowSaid& out);
    void take_theirs(Unit& u);
    static bool unasked(const Flags& f, const yd::Frame& command);

    double grace_;
    std::map<uint8_t, Unit> units_;
    bool departed_ = false;
};

}  // namespace passive
