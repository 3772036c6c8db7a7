// Whole poll rounds from arbitrary replies: the first bytes choose the
// device's configuration, the rest is a sequence of length-prefixed INFO
// blocks, each handed to process_payload as the host lays out a reply. Each
// reply sits in a buffer of exactly its size, so any read past it is caught.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "support/probe.h"

namespace {

struct Quiet {
    Quiet() {
        // The device's diagnostic lines would slow the fuzzer down.
        if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    }
};

bool poll_step(int step) {
    switch (step) {
        case 0: case 1: case 2: case 4: case 5: case 6: case 7: case 8: case 10:
        case 300: case 310:
            return true;
        default:
            return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Quiet quiet;
    if (size < 2) return 0;
    MirvakProbe dev;
    dev.SetPortPath("/dev/null");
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
            dev.command_outstanding_ = false;
            dev.RefreshStatus();
            ++rounds;
        }
        const size_t announced = data[pos];
        ++pos;
        const size_t info_len = std::min<size_t>(announced, size - pos);
        std::unique_ptr<uint8_t[]> frame(new uint8_t[6 + info_len]);
        frame[0] = 0x20;
        frame[1] = 0x01;
        frame[2] = 0x40;
        frame[3] = 0x00;
        frame[4] = uint8_t((2 * info_len) & 0xFF);
        frame[5] = uint8_t((2 * info_len) >> 8);
        std::memcpy(frame.get() + 6, data + pos, info_len);
        pos += info_len;
        dev.frame_ = frame.get();
        const int r = dev.process_payload();
        dev.frame_ = nullptr;
        if (r != 0 && r != 1) std::abort();
        if (!poll_step(dev.step_)) std::abort();
    }
    return 0;
}
