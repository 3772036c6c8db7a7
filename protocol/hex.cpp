// SPDX-License-Identifier: Apache-2.0
#include "protocol/hex.h"

#include <cstdio>

namespace yd {

std::string hex(const unsigned char* data, std::size_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * count);
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0F]);
    }
    return out;
}

std::string hex2(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", v & 0xFFu);
    return buf;
}

std::string command_name(unsigned char cid1, unsigned char cid2) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02X/%02X", cid1, cid2);
    return buf;
}

const char* rtn_meaning(unsigned char rtn) {
    switch (rtn) {
        case 0x00:
            return "normal";
        case 0x01:
            return "VER error";
        case 0x02:
            return "CHKSUM error";
        case 0x03:
            return "LCHKSUM error";
        case 0x04:
            return "CID2 invalid";
        case 0x05:
            return "command format error";
        case 0x06:
            return "invalid data";
        default:
            return rtn >= 0x80 && rtn <= 0xEF ? "defined by the unit's maker" : "unknown";
    }
}

}  // namespace yd
