// SPDX-License-Identifier: Apache-2.0
#include "powersim/replies.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "protocol/yd1363.h"
#include "record/encoding.h"

namespace powersim {

// Lays out the INFO bytes of the replies and wraps them in a reply frame. Each builder appends
// fields to an Info in line order, with a count before each list of variable length, except the DC
// groups when the count byte is left out. Info keeps two lists of equal length, the bytes and a
// mark for those that go out as spaces; push is the one place that extends them, which keeps them
// in step. encode_reply hands both to the protocol encoder.
void Info::push(uint8_t b, bool blank) {
    bytes_.push_back(b);
    blank_.push_back(blank ? 1 : 0);
}

void Info::byte(uint8_t b) { push(b, false); }

void Info::value(const Reading& r, Form form) {
    const std::size_t width = form == Form::Float ? 4 : 2;
    if (!r) {
        // What the far end decodes from a pair of spaces.
        for (std::size_t i = 0; i < width; ++i) push(0x20, true);
        return;
    }
    uint8_t b[4];
    if (form == Form::Float) {
        rec::put_f32_le(b, *r);
    } else {
        // 53.5 becomes 5350, which is 0x14E6, and goes out as 0x14 then 0xE6.
        const uint16_t v = fixed_point(*r);
        b[0] = uint8_t(v >> 8);
        b[1] = uint8_t(v);
    }
    for (std::size_t i = 0; i < width; ++i) push(b[i], false);
}

uint16_t fixed_point(float value) {
    // Rounded, not cut: 2.29 held as a float and multiplied by 100 is slightly below 229, and
    // cutting would send 228.
    const double scaled = std::round(double(value) * 100.0);
    if (!(scaled > 0.0)) return 0;  // negative values and NaN
    // Converting a larger double to uint16_t is undefined, so 655.35 and everything above it is
    // sent as 65535.
    if (scaled >= 65535.0) return 65535;
    return uint16_t(scaled);
}

void ac_analog(Info& info, const AcState& ac, Form form) {
    info.count(ac.inputs.size());
    for (const AcInput& in : ac.inputs) {
        info.value(in.a, form);
        info.value(in.b, form);
        info.value(in.c, form);
        info.value(in.f, form);
        info.byte(0);
    }
    for (const Reading& r : ac.common) info.value(r, form);
}

void ac_switches(Info& info, const AcState& ac) {
    info.count(ac.switches.size());
    for (uint8_t b : ac.switches) info.byte(b);
    info.byte(0);
}

void ac_alarms(Info& info, const AcState& ac) {
    info.count(ac.inputs.size());
    for (const AcInput& in : ac.inputs) {
        for (uint8_t b : in.alarm) info.byte(b);
        info.count(in.fuses.size());
        for (uint8_t b : in.fuses) info.byte(b);
        info.byte(0);
    }
    for (uint8_t b : ac.common_alarm) info.byte(b);
}

void rect_analog(Info& info, const RectState& rect, Form form) {
    info.value(rect.common, form);
    info.count(rect.modules.size());
    // The 0 of a switched-off module is a real value, not blanks, even when the module's own value
    // is missing.
    for (const Module& m : rect.modules) {
        // A module that is switched off delivers no current.
        info.value(m.state[0] == kModuleOn ? m.value : Reading(0.0f), form);
        info.byte(0);
    }
}

void rect_switches(Info& info, const RectState& rect) {
    info.count(rect.modules.size());
    for (const Module& m : rect.modules) {
        for (uint8_t b : m.state) info.byte(b);
        info.byte(0);
    }
}

void rect_alarms(Info& info, const RectState& rect) {
    info.count(rect.modules.size());
    for (const Module& m : rect.modules) {
        info.byte(m.alarm);
        info.byte(0);
    }
}

void dc_analog(Info& info, const std::vector<DcGroup>& dc, bool count_byte, Form form) {
    // Without the count byte nothing on the line says how many groups follow, so at most one is
    // sent; an empty `dc` then adds no bytes at all. dc_alarms makes the same choice.
    const std::size_t groups = count_byte ? dc.size() : std::min<std::size_t>(dc.size(), 1);
    if (count_byte) info.count(groups);
    for (std::size_t k = 0; k < groups; ++k) {
        const DcGroup& g = dc[k];
        info.value(g.voltage, form);
        info.value(g.current, form);
        info.count(g.m.size());
        for (const Reading& r : g.m) info.value(r, form);
        info.count(g.n.size());
        for (const Reading& r : g.n) info.value(r, form);
        info.byte(0);
    }
}

void dc_alarms(Info& info, const std::vector<DcGroup>& dc, bool count_byte) {
    const std::size_t groups = count_byte ? dc.size() : std::min<std::size_t>(dc.size(), 1);
    if (count_byte) info.count(groups);
    for (std::size_t k = 0; k < groups; ++k) {
        const DcGroup& g = dc[k];
        info.byte(g.alarm);
        info.count(g.fuses.size());
        for (uint8_t b : g.fuses) info.byte(b);
        info.byte(0);
    }
}

std::string encode_reply(uint8_t ver, uint8_t adr, uint8_t cid1, uint8_t rtn, const Info& info) {
    const std::size_t n = info.size();
    // encode_blanks is given the marks as plain bools, while Info keeps them as bytes, hence the
    // copy. An empty info still gets an array of one element.
    std::unique_ptr<bool[]> blank(new bool[n ? n : 1]);
    for (std::size_t i = 0; i < n; ++i) blank[i] = info.blank(i);
    return yd::encode_blanks(ver, adr, cid1, rtn, info.bytes().data(), blank.get(), n);
}

}  // namespace powersim
