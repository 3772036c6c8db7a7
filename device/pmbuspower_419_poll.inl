// pmbuspower_419: settings and the poll sequence.
#pragma once

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdint>
#include <cstdio>
#include <iostream>

template <typename Data, int PubId>
bool pmbuspower_419<Data, PubId>::InitSetting(const Json::Value& settings) {
    namespace js = mirvak_settings;
    if (const Json::Value* app = js::object_member(settings, "appSetting")) {
        const unsigned id = this->data_id_;
        int v = 0;
        if (js::read_number(*app, "has_ac", id, v)) has_ac_ = v != 0;
        if (js::read_number(*app, "has_dc", id, v)) has_dc_ = v != 0;
        if (js::read_number(*app, "no_dc_number", id, v)) no_dc_number_ = v;
        if (js::read_number(*app, "has_a", id, v)) has_a_ = v != 0;
        if (js::read_number(*app, "has_b", id, v)) has_b_ = v != 0;
        if (js::read_number(*app, "has_c", id, v)) has_c_ = v != 0;
        if (js::read_number(*app, "dc_i_adjust", id, v)) dc_i_adjust_ = v;
    }
    this->store_data_id();
    Uni::InitSetting(settings);
    return true;
}

// Whether the pause since the end of the last completed round is over: the
// local clock has advanced by two whole seconds or more since the stamp, or
// was set back before it (polling must not stop for the length of the
// step). A stamp that is no date at all counts as long ago; an unusable
// clock starts no round. The answer changes only with the second of time()
// or with the stamp, so it is worked out again only then: the host asks
// many times a second.
template <typename Data, int PubId>
bool pmbuspower_419<Data, PubId>::pause_over() {
    const std::time_t second = std::time(nullptr);
    if (gate_known_ && second == gate_second_ && this->last_update_ == gate_stamp_)
        return gate_open_;
    boost::posix_time::ptime now;
    bool open = false;
    if (this->clock_.at(second, now)) {
        int64_t elapsed = 0;
        open = !mirvak_clock::elapsed_seconds(this->last_update_, now, elapsed) || elapsed < 0 ||
               elapsed > 1;
    }
    gate_second_ = second;
    gate_stamp_ = this->last_update_;
    gate_known_ = true;
    gate_open_ = open;
    return open;
}

template <typename Data, int PubId>
bool pmbuspower_419<Data, PubId>::RefreshStatus() {
    if (!this->HLXSPDevice::RefreshStatus()) return false;
    if (!pause_over()) {
        this->run_state_ = 10;
        return false;
    }

    const unsigned char analog = float_mode_ ? 0x41 : 0x42;
    if (has_ac_) {
        this->step_ = 0;
        this->write_pmbus_cmd(0x40, analog, &cmd_info_, 1);
    } else {
        this->step_ = 4;
        this->write_pmbus_cmd(0x41, analog);
    }
    return true;
}

template <typename Data, int PubId>
int pmbuspower_419<Data, PubId>::process_payload() {
    const int step = this->step_;
    if (step != 0 && step != 1 && step != 2 && (step < 4 || step > 8)) {
        // No poll reply expected: this answers a control command.
        cmd_result_ = 1;
        return 0;
    }

    // L: INFO bytes, from the character count the host lays out at 4..5.
    const unsigned char* frame = this->frame_;
    const int L = frame ? int(unsigned(frame[4]) | unsigned(frame[5]) << 8) >> 1 : 0;
    const unsigned char* info = frame ? frame + 6 : nullptr;
    // The INFO from byte `off` on; a start past the end gets no bytes.
    auto from = [&](int off) { return info + (off < L ? off : L); };
    auto rest = [&](int off) { return off < L ? L - off : 0; };

    // A reply too short for the leading bytes the sequence reads itself is
    // ignored, as a failed AC analog reply is: nothing decoded, no command,
    // step_ unchanged. No command is outstanding then, so the host's gate
    // lets the next RefreshStatus restart the round.
    int lead = 0;
    if (step == 0 || step == 1 || step == 4) lead = 1;
    if (step == 7) lead = no_dc_number_ == -1 ? 5 : 2;
    if (step == 8 && no_dc_number_ != 1) lead = 2;
    if (L < lead) return 1;

    const bool valid = this->data_ready_ == true;
    const unsigned char analog = float_mode_ ? 0x41 : 0x42;
    auto go = [&](int next, unsigned char cid1, unsigned char cid2) {
        this->step_ = next;
        if (cid1 == 0x40 || (cid1 == 0x42 && this->ver_ == 0x21))
            this->write_pmbus_cmd(cid1, cid2, &cmd_info_, 1);
        else
            this->write_pmbus_cmd(cid1, cid2);
        return 1;
    };
    auto end_round = [&]() {
        this->RoundDone();
        this->step_ = 10;
        this->Reset();
        return 0;
    };
    auto dc_or_end = [&]() { return has_dc_ ? go(7, 0x42, analog) : end_round(); };

    switch (step) {
        case 0: {
            const unsigned char d = info[0];
            const int r = float_mode_ ? this->parse40_41(from(1), rest(1))
                                      : this->parse40_42(from(1), rest(1));
            if (r == -1) return 1;
            if (!valid || (d & 0x10)) return go(1, 0x40, 0x43);
            if (d & 0x01) return go(2, 0x40, 0x44);
            return go(4, 0x41, analog);
        }
        case 1: {
            const unsigned char d = info[0];
            this->parse40_43(from(1), rest(1));
            if (!valid || (d & 0x01)) return go(2, 0x40, 0x44);
            return go(4, 0x41, analog);
        }
        case 2:
            this->parse40_44(from(1), rest(1));
            return go(4, 0x41, analog);
        case 4: {
            rect_data_flag_ = info[0];
            const int r = float_mode_ ? this->parse41_41(from(0), rest(0))
                                      : this->parse41_42(from(0), rest(0));
            std::printf("41_43 %d vs %d\n", L, r);
            if (!valid || (rect_data_flag_ & 0x10)) return go(5, 0x41, 0x43);
            if (rect_data_flag_ & 0x01) return go(6, 0x41, 0x44);
            return dc_or_end();
        }
        case 5:
            this->parse41_43(from(0), rest(0));
            if (!valid || (rect_data_flag_ & 0x01)) return go(6, 0x41, 0x44);
            return dc_or_end();
        case 6:
            this->parse41_44(from(0), rest(0));
            return dc_or_end();
        case 7: {
            const unsigned char d = info[0];
            const unsigned n = info[1];
            std::cout << "pmbuspower_419 PMBUSPOWER_42_41 dc_number:" << n << std::endl;
            if (no_dc_number_ == -1) {
                // Without a count byte INFO[1..4] is the DC voltage; a
                // plausible 48 V bus value settles that layout, for good.
                const float v = rec::f32_le(info + 1);
                no_dc_number_ = (v > 40.0f && v < 60.0f) ? 1 : 2;
            }
            if (no_dc_number_ == 1) {
                if (float_mode_)
                    this->parse42_41(from(1), rest(1));
                else
                    this->parse42_42(from(1), rest(1));
            } else {
                const int r = float_mode_ ? this->parse42_41(from(2), rest(2))
                                          : this->parse42_42(from(2), rest(2));
                // Without the first group's length the second has no start.
                if (n >= 2 && r >= 0 && r <= rest(2)) {
                    if (float_mode_)
                        this->parse42_41_2(from(2 + r), rest(2 + r));
                    else
                        this->parse42_42_2(from(2 + r), rest(2 + r));
                }
            }
            if (!valid || (d & 0x11)) return go(8, 0x42, 0x44);
            return end_round();
        }
        case 8:
        default: {
            if (no_dc_number_ == 1) {
                this->parse42_44(from(1), rest(1));
            } else {
                const unsigned n = info[1];
                std::cout << "pmbuspower_419 PMBUSPOWER_42_44 dc_number:" << n << std::endl;
                const int r = this->parse42_44(from(2), rest(2));
                if (n >= 2 && r >= 0 && r <= rest(2)) this->parse42_44_2(from(2 + r), rest(2 + r));
            }
            return end_round();
        }
    }
}
