// SPDX-License-Identifier: Apache-2.0
// Whole poll rounds from arbitrary replies: the first bytes choose the
// device's configuration, the rest is a sequence of INFO blocks, each with a
// two-byte length (up to 2047 bytes, the most one frame carries), handed to
// process_payload as the host lays out a reply. Each reply sits in a buffer
// of exactly its size, so any read past it is caught.
//
// Checked after every reply: the result and the step; only the record
// bytes that the step's decoders own changed (the end-of-round time too when
// the round ended), and no entry beyond a stored count; every publication is
// the 763-byte record under 5535, the last one equal to the record, with its
// history copy alike.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_device.h"
#include "protocol/yd1363.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet();
    if (size < 2) return 0;
    auto host = std::make_shared<RecordingController>();
    fuzz::LineDevice dev;
    dev.Init(host, 77, Json::Value());
    const uint8_t config = data[0];
    const uint8_t layout = data[1];
    dev.float_mode_ = config & 0x01;
    dev.has_ac_ = !(config & 0x02);
    dev.has_dc_ = !(config & 0x04);
    dev.data_ready_ = config & 0x08;
    dev.ver_ = (config & 0x10) ? 0x21 : 0x20;
    dev.dc_i_adjust_ = (config & 0x20) ? -1 : 1;
    dev.no_dc_number_ = layout % 4 == 0 ? -1 : int(layout % 4) - 1;  // -1, 0, 1, 2
    if (config & 0x40) dev.step_ = 300;

    size_t pos = 2;
    int rounds = 0;
    while (pos < size && rounds < 64) {
        if (dev.step_ == 10 || dev.step_ == 300) {
            // Start the next round as the host would, as soon as it may.
            dev.last_update_ = boost::posix_time::min_date_time;
            HLXSPDeviceHost::of(dev).command_outstanding = false;
            dev.RefreshStatus();
            ++rounds;
        }
        size_t announced = data[pos++];
        if (pos < size) announced |= size_t(data[pos++]) << 8;
        announced %= yd::kMaxInfoBytes + 1;
        const size_t info_len = std::min(announced, size - pos);
        std::unique_ptr<uint8_t[]> frame(new uint8_t[6 + info_len]);
        frame[0] = 0x20;
        frame[1] = 0x01;
        frame[2] = 0x40;
        frame[3] = 0x00;
        frame[4] = uint8_t((2 * info_len) & 0xFF);
        frame[5] = uint8_t((2 * info_len) >> 8);
        std::memcpy(frame.get() + 6, data + pos, info_len);
        pos += info_len;

        const int step = dev.step_;
        const std::vector<unsigned char> before(dev.bytes(), dev.bytes() + sizeof dev.data_);
        const size_t published = host->published.size();
        dev.frame_ = frame.get();
        const int r = dev.process_payload();
        dev.frame_ = nullptr;
        FUZZ_CHECK(r == 0 || r == 1);
        FUZZ_CHECK(fuzz::poll_step(dev.step_));

        const bool ended = host->published.size() > published;
        FUZZ_CHECK(host->published.size() <= published + 1);
        FUZZ_CHECK(!ended || (r == 0 && dev.step_ == 10));
        FUZZ_CHECK(fuzz::only_owned_changed(step, ended, before.data(), dev.bytes()));
        fuzz::check_publications(*host);
        if (ended) {
            FUZZ_CHECK(std::equal(host->published.back().begin(), host->published.back().end(),
                                  dev.bytes()));
            FUZZ_CHECK(rec::u32_le(dev.bytes()) == 77);
        }
    }
    return 0;
}
