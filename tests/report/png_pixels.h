// SPDX-License-Identifier: Apache-2.0
// Decodes a PNG screenshot (8-bit RGB or RGBA, not interlaced) into pixels,
// so that a test can tell a rendered page from a blank one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace report_test {

struct Pixels {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> rgb;  // 0xRRGGBB, row by row; alpha dropped
};

// False with the reason in `error` for anything but the forms above.
bool decode_png(const std::string& file_bytes, Pixels& out, std::string& error);

}  // namespace report_test
