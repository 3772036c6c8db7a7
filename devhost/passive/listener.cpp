// SPDX-License-Identifier: Apache-2.0
#include "devhost/passive/listener.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "protocol/hex.h"

namespace passive {

namespace {

// Garbage is shown up to this many characters (as hex); the count is whole.
// A run of it is said at least once a second.
constexpr std::size_t kGarbageShown = 32;

using yd::hex2;

// The histogram's bins: below 0.1 ms, then 1 % wide up to 1000 s, then above.
constexpr double kLowest = 1e-4;
constexpr double kRatio = 1.01;
const double kLogRatio = std::log(kRatio);
const std::size_t kBins = 2 + std::size_t(std::ceil(std::log(1e7) / kLogRatio));

std::size_t bin_of(double v) {
    if (!(v >= kLowest)) return 0;
    const double i = 1 + std::floor(std::log(v / kLowest) / kLogRatio);
    return i < double(kBins - 1) ? std::size_t(i) : kBins - 1;
}

// The middle of a bin, on the log scale.
double middle_of(std::size_t bin) {
    return bin == 0 ? kLowest / 2 : kLowest * std::pow(kRatio, double(bin) - 0.5);
}

// A kind at an address is said at most once a second; the rest are counted.
constexpr double kRepeatWindow = 1.0;

}  // namespace

const char* group_name(uint8_t cid1) {
    switch (cid1) {
        case 0x40:
            return "AC distribution";
        case 0x41:
            return "rectifiers";
        case 0x42:
            return "DC distribution";
        default:
            return "";
    }
}

const char* operation_name(uint8_t cid2) {
    switch (cid2) {
        case 0x41:
            return "analog values, floating point";
        case 0x42:
            return "analog values, fixed point";
        case 0x43:
            return "switch status";
        case 0x44:
            return "alarm status";
        case 0x45:
            return "remote control";
        case 0x48:
            return "set parameter, floating point";
        case 0x4D:
            return "get clock";
        case 0x4E:
            return "set clock";
        case 0x4F:
            return "get protocol version";
        case 0x50:
            return "get address";
        case 0x51:
            return "get maker information";
        default:
            return "";
    }
}

bool is_return_code(uint8_t code) { return code <= 0x06 || (code >= 0x80 && code <= 0xEF); }

void LatencyHistogram::add(double seconds) {
    if (bins_.empty()) bins_.assign(kBins, 0);
    ++bins_[bin_of(seconds)];
    min_ = count_ == 0 ? seconds : std::min(min_, seconds);
    max_ = count_ == 0 ? seconds : std::max(max_, seconds);
    ++count_;
}

double LatencyHistogram::quantile(double q) const {
    if (count_ == 0) return 0;
    const uint64_t rank =
        std::max<uint64_t>(1, uint64_t(std::ceil(std::max(0.0, q) * double(count_))));
    if (rank == 1) return min_;
    if (rank >= count_) return max_;
    uint64_t seen = 0;
    for (std::size_t i = 0; i < bins_.size(); ++i) {
        seen += bins_[i];
        if (seen >= rank) return std::min(max_, std::max(min_, middle_of(i)));
    }
    return max_;
}

void Listener::anomaly(Heard& out, double t, const std::string& kind, int address,
                       const std::string& detail) {
    if (address >= 0) ++stats_[address].errors[kind];
    const auto [it, first] = repeats_.try_emplace({kind, address});
    Repeats& r = it->second;
    if (!first && t < r.since + kRepeatWindow) {
        ++r.held;
        r.detail = detail;
        return;
    }
    if (r.held > 0) flush_repeats(t, false, out);
    r.since = t;
    out.anomalies.push_back(Anomaly{t, kind, address, detail});
}

// The repeats held whose second is over (`all`: every one), each as one
// anomaly that counts them.
void Listener::flush_repeats(double now, bool all, Heard& out) {
    for (auto& [key, r] : repeats_) {
        if (r.held == 0 || (!all && now < r.since + kRepeatWindow)) continue;
        char head[96];
        std::snprintf(head, sizeof head,
                      "%llu more in the second from %.3f s; the last: ", (unsigned long long)r.held,
                      r.since);
        out.anomalies.push_back(Anomaly{std::min(now, r.since + kRepeatWindow), key.first,
                                        key.second, head + r.detail, r.held});
        r.held = 0;
        r.detail.clear();
    }
}

void Listener::flush_garbage(Heard& out) {
    if (garbage_ == 0) return;
    std::string detail =
        std::to_string(garbage_) + " characters outside frames: " +
        yd::hex(reinterpret_cast<const uint8_t*>(garbage_shown_.data()), garbage_shown_.size());
    if (garbage_ > kGarbageShown) detail += "...";
    // Characters with the top bit set are no character of this protocol:
    // two talkers at once, or a wrong speed.
    const int address = pending_ ? current_.command.adr : -1;
    const bool high = garbage_high_;
    garbage_ = 0;
    garbage_high_ = false;
    garbage_shown_.clear();
    anomaly(out, garbage_t_, high ? "collision" : "garbage", address, detail);
}

void Listener::feed(const uint8_t* data, std::size_t count, double t, Heard& out) {
    for (std::size_t i = 0; i < count; ++i) {
        const uint8_t b = data[i];
        ++bytes_;
        if (first_ < 0) first_ = t;
        const bool was_in = reassembler_.in_frame();
        const double soi = soi_;
        if (b == uint8_t(yd::kSOI)) {
            flush_garbage(out);
            soi_ = t;
        } else if (!was_in) {
            if (garbage_ > 0 && t >= garbage_t_ + kRepeatWindow) flush_garbage(out);
            if (garbage_ == 0) garbage_t_ = t;
            ++garbage_;
            ++noise_;
            garbage_high_ = garbage_high_ || b >= 0x80;
            if (garbage_shown_.size() < kGarbageShown) garbage_shown_.push_back(char(b));
            continue;
        } else if (b != uint8_t(yd::kEOI) && raw_.size() <= yd::kMaxFrameRead) {
            raw_.push_back(char(b));
        }
        // An SOI inside a frame ends the one cut short, then begins its own.
        for (const yd::Event& ev : reassembler_.feed(&b, 1)) {
            frame(ev, raw_, soi, t, out);
            raw_.clear();
        }
        if (b == uint8_t(yd::kSOI)) raw_.assign(1, yd::kSOI);
    }
}

void Listener::close_command(const std::string& failure, Heard& out) {
    current_.failure = failure;
    out.exchanges.push_back(current_);
    pending_ = false;
    missed_ = !failure.empty();
    missed_adr_ = current_.command.adr;
    missed_cid1_ = current_.command.cid1;
}

void Listener::frame(const yd::Event& ev, const std::string& raw, double soi, double t,
                     Heard& out) {
    if (!ev.ok) {
        const std::string why = std::string("bad frame: ") + yd::to_string(ev.error);
        if (pending_) {
            current_.ending_raw = raw;
            anomaly(out, t, "bad_frame", current_.command.adr, why);
            close_command(why, out);
        } else {
            anomaly(out, t, "bad_frame", -1, why);
        }
        return;
    }
    const yd::Frame& f = ev.frame;
    if (!is_return_code(f.code)) {
        // A command: one still waiting got no reply before it.
        if (pending_) {
            anomaly(out, soi, "time-out", current_.command.adr, "no reply before the next command");
            close_command("time-out", out);
        }
        current_ = Exchange{};
        current_.t = t;
        current_.command = f;
        current_.command_raw = raw;
        pending_ = true;
        ++stats_[f.adr].commands;
        return;
    }
    const std::string who = "ADR " + hex2(f.adr) + " CID1 " + hex2(f.cid1);
    if (pending_ && f.adr == current_.command.adr && f.cid1 == current_.command.cid1) {
        current_.replied = true;
        current_.reply = f;
        current_.ending_raw = raw;
        current_.latency = std::max(0.0, soi - current_.t);
        UnitStats& s = stats_[f.adr];
        if (f.code == 0) ++s.replies;
        s.latencies.add(current_.latency);
        if (f.code != 0)
            anomaly(out, t, "rtn", f.adr, "RTN " + hex2(f.code) + ", " + yd::rtn_meaning(f.code));
        const uint8_t cid2 = current_.command.code;
        if (f.code == 0 && cid2 >= 0x41 && cid2 <= 0x44 && !f.info.empty() && (f.info[0] & 0x11)) {
            std::string what = (f.info[0] & 0x10) ? "switch" : "";
            if (f.info[0] & 0x01) what += what.empty() ? "alarm" : " and alarm";
            anomaly(out, t, "data_waiting", f.adr,
                    "DATAFLAG " + hex2(f.info[0]) + ": new " + what + " data is waiting");
        }
        close_command("", out);
        missed_ = false;
        return;
    }
    if (missed_ && f.adr == missed_adr_ && f.cid1 == missed_cid1_) {
        anomaly(out, t, "late_reply", f.adr,
                "a reply from " + who + " after its command was given up");
    } else if (pending_) {
        current_.strays.push_back(raw);
        anomaly(out, t, f.adr != current_.command.adr ? "wrong_address" : "wrong_group",
                current_.command.adr,
                "a reply from " + who + " while " + hex2(current_.command.adr) + " was asked");
    } else {
        anomaly(out, t, "unasked_reply", f.adr,
                "a reply from " + who + " that no command asked for");
    }
}

void Listener::tick(double now, Heard& out) {
    flush_repeats(now, false, out);
    if (garbage_ > 0 && now >= garbage_t_ + kRepeatWindow) flush_garbage(out);
    if (!pending_ || now < current_.t + timeout_) return;
    // A reply under way gets the time-out again from its SOI.
    if (reassembler_.in_frame() && now < soi_ + timeout_) return;
    const bool cut = reassembler_.in_frame();
    if (cut) {
        current_.cut = raw_;
        reassembler_.reset();
        raw_.clear();
    }
    flush_garbage(out);
    anomaly(out, now, "time-out", current_.command.adr,
            cut ? "a reply cut short" : "no reply within the time-out");
    close_command("time-out", out);
}

void Listener::finish(double now, Heard& out) {
    flush_garbage(out);
    if (pending_) {
        if (reassembler_.in_frame()) current_.cut = raw_;
        close_command(kStopped, out);
    }
    reassembler_.reset();
    raw_.clear();
    flush_repeats(now, true, out);
}

double Listener::next_deadline() const {
    double next = std::numeric_limits<double>::infinity();
    if (pending_) {
        const double due = current_.t + timeout_;
        next = reassembler_.in_frame() ? std::max(due, soi_ + timeout_) : due;
    }
    if (garbage_ > 0) next = std::min(next, garbage_t_ + kRepeatWindow);
    for (const auto& [key, r] : repeats_)
        if (r.held > 0) next = std::min(next, r.since + kRepeatWindow);
    return next;
}

double Listener::utilisation(double now) const {
    if (first_ < 0 || now <= first_) return 0;
    return std::min(1.0, double(bytes_) * char_time_ / (now - first_));
}

}  // namespace passive
