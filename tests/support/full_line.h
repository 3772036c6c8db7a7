// SPDX-License-Identifier: Apache-2.0
// Fills a line that nobody reads: writes to `fd` until it has taken nothing
// for a while (a pty's buffers are emptied into each other in the
// background, so one refused write does not yet mean full).
#pragma once

#include <string>

#include "sys/io.h"

namespace support {

inline void fill_until_full(int fd) {
    const std::string block(1024, 'x');
    std::string error;
    for (int quiet = 0; quiet < 5;) {
        std::size_t written = 0;
        const bool took_all = sys::write_all(fd, block.data(), block.size(), 50, written, error) ==
                              sys::WriteStatus::Done;
        quiet = took_all ? 0 : quiet + 1;
    }
}

}  // namespace support
