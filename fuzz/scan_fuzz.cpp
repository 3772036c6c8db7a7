// SPDX-License-Identifier: Apache-2.0
// devhost scan on arbitrary input. The first byte chooses the command's
// address and whether any address may answer, the second the length of an
// address list read as text; the rest is the line, fed in pieces of 1 to 16
// bytes, 1 ms apart.
//
// Invariants: the address list is refused or gives addresses from 1 to 254,
// ascending, each once; the exchange ends once, by its limit whatever came,
// and never takes the command's own echo, a frame of another group, or
// (unless any address may answer) of another address for its reply; its
// latency is not negative; it counts no more noise than the bytes it was
// given, nor more early noise than noise; the maker information decodes
// exactly when it has the common layout's length.
#include <cstdint>
#include <string>
#include <vector>

#include "devhost/scan/probe.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in{data, size};
    const uint8_t first = in.byte();
    const std::string list = in.text(in.byte() % 32);

    std::vector<int> addresses;
    std::string error;
    if (scan::parse_addresses(list, addresses, error)) {
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            FUZZ_CHECK(addresses[i] >= 1 && addresses[i] <= 254);
            FUZZ_CHECK(i == 0 || addresses[i - 1] < addresses[i]);
        }
    } else {
        FUZZ_CHECK(!error.empty());
    }

    yd::Frame command;
    command.adr = uint8_t(first & 0x7F);
    command.cid1 = scan::kScanGroup;
    command.code = scan::kGetVersion;
    const bool any_address = (first & 0x80) != 0;
    scan::Exchange ex(command, 0, 0.01, 0.5, 0.05, 0.8, any_address);
    std::size_t fed = 0;
    double t = 0.01;
    while (in.more() && ex.state() == scan::Exchange::State::Waiting) {
        const std::vector<uint8_t> piece = in.bytes(1 + in.byte() % 16);
        ex.feed(piece.data(), piece.size(), t);
        fed += piece.size();
        t += 0.001;
    }
    // Whatever came, the exchange gives up by its limit.
    FUZZ_CHECK(ex.deadline() <= 0.8);
    ex.tick(t > 0.8 ? t : 0.8);
    FUZZ_CHECK(ex.state() != scan::Exchange::State::Waiting);
    FUZZ_CHECK(ex.noise() <= fed);
    FUZZ_CHECK(ex.early_noise() <= ex.noise());
    if (ex.state() == scan::Exchange::State::Replied) {
        const yd::Frame& r = ex.reply();
        FUZZ_CHECK(r.cid1 == command.cid1);
        FUZZ_CHECK(any_address || r.adr == command.adr);
        FUZZ_CHECK(!(r.adr == command.adr && r.code == command.code && r.info.empty() &&
                     r.ver == command.ver));
        FUZZ_CHECK(ex.latency() >= 0);
        scan::MakerInfo m;
        FUZZ_CHECK(scan::decode_maker(r.info, m) == (r.info.size() == scan::kMakerInfoBytes));
        FUZZ_CHECK(m.device.size() <= 10 && m.maker.size() <= 20);
    }
    return 0;
}
