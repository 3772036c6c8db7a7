// SPDX-License-Identifier: Apache-2.0
#include "powersim/unit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "record/encoding.h"

namespace powersim {

namespace {

// answer() treats a CID2 from kFloatAnalog to kAlarmStatus as one range and sends anything outside
// it to control(), so these four codes must stay consecutive and in this order.
constexpr uint8_t kFloatAnalog = 0x41;
constexpr uint8_t kFixedAnalog = 0x42;
constexpr uint8_t kSwitchStatus = 0x43;
constexpr uint8_t kAlarmStatus = 0x44;
constexpr uint8_t kRemoteControl = 0x45;
constexpr uint8_t kSetParameter = 0x48;
constexpr uint8_t kGetClock = 0x4D;
constexpr uint8_t kSetClock = 0x4E;
using yd::kGetAddress;
using yd::kGetMakerInfo;
using yd::kGetVersion;

// Remote control (CID1 0x41, CID2 0x45) command types. The second INFO byte
// of a module command is the module number, counting from 1; the charge
// commands act on every module, whatever their second byte.
constexpr uint8_t kModuleOffCommand = 0xE5;
constexpr uint8_t kModuleOnCommand = 0xE6;
constexpr uint8_t kFloatChargeCommand = 0x1F;
constexpr uint8_t kEqualiseChargeCommand = 0x10;
constexpr uint8_t kTestChargeCommand = 0x11;

// The result indexes flags_, last_switches_ and last_alarms_, whose three slots follow the CID1
// order from kAcGroup to kDcGroup. A CID1 outside that range gives -1, which must be ruled out
// before indexing.
int group_index(uint8_t cid1) {
    return cid1 >= kAcGroup && cid1 <= kDcGroup ? cid1 - kAcGroup : -1;
}

// Builds a reply with empty INFO. It also serves successes: with kRtnOk it is a bare
// acknowledgement, or the start of a reply whose INFO is filled in afterwards.
Reply error_reply(uint8_t cid1, uint8_t rtn) {
    Reply r;
    r.cid1 = cid1;
    r.rtn = rtn;
    return r;
}

// Selectors that are given must all hold. The time window is half open: with from 10 and to 20 the
// fault applies at 10 but no longer at 20. The `times` limit is not judged here, since send()
// keeps the use counts.
bool fault_applies(const Fault& f, uint64_t reply, double now, const yd::Frame& command) {
    if (f.reply && *f.reply != reply) return false;
    if (f.from && now < *f.from) return false;
    if (f.to && now >= *f.to) return false;
    if (f.cid1 >= 0 && f.cid1 != command.cid1) return false;
    if (f.cid2 >= 0 && f.cid2 != command.code) return false;
    return true;
}

// The frame with its CHKSUM one off, so that the far end refuses it.
void spoil_checksum(std::string& wire) {
    if (wire.size() < 6) return;
    const std::size_t at = wire.size() - 5;  // four hex digits before EOI
    // std::stoul throws on text that is not hex, so this must see the whole encoded frame, before
    // it is cut or has garbage put in front. The sum wraps in 16 bits: FFFF becomes 0000.
    const unsigned sum = unsigned(std::stoul(wire.substr(at, 4), nullptr, 16));
    char hex[5];
    std::snprintf(hex, sizeof hex, "%04X", (sum + 1) & 0xFFFF);
    wire.replace(at, 4, hex);
}

}  // namespace

Unit::Unit() : Unit(Scenario()) {}

Unit::Unit(Scenario scenario) : scenario_(std::move(scenario)) {
    timeline_ = scenario_.events;
    // values() stops at the first future event and record() searches by time, so both need this
    // order. The stable sort keeps events of equal time in file order, so the one listed last is
    // applied last and wins.
    std::stable_sort(timeline_.begin(), timeline_.end(),
                     [](const Event& a, const Event& b) { return a.at < b.at; });
    // One counter per fault, matched by index in scenario_.faults.
    fault_uses_.assign(scenario_.faults.size(), 0);
    if (scenario_.config.clock) {
        clock_base_ = double(*scenario_.config.clock);
    } else {
        // The local date and time fields of now, kept on the UTC scale.
        const time_t t = std::time(nullptr);
        std::tm tm{};
        localtime_r(&t, &tm);
        // timegm reads the local fields as if they were UTC, so a start at 14:30 local time comes
        // back as 14:30 from gmtime_r in clock().
        clock_base_ = double(timegm(&tm));
    }
}

// Replays the timeline over the starting values on each call and stores nothing. Remote commands
// therefore show up here only through the events record() adds.
Values Unit::values(double now) const {
    Values v = scenario_.values;
    for (const Event& e : timeline_) {
        if (e.at > now) break;
        // An event at 10 with `over` 20 is a quarter done at 15, and stays at 1.0 from 30 on. A
        // zero `over` skips the division and takes full effect at once. Each event moves on from
        // what the earlier ones give at this same `now`, so overlapping ramps build on each other.
        const double fraction = e.over > 0 ? std::min(1.0, (now - e.at) / e.over) : 1.0;
        for (const Assignment& a : e.set) apply(v, a, fraction);
    }
    return v;
}

// Raises a group's change flags when its states differ from the previous sample. Flags only
// accumulate here; send() clears them once a status reply has gone out.
void Unit::sample(const Values& v) {
    for (int g = 0; g < 3; ++g) {
        const uint8_t cid1 = uint8_t(kAcGroup + g);
        std::vector<uint8_t> switches = switch_states(v, cid1);
        std::vector<uint8_t> alarms = alarm_states(v, cid1);
        // The first sample only sets the baseline, so the starting states do not count as a
        // change.
        if (sampled_) {
            if (switches != last_switches_[g]) flags_[g] |= kSwitchChanged;
            if (alarms != last_alarms_[g]) flags_[g] |= kAlarmChanged;
        }
        last_switches_[g] = std::move(switches);
        last_alarms_[g] = std::move(alarms);
    }
    sampled_ = true;
}

// Samples between commands, so that a state which changes and returns before the next command can
// still raise its flag. It is missed if no sample falls while it differs.
void Unit::tick(double now) { sample(values(now)); }

uint8_t Unit::data_flag(uint8_t cid1) const {
    const int g = group_index(cid1);
    return g < 0 ? 0 : flags_[g];
}

std::optional<float> Unit::parameter(uint8_t selector) const {
    const auto it = scenario_.config.parameters.find(selector);
    if (it == scenario_.config.parameters.end()) return std::nullopt;
    return it->second;
}

std::tm Unit::clock(double now) const {
    // floor rather than a plain cast, which would round a negative sum towards zero: -0.5 must
    // give second -1, not 0.
    const time_t t = time_t(std::floor(clock_base_ + now));
    std::tm tm{};
    gmtime_r(&t, &tm);
    return tm;
}

bool Unit::ended(double now) const {
    return scenario_.config.duration > 0 && now >= scenario_.config.duration;
}

// upper_bound places the new event behind those of the same time, so a command wins over a
// scenario event due at that moment: at 10, among events at 5, 10, 10 and 20, it goes in before
// the 20. `over` stays 0, so it acts at once.
void Unit::record(double now, std::vector<Assignment> set) {
    Event e;
    e.at = now;
    e.set = std::move(set);
    const auto at = std::upper_bound(timeline_.begin(), timeline_.end(), now,
                                     [](double t, const Event& x) { return t < x.at; });
    timeline_.insert(at, std::move(e));
}

bool Unit::wants_info(uint8_t cid1, std::size_t size) const {
    // AC commands carry one INFO byte; rectifier commands none; DC commands
    // none, or one under version 0x21.
    if (cid1 == kAcGroup) return size == 1;
    if (cid1 == kRectGroup) return size == 0;
    return size == 0 || (size == 1 && scenario_.config.version == 0x21);
}

// Relies on answer() having checked the group, the CID2 range and the INFO length, so g is a valid
// index here.
Reply Unit::analog_or_status(uint8_t cid1, uint8_t cid2, const Values& v) {
    const int g = group_index(cid1);
    const Form form = cid2 == kFloatAnalog ? Form::Float : Form::Fixed;
    const bool count_byte = scenario_.config.dc_count_byte;
    Reply r;
    r.cid1 = cid1;
    // The flag byte is written before send() clears anything, so the status reply that
    // acknowledges a change still reports it.
    r.info.byte(flags_[g]);
    // Only notes which flag this reply settles. send() does the clearing, because a fault may yet
    // replace the reply with an error.
    if (cid2 == kSwitchStatus) r.clears = kSwitchChanged;
    if (cid2 == kAlarmStatus) r.clears = kAlarmChanged;
    switch (cid1) {
        case kAcGroup:
            if (cid2 == kSwitchStatus)
                ac_switches(r.info, v.ac);
            else if (cid2 == kAlarmStatus)
                ac_alarms(r.info, v.ac);
            else
                ac_analog(r.info, v.ac, form);
            break;
        case kRectGroup:
            if (cid2 == kSwitchStatus)
                rect_switches(r.info, v.rect);
            else if (cid2 == kAlarmStatus)
                rect_alarms(r.info, v.rect);
            else
                rect_analog(r.info, v.rect, form);
            break;
        default:
            if (cid2 == kAlarmStatus)
                dc_alarms(r.info, v.dc, count_byte);
            else
                dc_analog(r.info, v.dc, count_byte, form);
            break;
    }
    return r;
}

// The clock commands are taken under each of the three groups, parameters only under DC and remote
// control only under the rectifier group. Each branch checks the INFO length before reading any
// byte of it.
Reply Unit::control(const yd::Frame& cmd, double now) {
    const std::vector<uint8_t>& info = cmd.info;
    if (cmd.code == kGetClock) {
        if (!info.empty()) return error_reply(cmd.cid1, kRtnFormat);
        const std::tm tm = clock(now);
        const int year = tm.tm_year + 1900;
        Reply r = error_reply(cmd.cid1, kRtnOk);
        // The year takes two bytes, high byte first: 2024 goes out as 0x07 0xE8.
        for (int b :
             {year >> 8, year & 0xFF, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec})
            r.info.byte(uint8_t(b));
        return r;
    }
    if (cmd.code == kSetClock) {
        if (info.size() != 7) return error_reply(cmd.cid1, kRtnFormat);
        int64_t t = 0;
        if (!clock_seconds(info[0] << 8 | info[1], info[2], info[3], info[4], info[5], info[6], t))
            return error_reply(cmd.cid1, kRtnInvalidData);
        // clock() adds `now` back, so the new time holds from this moment: setting 1000 at
        // scenario time 30 stores 970, and at 40 the clock reads 1010.
        clock_base_ = double(t) - now;
        return error_reply(cmd.cid1, kRtnOk);
    }
    if (cmd.cid1 == kDcGroup && cmd.code == kSetParameter) {
        if (info.size() != 5) return error_reply(cmd.cid1, kRtnFormat);
        // Byte 0 is the selector; the value is read from the bytes after it.
        const float value = rec::f32_le(info.data() + 1);
        if (!std::isfinite(value)) return error_reply(cmd.cid1, kRtnInvalidData);
        scenario_.config.parameters[info[0]] = value;
        return error_reply(cmd.cid1, kRtnOk);
    }
    if (cmd.cid1 == kRectGroup && cmd.code == kRemoteControl) {
        if (info.size() != 2) return error_reply(cmd.cid1, kRtnFormat);
        const std::size_t modules = scenario_.values.rect.modules.size();
        Assignment a;
        switch (info[0]) {
            case kModuleOffCommand:
            case kModuleOnCommand:
                // Modules count from 1 on the line but from 0 in paths, so module 3 becomes
                // "rect.modules.2.state.0". Refusing 0 here keeps the subtraction from giving -1.
                if (info[1] < 1 || info[1] > modules) return error_reply(cmd.cid1, kRtnInvalidData);
                a.path = "rect.modules." + std::to_string(info[1] - 1) + ".state.0";
                a.number = info[0] == kModuleOnCommand ? kModuleOn : kModuleOff;
                break;
            case kFloatChargeCommand:
            case kEqualiseChargeCommand:
            case kTestChargeCommand:
                if (modules == 0) return error_reply(cmd.cid1, kRtnInvalidData);
                a.path = "rect.modules.*.state.2";
                a.number = info[0] == kFloatChargeCommand      ? kFloatCharge
                           : info[0] == kEqualiseChargeCommand ? kEqualiseCharge
                                                               : kTestCharge;
                break;
            default:
                return error_reply(cmd.cid1, kRtnInvalidData);
        }
        // Recorded as an event rather than written into the starting values, so it overrides
        // earlier events while later ones can still override it. answer() has already sampled, so
        // a resulting change is noticed at the next tick or command.
        record(now, {a});
        return error_reply(cmd.cid1, kRtnOk);
    }
    return error_reply(cmd.cid1, kRtnCommandInvalid);
}

Reply Unit::common(const yd::Frame& cmd) const {
    if (!cmd.info.empty()) return error_reply(cmd.cid1, kRtnFormat);
    Reply r = error_reply(cmd.cid1, kRtnOk);
    if (cmd.code != kGetMakerInfo) return r;  // the address: the reply's ADR says it
    const Config& c = scenario_.config;
    auto text = [&](const std::string& s, std::size_t width) {
        // Pads a short text with spaces and cuts a long one at `width`, so the fields after it
        // keep their positions.
        for (std::size_t i = 0; i < width; ++i) r.info.byte(i < s.size() ? uint8_t(s[i]) : ' ');
    };
    text(c.device_name, yd::kDeviceNameBytes);
    r.info.byte(c.software_version[0]);
    r.info.byte(c.software_version[1]);
    text(c.maker_name, yd::kMakerNameBytes);
    return r;
}

Reply Unit::answer(const yd::Frame& cmd, double now) {
    const Values v = values(now);
    // Sampling comes before any check, so the flags in this reply cover changes up to `now`, and
    // even a refused command updates them.
    sample(v);
    // Asking for the protocol version is how a master learns it, so the
    // reply (under the unit's own VER) answers any VER.
    if (cmd.code == kGetVersion)
        return error_reply(cmd.cid1, cmd.info.empty() ? kRtnOk : kRtnFormat);
    if (cmd.ver != scenario_.config.version) return error_reply(cmd.cid1, kRtnVersion);
    if (cmd.code == kGetAddress || cmd.code == kGetMakerInfo) return common(cmd);
    // Comes after the address and maker queries, which are thus answered under any CID1, and
    // before the code that uses the group as an index.
    if (group_index(cmd.cid1) < 0) return error_reply(cmd.cid1, kRtnCommandInvalid);
    const uint8_t cid2 = cmd.code;
    if (cid2 < kFloatAnalog || cid2 > kAlarmStatus) return control(cmd, now);
    const Forms forms = scenario_.config.forms;
    if ((cmd.cid1 == kDcGroup && cid2 == kSwitchStatus) ||
        (cid2 == kFloatAnalog && forms == Forms::Fixed) ||
        (cid2 == kFixedAnalog && forms == Forms::Float))
        return error_reply(cmd.cid1, kRtnCommandInvalid);
    if (!wants_info(cmd.cid1, cmd.info.size())) return error_reply(cmd.cid1, kRtnFormat);
    return analog_or_status(cmd.cid1, cid2, v);
}

Output Unit::send(const yd::Frame& cmd, Reply reply, double now) {
    // Replies count from 1, and ones that a fault then silences count too.
    const uint64_t n = ++replies_;
    std::vector<const Fault*> faults;
    for (std::size_t i = 0; i < scenario_.faults.size(); ++i) {
        const Fault& f = scenario_.faults[i];
        if (!fault_applies(f, n, now, cmd)) continue;
        if (f.times && fault_uses_[i] >= *f.times) continue;
        // A use is counted once the fault is selected, even if Silence or an earlier fault of the
        // same kind keeps it from showing.
        ++fault_uses_[i];
        faults.push_back(&f);
    }
    auto find = [&](FaultKind kind) -> const Fault* {
        for (const Fault* f : faults)
            if (f->kind == kind) return f;
        return nullptr;
    };

    // Must precede the clearing of flags: when an error RTN replaces a status reply, its change
    // flags stay set for the next read.
    if (const Fault* f = find(FaultKind::ReturnCode)) {
        reply = error_reply(reply.cid1, f->code);
    }
    // A status reply that went out counts as read, also when the line then
    // spoils it; an error reply reads nothing.
    const int g = group_index(reply.cid1);
    if (reply.rtn == kRtnOk && g >= 0) flags_[g] &= uint8_t(~reply.clears);

    uint8_t adr = scenario_.config.address;
    if (const Fault* f = find(FaultKind::WrongAddress))
        adr = f->address >= 0 ? uint8_t(f->address) : uint8_t(adr + 1);
    std::string wire =
        encode_reply(scenario_.config.version, adr, reply.cid1, reply.rtn, reply.info);

    // Returns after the flags and counters are updated, and also drops any Noise or Burst chosen
    // for this reply.
    if (find(FaultKind::Silence)) return {};
    if (find(FaultKind::BadChecksum)) spoil_checksum(wire);
    if (const Fault* f = find(FaultKind::Truncate)) {
        // Never the EOI: the frame stops part way.
        const std::size_t keep = f->keep >= 0 ? std::size_t(f->keep) : wire.size() / 2;
        // At least the last character goes: with a frame of 18, a `keep` of 100 leaves 17, and the
        // default leaves 9.
        wire.resize(std::min(keep, wire.size() - 1));
    }
    // Taken after checksum and truncation faults but before garbage, so a doubled reply repeats
    // the damaged frame without the noise, and in one piece.
    const std::string frame = wire;
    if (const Fault* f = find(FaultKind::Garbage)) wire.insert(0, f->garbage);
    if (wire.empty()) return {};

    double delay = scenario_.config.reply_delay;
    if (const Fault* f = find(FaultKind::Delay)) delay += f->delay;
    Output out;
    // Noise in the turnaround goes first; the reply then takes its own time
    // from when the noise has gone.
    if (const Fault* f = find(FaultKind::Noise)) out.push_back(Chunk{f->after, f->garbage});
    const Fault* split = find(FaultKind::Split);
    // No more pieces than characters, so that no chunk is empty.
    const std::size_t pieces =
        split ? std::min<std::size_t>(std::size_t(split->pieces), wire.size()) : 1;
    std::size_t start = 0;
    for (std::size_t i = 0; i < pieces; ++i) {
        // Multiplying before dividing spreads the remainder and makes the last piece end exactly
        // at the end: 10 characters in 3 pieces end at 3, 6 and 10.
        const std::size_t end = wire.size() * (i + 1) / pieces;
        out.push_back(Chunk{i == 0 ? delay : split->pause, wire.substr(start, end - start)});
        start = end;
    }
    if (const Fault* f = find(FaultKind::Doubled))
        if (!frame.empty()) out.push_back(Chunk{f->after, frame});
    if (const Fault* f = find(FaultKind::Burst)) {
        // Another master polling a unit of its own: ADR one above this one's.
        const std::string burst = !f->garbage.empty()
                                      ? f->garbage
                                      : yd::encode(scenario_.config.version, uint8_t(address() + 1),
                                                   0x40, kGetVersion, nullptr, 0);
        out.push_back(Chunk{f->after, burst});
    }
    return out;
}

// One call can complete several frames; their replies are joined in order, all worked out for the
// same `now`. Skipped frames get no reply number and use up no faults.
Output Unit::handle(const uint8_t* data, std::size_t count, double now) {
    Output out;
    for (const yd::Event& ev : reassembler_.feed(data, count)) {
        // A frame that fails its checks names no address the unit can trust.
        if (!ev.ok || ev.frame.adr != scenario_.config.address) continue;
        Output one = command(ev.frame, now);
        out.insert(out.end(), one.begin(), one.end());
    }
    return out;
}

// Does not check the address or the frame's validity; handle() does that before calling it.
Output Unit::command(const yd::Frame& frame, double now) {
    return send(frame, answer(frame, now), now);
}

Output Unit::handle(const std::string& bytes, double now) {
    return handle(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), now);
}

}  // namespace powersim
