// SPDX-License-Identifier: Apache-2.0
// The frame reassembler on arbitrary bytes in arbitrary pieces. The first two
// bytes choose how the rest is cut; the rest is the line.
//
// Invariants: the events do not depend on how the bytes were cut; every
// yielded frame is consistent (LENID twice the INFO bytes, within one
// frame); and a yielded frame, encoded again and fed in one piece, comes
// back as the same frame.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "protocol/yd1363.h"

namespace {

bool same(const yd::Event& a, const yd::Event& b) {
    if (a.ok != b.ok) return false;
    if (!a.ok) return a.error == b.error;
    return a.frame.ver == b.frame.ver && a.frame.adr == b.frame.adr &&
           a.frame.cid1 == b.frame.cid1 && a.frame.code == b.frame.code &&
           a.frame.lenid == b.frame.lenid && a.frame.info == b.frame.info;
}

void check(bool holds) {
    if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // A small generator for the piece sizes (1 to 64 bytes, now and then 0).
    uint32_t state = uint32_t(data[0]) << 8 | data[1];
    const uint8_t* line = data + 2;
    const size_t count = size - 2;

    yd::Reassembler whole;
    const std::vector<yd::Event> expected = whole.feed(line, count);

    yd::Reassembler pieces;
    std::vector<yd::Event> got;
    for (size_t pos = 0; pos < count;) {
        state = state * 1103515245u + 12345u;
        size_t n = (state >> 16) % 65;
        if (n > count - pos) n = count - pos;
        for (const yd::Event& ev : pieces.feed(line + pos, n)) got.push_back(ev);
        pos += n;
    }
    check(got.size() == expected.size());
    for (size_t i = 0; i < got.size(); ++i) check(same(got[i], expected[i]));
    check(whole.in_frame() == pieces.in_frame());

    for (const yd::Event& ev : expected) {
        if (!ev.ok) continue;
        const yd::Frame& f = ev.frame;
        check(f.lenid == 2 * f.info.size());
        check(f.info.size() <= yd::kMaxInfoBytes);
        const std::string wire = yd::encode(f);
        check(wire.size() == 18 + 2 * f.info.size());
        yd::Reassembler again;
        const std::vector<yd::Event> back =
            again.feed(reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
        check(back.size() == 1 && same(back[0], ev));
        check(!again.in_frame());
    }
    return 0;
}
