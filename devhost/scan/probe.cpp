// SPDX-License-Identifier: Apache-2.0
#include "devhost/scan/probe.h"

#include <algorithm>
#include <set>

#include "sys/parse.h"
#include "sys/text.h"
#include "sys/tty.h"

namespace scan {

namespace {

// Reads the text of a scan request into addresses and speeds, works out how long commands and
// whole scans may wait, and sorts what the line brings back to one command. An Exchange starts
// Waiting and passes characters singly through its reassembler, which makes them noise, an echo,
// the reply or another frame. It leaves Waiting once: through feed when the reply is complete, or
// through tick at the deadline. The caller needs both calls, since feed does not look at the
// deadline.
constexpr int kLowestAddress = 1;
constexpr int kHighestAddress = 254;

// The comma-separated parts of `text` (empty parts kept, to be refused).
std::vector<std::string> parts(const std::string& text) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (;;) {
        const std::size_t comma = text.find(',', from);
        out.push_back(text.substr(from, comma == std::string::npos ? comma : comma - from));
        if (comma == std::string::npos) return out;
        from = comma + 1;
    }
}

bool is_address(const std::string& text, int& out) {
    return sys::parse_whole_number(text, kLowestAddress, kHighestAddress, out);
}

}  // namespace

// 0x4F counts as a command, 0x80 does not; the ranges left over are 0x07 to 0x7F and 0xF0 to 0xFF.
bool is_command_code(uint8_t code) { return !(code <= 0x06 || (code >= 0x80 && code <= 0xEF)); }

bool parse_addresses(const std::string& text, std::vector<int>& out, std::string& error) {
    // The set gives the ascending order and drops duplicates: "5,1-3,2" ends as 1, 2, 3, 5. `out`
    // keeps its old content when a part is refused.
    std::set<int> addresses;
    for (const std::string& part : parts(text)) {
        const std::size_t dash = part.find('-');
        int low = 0, high = 0;
        // A single number is parsed into both ends, so "7" runs through the loop below as 7 to 7.
        // A range may be one address wide, but "8-1" is refused.
        const bool ok = dash == std::string::npos
                            ? is_address(part, low) && is_address(part, high)
                            : is_address(part.substr(0, dash), low) &&
                                  is_address(part.substr(dash + 1), high) && low <= high;
        if (!ok) {
            error = "'" + sys::one_line(part) + "' is no address from " +
                    std::to_string(kLowestAddress) + " to " + std::to_string(kHighestAddress) +
                    " nor a range of them (LOW-HIGH)";
            return false;
        }
        for (int a = low; a <= high; ++a) addresses.insert(a);
    }
    out.assign(addresses.begin(), addresses.end());
    return true;
}

bool parse_bauds(const std::string& text, std::vector<long>& out, std::string& error) {
    // A refused part leaves the speeds before it in `out`, so the list counts only when the result
    // is true.
    out.clear();
    for (const std::string& part : parts(text)) {
        long baud = 0;
        if (!sys::parse_whole_number(part, 1, 4000000, baud) || !sys::baud_supported(baud)) {
            error = "'" + sys::one_line(part) + "' is not one of " + sys::baud_list();
            return false;
        }
        // A linear search instead of a set, because the order given is the order to try:
        // "9600,1200,9600" gives 9600, 1200.
        if (std::find(out.begin(), out.end(), baud) == out.end()) out.push_back(baud);
    }
    return true;
}

std::string address_text(const std::vector<int>& addresses) {
    std::string out;
    for (std::size_t i = 0; i < addresses.size();) {
        // `j` runs to the end of a stretch of consecutive addresses: 1, 2, 3, 200 gives "1-3" and
        // then "200". The list has to be ascending for stretches to be found.
        std::size_t j = i;
        while (j + 1 < addresses.size() && addresses[j + 1] == addresses[j] + 1) ++j;
        out += (out.empty() ? "" : ", ") + std::to_string(addresses[i]);
        if (j > i) out += "-" + std::to_string(addresses[j]);
        i = j + 1;
    }
    return out;
}

double char_time(long baud) { return 10.0 / double(baud); }

// At 9600 baud, 18 characters each way and 0.1 s turnaround: 36 characters take 37.5 ms, so the
// wait is 137.5 ms.
double reply_wait(long baud, std::size_t command_chars, std::size_t reply_chars,
                  double turnaround) {
    return double(command_chars + reply_chars) * char_time(baud) + turnaround;
}

double reply_gap(long baud, double turnaround) { return turnaround + 2 * char_time(baud); }

// With those same numbers: 137.5 ms, 18.75 ms for the reply's characters and a pause of 102.1 ms
// make about 258 ms.
double reply_limit(long baud, std::size_t command_chars, std::size_t reply_chars,
                   double turnaround) {
    return reply_wait(baud, command_chars, reply_chars, turnaround) +
           double(reply_chars) * char_time(baud) + reply_gap(baud, turnaround);
}

double scan_bound(const std::vector<long>& bauds, std::size_t addresses, double turnaround) {
    double total = 0;
    for (long baud : bauds)
        total +=
            double(addresses) * reply_limit(baud, kBareFrameChars, kBareFrameChars, turnaround);
    return total;
}

double unit_bound(const std::vector<long>& bauds, double turnaround) {
    // The slowest case of one speed, not a sum over the speeds; an empty list gives 0.
    double worst = 0;
    for (long baud : bauds)
        worst =
            std::max(worst, 2 * (reply_limit(baud, kBareFrameChars, kBareFrameChars, turnaround) +
                                 reply_limit(baud, kBareFrameChars, kMakerReplyChars, turnaround)));
    return worst;
}

bool decode_maker(const std::vector<uint8_t>& info, MakerInfo& out) {
    // The fixed offsets below read without further checks, so the length has to be exact.
    if (info.size() != kMakerInfoBytes) return false;
    // The texts are padded with spaces or zero bytes.
    auto text = [&](std::size_t at, std::size_t count) {
        std::string s(reinterpret_cast<const char*>(info.data() + at), count);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
        return s;
    };
    constexpr std::size_t kVersionAt = yd::kDeviceNameBytes;
    out.device = text(0, yd::kDeviceNameBytes);
    out.version[0] = info[kVersionAt];
    out.version[1] = info[kVersionAt + 1];
    out.maker = text(kVersionAt + yd::kSoftwareVersionBytes, yd::kMakerNameBytes);
    return true;
}

Exchange::Exchange(const yd::Frame& command, double t, double line_time, double wait, double gap,
                   double limit, bool any_address)
    : command_(command),
      sent_(t),
      line_time_(line_time),
      wait_(wait),
      gap_(gap),
      limit_(std::max(limit, wait)),
      any_address_(any_address) {}

// Early noise is counted within noise as well, not apart from it.
void Exchange::add_noise(std::size_t count, double t) {
    noise_ += count;
    if (t < sent_ + line_time_) early_noise_ += count;
}

// Reading stops at the reply: characters behind it in `data` are not looked at, and a call after
// the end changes nothing.
Exchange::State Exchange::feed(const uint8_t* data, std::size_t count, double t) {
    for (std::size_t i = 0; i < count && state_ == State::Waiting; ++i) {
        const uint8_t b = data[i];
        // Taken before the character is fed, because feeding can open or close a frame.
        const bool was_in = reassembler_.in_frame();
        std::size_t cut = 0;  // the characters of a frame a new SOI cuts short
        if (b == uint8_t(yd::kSOI)) {
            cut = was_in ? in_frame_chars_ : 0;
            soi_ = t;
            in_frame_chars_ = 0;
        } else if (!was_in) {
            add_noise(1, t);
            continue;
        }
        ++in_frame_chars_;
        last_ = t;
        for (const yd::Event& ev : reassembler_.feed(&b, 1)) {
            if (!ev.ok) {
                // A new SOI after 7 characters sets `cut` to 7 and restarts the count at 1. The
                // Truncated error is about the old frame, so 7 become noise and the new SOI does
                // not. Other errors charge the frame this character belongs to.
                add_noise(ev.error == yd::FrameError::Truncated ? cut : in_frame_chars_, t);
                ++bad_frames_;
                continue;
            }
            const yd::Frame& f = ev.frame;
            // Tested before the reply, since an echo has the command's own ADR and CID1 and would
            // otherwise be taken for it.
            const bool echo = f.ver == command_.ver && f.adr == command_.adr &&
                              f.cid1 == command_.cid1 && f.code == command_.code &&
                              f.info == command_.info;
            if (echo) {
                echoed_ = true;
                continue;
            }
            if ((any_address_ || f.adr == command_.adr) && f.cid1 == command_.cid1) {
                reply_ = f;
                // Measured to the SOI and not to `t`, so a long reply's line time does not count.
                // Sent at 10.00 with 0.02 s of line time and an SOI at 10.05 gives 0.03 s.
                latency_ = std::max(0.0, soi_ - (sent_ + line_time_));
                state_ = State::Replied;
            } else {
                others_.push_back(f);
            }
        }
    }
    return state_;
}

Exchange::State Exchange::tick(double now) {
    if (state_ != State::Waiting || now < deadline()) return state_;
    state_ = State::TimedOut;
    // A frame still unfinished made no reply either.
    if (reassembler_.in_frame()) add_noise(in_frame_chars_, soi_);
    return state_;
}

double Exchange::deadline() const {
    // An open frame can move the deadline past `due`, as far as the limit. When that frame ends
    // refused, the deadline falls back to `due`, and the next tick may time out at once.
    const double due = sent_ + wait_;
    return std::min(sent_ + limit_, reassembler_.in_frame() ? std::max(due, last_ + gap_) : due);
}

}  // namespace scan
