// SPDX-License-Identifier: Apache-2.0
#include "devhost/monitor/decode.h"

#include "record/decoders.h"

namespace monitor {

namespace {

// The plug-in's current scale for floating-point DC replies, at its default.
constexpr int kCurrentScale = 1;

// Without a DC count byte INFO[1..4] is the first group's voltage; a
// plausible 48 V bus value there tells that layout (floating-point form
// only: the fixed-point form is taken to carry the count).
bool dc_without_count(const std::vector<uint8_t>& info, bool float_form) {
    if (!float_form || info.size() < 5) return false;
    const float v = rec::f32_le(info.data() + 1);
    return v > 40.0f && v < 60.0f;
}

}  // namespace

std::vector<const char*> decode_reply(uint8_t cid1, uint8_t cid2, const std::vector<uint8_t>& info,
                                      mirvak_Data_t& record) {
    if (cid2 < 0x41 || cid2 > 0x44 || info.empty()) return {};
    const uint8_t* p = info.data();
    const int len = int(info.size());
    const bool float_form = cid2 == 0x41;
    switch (cid1) {
        case 0x40:  // from the byte after DATAFLAG
            if (cid2 == 0x43) rec::decode_ac_switch(record.ac, p + 1, len - 1);
            else if (cid2 == 0x44) rec::decode_ac_alarm(record.ac, p + 1, len - 1);
            else if (float_form) rec::decode_ac_analog<rec::FloatForm>(record.ac, p + 1, len - 1);
            else rec::decode_ac_analog<rec::WholeForm>(record.ac, p + 1, len - 1);
            return {"ac"};
        case 0x41:  // from DATAFLAG on
            if (cid2 == 0x43) rec::decode_rc_switch(record.rc, p, len);
            else if (cid2 == 0x44) rec::decode_rc_alarm(record.rc, p, len);
            else if (float_form) rec::decode_rc_analog<rec::FloatForm>(record.rc, p, len);
            else rec::decode_rc_analog<rec::WholeForm>(record.rc, p, len);
            return {"rc"};
        case 0x42: {
            if (cid2 == 0x43) return {};
            auto one = [&](mirvak_dc_t& dc, int from) {
                if (from > len) return -1;
                if (cid2 == 0x44) return rec::decode_dc_alarm(dc, p + from, len - from);
                if (float_form)
                    return rec::decode_dc_analog<rec::FloatForm>(dc, kCurrentScale, p + from, len - from);
                return rec::decode_dc_analog<rec::HundredthsForm>(dc, kCurrentScale, p + from,
                                                                  len - from);
            };
            if (dc_without_count(info, float_form) || len < 2) {
                one(record.dc, 1);
                return {"dc"};
            }
            const int used = one(record.dc, 2);
            // Without the first group's length the second has no start.
            if (info[1] >= 2 && used >= 0 && used <= len - 2) {
                one(record.dc2, 2 + used);
                return {"dc", "dc2"};
            }
            return {"dc"};
        }
        default:
            return {};
    }
}

}  // namespace monitor
