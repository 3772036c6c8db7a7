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

}  // namespace sys
