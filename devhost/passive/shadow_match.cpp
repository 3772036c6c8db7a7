// SPDX-License-Identifier: Apache-2.0
#include "devhost/passive/shadow_match.h"

#include <algorithm>
#include <limits>

#include "protocol/hex.h"

namespace passive {

namespace {

using Kind = ShadowSaid::Note::Kind;

// Heard exchanges kept per address while the plug-in has not asked for them.
constexpr std::size_t kHeardKept = 1000;

// A command as it is compared: address, group, operation and INFO; the
// clock a master sets is its own, so that INFO is left out.
std::string command_key(const yd::Frame& f) {
    return yd::hex2(f.adr) + " " + yd::command_name(f.cid1, f.code) +
           (f.code == 0x4E ? "" : " " + yd::hex(f.info));
}

std::string command_text(const yd::Frame& f) {
    return "ADR " + yd::hex2(f.adr) + " " + yd::command_name(f.cid1, f.code) +
           (f.info.empty() ? "" : " INFO " + yd::hex(f.info));
}

// "40/43 (AC distribution switch status)"
std::string command_meaning(const yd::Frame& f) {
    return yd::command_name(f.cid1, f.code) + " (" + group_name(f.cid1) + " " +
           operation_name(f.code) + ")";
}

bool is_status(const yd::Frame& f) {
    return f.cid1 >= 0x40 && f.cid1 <= 0x42 && (f.code == 0x43 || f.code == 0x44);
}

uint8_t data_flag(const yd::Frame& reply) { return reply.info.empty() ? 0 : reply.info[0]; }

}  // namespace

void ShadowMatch::Flags::saw(uint8_t cid1, uint8_t cid2, const yd::Frame& reply) {
    if (cid1 < 0x40 || cid1 > 0x42) return;
    const uint8_t d = data_flag(reply);
    if (cid2 == 0x41 || cid2 == 0x42) {
        analog[cid1 - 0x40] = d;
        if (cid1 == 0x40) ac_last = d;
    } else if (cid1 == 0x40 && cid2 == 0x43) {
        ac_last = d;
    }
}

// A switch status follows the group's analog reply's switch bit; an alarm
// status the alarm bit of the last AC reply (analog or switch status), of
// the rectifiers' analog reply, or either bit of the DC analog reply.
bool ShadowMatch::Flags::ask(uint8_t cid1, uint8_t cid2) const {
    if (cid1 < 0x40 || cid1 > 0x42) return false;
    const uint8_t a = analog[cid1 - 0x40];
    if (cid2 == 0x43) return (a & 0x10) != 0;
    if (cid1 == 0x40) return (ac_last & 0x01) != 0;
    if (cid1 == 0x41) return (a & 0x01) != 0;
    return (a & 0x11) != 0;
}

bool ShadowMatch::unasked(const Flags& f, const yd::Frame& command) {
    return is_status(command) && !f.ask(command.cid1, command.code);
}

void ShadowMatch::ours(const yd::Frame& f, double now, ShadowSaid& out) {
    Unit& u = units_[f.adr];
    const std::string key = command_key(f);
    if (u.first.empty() || key == u.first) {
        if (u.first.empty()) u.first = key;
        ++u.round;
        u.position = 1;
    } else {
        ++u.position;
    }
    // One still unanswered was given up (its time-out), and what the master
    // got for it would reach the wrong command.
    for (auto& [adr, other] : units_) other.ours.clear();
    u.ours.push_back(Ours{f, key, now, u.round, u.position});
    match(u, now, out);
}

void ShadowMatch::theirs(const Exchange& x, double now, ShadowSaid& out) {
    Unit& u = units_[x.command.adr];
    if (x.replied && x.reply.code == 0 && is_status(x.command)) {
        Exchange reply = x;
        reply.strays.clear();
        u.heard[command_key(x.command)] = std::move(reply);
    }
    // A plug-in that stopped asking does not make the line's history grow.
    if (u.theirs.size() >= kHeardKept) u.theirs.pop_front();
    u.theirs.push_back(x);
    match(u, now, out);
}

void ShadowMatch::tick(double now, ShadowSaid& out) {
    for (auto& [adr, u] : units_) match(u, now, out);
}

double ShadowMatch::next_deadline() const {
    double due = std::numeric_limits<double>::infinity();
    for (const auto& [adr, u] : units_)
        if (!u.ours.empty() && u.theirs.empty() && unasked(u.our_flags, u.ours.front().frame))
            due = std::min(due, u.ours.front().t + grace_);
    return due;
}

void ShadowMatch::match(Unit& u, double now, ShadowSaid& out) {
    while (!u.ours.empty()) {
        const Ours& o = u.ours.front();
        if (u.theirs.empty()) {
            // A first round's command: the master sends it only if it is in
            // its first round too, and then at once.
            if (unasked(u.our_flags, o.frame) && now >= o.t + grace_) {
                answer_unheard(u, out);
                continue;
            }
            return;
        }
        const Exchange& x = u.theirs.front();
        if (command_key(x.command) != o.key) {
            parted(u, out);
            continue;
        }
        if (!u.in_step) {
            u.in_step = true;
            out.notes.push_back({o.frame.adr, Kind::Progress,
                                 "shadow: in step with the master at ADR " + yd::hex2(o.frame.adr) +
                                     " from round " + std::to_string(o.round) + ", command " +
                                     std::to_string(o.position) + " (" + command_text(o.frame) +
                                     ")"});
        }
        answer(u, x, out);
        u.ours.pop_front();
        take_theirs(u);
    }
}

// The plug-in's command and the master's differ: one of the two is taken
// off its queue.
void ShadowMatch::parted(Unit& u, ShadowSaid& out) {
    const Ours& o = u.ours.front();
    const Exchange& x = u.theirs.front();
    const std::string key = command_key(x.command);
    if (unasked(u.our_flags, o.frame)) {
        answer_unheard(u, out);  // the master's record is valid: it is further along
    } else if (unasked(u.their_flags, x.command)) {
        master_first_round(u, x, out);
        take_theirs(u);
    } else if (o.key == u.first) {
        take_theirs(u);  // the master is further along: we wait for its round start
    } else {
        if (u.in_step) depart(u, x, out);
        // In step again: a master's command that begins our rounds waits
        // for our next round (ours goes unanswered); any other that we did
        // not send is dropped, and ours waits for the master's next.
        if (key == u.first)
            u.ours.pop_front();
        else
            take_theirs(u);
    }
}

void ShadowMatch::answer(Unit& u, const Exchange& x, ShadowSaid& out) {
    for (const std::string& s : x.strays) out.to_plugin += s + yd::kEOI;
    if (!x.ending_raw.empty())
        out.to_plugin += x.ending_raw + yd::kEOI;
    else
        out.to_plugin += x.cut;  // without its EOI, as it was cut
    if (!x.replied) return;
    u.our_flags.saw(x.command.cid1, x.command.code, x.reply);
    if (u.lacking.erase(command_key(x.command)) != 0)
        out.notes.push_back(
            {x.command.adr, Kind::Progress,
             "shadow: ADR " + yd::hex2(x.command.adr) + ": " + command_meaning(x.command) +
                 " heard; the records have it from round " + std::to_string(u.round)});
}

// A first round's command that the master will not send: the last reply
// heard to it, or one that carries no values, so that the plug-in's round
// goes on and its record keeps that part as it was.
void ShadowMatch::answer_unheard(Unit& u, ShadowSaid& out) {
    const yd::Frame command = u.ours.front().frame;
    u.ours.pop_front();
    const std::string key = command_key(command);
    const auto heard = u.heard.find(key);
    if (heard != u.heard.end()) {
        answer(u, heard->second, out);
        return;
    }
    // The DATAFLAG alone; the DC alarm status has a group count too, which
    // the plug-in reads itself in one of its layouts.
    yd::Frame empty;
    empty.info.assign(command.cid1 == 0x42 ? 2 : 1, 0x00);
    out.to_plugin += yd::encode(command.ver, command.adr, command.cid1, 0x00, empty.info.data(),
                                empty.info.size());
    u.our_flags.saw(command.cid1, command.code, empty);
    if (!u.lacking.insert(key).second) return;
    out.notes.push_back({command.adr, Kind::Lack,
                         "shadow: ADR " + yd::hex2(command.adr) + ": no " +
                             command_meaning(command) +
                             " heard since joining, which a master asks in its first round or "
                             "on a unit's DATAFLAG; the records lack it until the unit flags a "
                             "change (started before the master, the shadow has it)"});
}

// The master sends a status command no DATAFLAG asked for: its first round,
// so it began again. What the shadow's records lack it could now have.
void ShadowMatch::master_first_round(Unit& u, const Exchange& x, ShadowSaid& out) {
    if (!u.in_step || u.lacking.empty() || u.told_restart) return;
    u.told_restart = true;
    out.notes.push_back({x.command.adr, Kind::Progress,
                         "shadow: ADR " + yd::hex2(x.command.adr) + ": the master asks " +
                             yd::command_name(x.command.cid1, x.command.code) +
                             " unflagged, as in its first round (restarted?); the shadow started "
                             "again would have what its records lack"});
}

void ShadowMatch::depart(Unit& u, const Exchange& x, ShadowSaid& out) {
    if (departed_) return;
    departed_ = true;
    const Ours& o = u.ours.front();
    out.notes.push_back({o.frame.adr, Kind::Departure,
                         "shadow: the master departs from the plug-in at round " +
                             std::to_string(o.round) + ", command " + std::to_string(o.position) +
                             ": the master sent " + command_text(x.command) + ", ours " +
                             command_text(o.frame)});
}

// The master's exchange is taken: what its replies decide about its round.
void ShadowMatch::take_theirs(Unit& u) {
    const Exchange& x = u.theirs.front();
    if (x.replied) u.their_flags.saw(x.command.cid1, x.command.code, x.reply);
    u.theirs.pop_front();
}

}  // namespace passive
