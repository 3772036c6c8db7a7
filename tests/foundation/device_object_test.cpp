// SPDX-License-Identifier: Apache-2.0
// A new device's identity and defaults, and the inline host operations.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "support/probe.h"

namespace {

// Devices are built directly, without Init, and read through MirvakProbe, which gives access to
// fields and raw record bytes. The tests pin the starting values, then call host operations
// through a base reference or on the device, and last show that writing one device leaves another
// alone.
TEST(DeviceObject, Defaults) {
    MirvakProbe d;
    EXPECT_EQ(d.DeviceType(), "mirvak_419");
    EXPECT_TRUE(d.has_dc_);
    EXPECT_TRUE(d.has_ac_);
    EXPECT_FALSE(d.float_mode_);
    EXPECT_EQ(d.b_mode_, 1);
    EXPECT_EQ(d.no_dc_number_, -1);
    EXPECT_EQ(d.cmd_result_, -1);
    EXPECT_EQ(d.cmd_info_, 1);
    EXPECT_EQ(d.rect_data_flag_, 0);
    EXPECT_TRUE(d.has_a_ && d.has_b_ && d.has_c_);
    EXPECT_EQ(d.dc_i_adjust_, 1);
    EXPECT_EQ(d.baud_rate_, 9600);
    EXPECT_EQ(d.sp_option_, 1);
    EXPECT_EQ(d.ver_, 0x20);
    EXPECT_FALSE(d.data_ready_);
    EXPECT_TRUE(d.alarm_ids_.empty());
    EXPECT_TRUE(d.signal_names_.empty());
    static_assert(sizeof(d.data_) == 763, "");
    for (int i = 0; i < 763; ++i) ASSERT_EQ(d.bytes()[i], 0) << "byte " << i;
}

TEST(DeviceObject, PmbusPowerAloneDefaults) {
    // Deriving from the template directly shows its own starting values: both flags are the
    // opposite of those in a new MirvakProbe.
    struct Plain : pmbuspower_419<mirvak_Data_t, 5535> {
        bool dc() const { return has_dc_; }
        bool fl() const { return float_mode_; }
    } p;
    EXPECT_FALSE(p.dc());
    EXPECT_TRUE(p.fl());
}

TEST(DeviceObject, BaseValueQueryRefuses) {
    MirvakProbe d;
    const VDeviceInterface& base = d;
    try {
        // The qualified name turns off virtual dispatch, so the base body runs even where a
        // derived class overrides it.
        base.VDeviceInterface::Get_Value(0, "out_v");
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "数据未就绪");
    }
}

TEST(DeviceObject, NoChildren) {
    MirvakProbe d;
    EXPECT_TRUE(d.GetAllChildVDevices().empty());
    for (unsigned n : {0u, 1u, 7u, 0xFFFFFFFFu}) EXPECT_EQ(d.GetChildVDevice(n), nullptr);
}

TEST(DeviceObject, TextCacheLoadForwardsToBufferForm) {
    struct Spy : mirvak_419 {
        int calls = 0;
        int last_length = -2;
        bool LoadFromCache(const unsigned char* data, int length) override {
            ++calls;
            last_length = length;
            return mirvak_419::LoadFromCache(data, length);
        }
    } d;
    // Spy's override hides the string overload by name, so the call goes through the base
    // reference and reaches Spy by virtual dispatch.
    VDeviceInterface& v = d;
    // One byte short of the 763-byte record: the length is still forwarded, and the buffer form's
    // refusal comes back.
    EXPECT_FALSE(v.LoadFromCache(std::string(762, '\x01')));
    EXPECT_EQ(d.calls, 1);
    EXPECT_EQ(d.last_length, 762);
    EXPECT_TRUE(v.LoadFromCache(std::string(763, '\x01')));
    EXPECT_EQ(d.calls, 2);
    EXPECT_EQ(d.last_length, 763);
}

TEST(DeviceObject, DevicesDoNotShareState) {
    MirvakProbe a, b;
    a.data_.dc.out_v = 53.5f;
    a.has_ac_ = false;
    EXPECT_EQ(b.data_.dc.out_v, 0.0f);
    EXPECT_TRUE(b.has_ac_);
}

}  // namespace
