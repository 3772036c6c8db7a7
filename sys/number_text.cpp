// SPDX-License-Identifier: Apache-2.0
#include "sys/number_text.h"

#include <charconv>
#include <cmath>

namespace sys {

std::string shortest(float v) {
    // A NaN's sign means nothing here, and a single's NaN does not keep it
    // on every target (MIPS).
    if (std::isnan(v)) return "nan";
    char buf[32];
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

std::string level_text(long long level) {
    std::string s = "level " + std::to_string(level);
    if (level == 1) s += " (critical)";
    if (level == 2) s += " (major)";
    if (level == 3) s += " (minor)";
    return s;
}

}  // namespace sys
