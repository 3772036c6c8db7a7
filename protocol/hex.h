// SPDX-License-Identifier: Apache-2.0
// Bytes and codes as the tools print them: a frame's bytes in hex, a byte
// as "0x4A", a command as "40/42", a return code in words.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace yd {

// Two lower-case hex digits a byte, nothing between: "7e3230".
std::string hex(const unsigned char* data, std::size_t count);
inline std::string hex(const std::vector<unsigned char>& v) { return hex(v.data(), v.size()); }
// One byte: "0x4A".
std::string hex2(unsigned v);
// A command by its CID1 and CID2: "40/42".
std::string command_name(unsigned char cid1, unsigned char cid2);
// What a reply's RTN says: "normal", "CID2 invalid", "defined by the unit's
// maker" (0x80 to 0xEF), "unknown".
const char* rtn_meaning(unsigned char rtn);

}  // namespace yd
