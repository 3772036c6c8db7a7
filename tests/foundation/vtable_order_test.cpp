// SPDX-License-Identifier: Apache-2.0
// The host calls devices through their table of virtual operations, so its
// order binds. Each operation's slot is read back from its pointer-to-member
// encoding (Itanium C++ ABI).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "device/mirvak_419.h"

namespace {

// Byte offset of a virtual function's slot in the table.
template <typename PMF>
std::ptrdiff_t slot_offset(PMF pmf) {
    static_assert(sizeof(PMF) == 2 * sizeof(std::ptrdiff_t), "Itanium member pointer");
    std::ptrdiff_t words[2];
    std::memcpy(words, &pmf, sizeof words);
#if defined(__mips__) || defined(__arm__) || defined(__aarch64__)
    // The virtual bit lives in the adjustment (2 * adj + 1); the pointer field
    // is the plain byte offset.
    EXPECT_EQ(words[1] & 1, 1) << "not virtual";
    return words[0];
#else
    // The pointer field holds 1 + the byte offset.
    EXPECT_EQ(words[0] & 1, 1) << "not virtual";
    return words[0] - 1;
#endif
}

#define SLOT(expr) std::make_pair(std::string(#expr), slot_offset(expr))

TEST(VtableOrder, MatchesTheHostTable) {
    using D = mirvak_419;
    using LoadText = bool (D::*)(const std::string&);
    using LoadBuf = bool (D::*)(const unsigned char*, int);
    const std::pair<std::string, std::ptrdiff_t> slots[] = {
        SLOT(&D::Get_Value),
        SLOT(static_cast<LoadText>(&D::LoadFromCache)),
        SLOT(static_cast<LoadBuf>(&D::LoadFromCache)),
        SLOT(&D::DataId),
        SLOT(&D::DeviceType),
        SLOT(&D::DeviceIoControl),
        SLOT(&D::RoundDone),
        SLOT(&D::UseControllerDb),
        // slots 8 and 9: complete and deleting destructor
        SLOT(&D::Reset),
        SLOT(&D::InitV),
        SLOT(&D::Init),
        SLOT(&D::InitSetting),
        SLOT(&D::IsSupportDevice),
        SLOT(&D::GetChildVDevice),
        SLOT(&D::GetAllChildVDevices),
        SLOT(&D::SendSP),
        SLOT(&D::SendDelayData),
        SLOT(&D::SendDoData),
        SLOT(&D::ReadDi),
        SLOT(&D::ReadAi),
        SLOT(&D::Get_SP_Value),
        SLOT(&D::RefreshStatus),
        SLOT(&D::process),
        SLOT(&D::IsProcessing),
        SLOT(&D::IsStalled),
        SLOT(&D::SendData),
        SLOT(&D::SendParityData),
        SLOT(&D::OpenPort),
        SLOT(&D::ClosePort),
        SLOT(&D::process_payload),
        SLOT(&D::process_error),
        SLOT(&D::RunCheckThreshold),
    };
    const std::ptrdiff_t word = sizeof(void*);
    int index = 0;
    for (const auto& s : slots) {
        if (index == 8) index = 10;  // the two destructor entries
        EXPECT_EQ(s.second, index * word) << s.first << " should be slot " << index;
        ++index;
    }
    EXPECT_EQ(index, 34);
}

}  // namespace
