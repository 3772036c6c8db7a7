// SPDX-License-Identifier: Apache-2.0
// End of a round: the host calls in their order, and the cache image taken
// back as a completed round.
#include <gmock/gmock.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/device_bench.h"
#include "support/record_fields.h"

namespace {

using bench::capture_stdout;
using bench::local_now;
using testing::ElementsAre;

constexpr int kTime = fields::at("time");  // record offset of the 7 time bytes

// A device whose alarm hook marks its place among the host calls and
// reports one alarm that starts.
struct HookedProbe : MirvakProbe {
    RecordingController* host = nullptr;
    bool raise = false;
    void RunCheckThreshold() override {
        host->calls.push_back("RunCheckThreshold");
        if (raise) CheckThresholdBool(1, "hook", "1", "", "hook", true, 0);
    }
};

struct HookedBench {
    std::shared_ptr<RecordingController> host = std::make_shared<RecordingController>();
    HookedProbe dev;
    HookedBench() {
        dev.host = host.get();
        capture_stdout([&] { dev.Init(host, 77, Json::Value()); });
        host->calls.clear();
    }
};

TEST(RoundDone, HostCallsInOrder) {
    HookedBench b;
    b.dev.raise = true;
    b.dev.ao_names_ = {"x", "y"};
    b.dev.ao_values_ = {{"y", 1.5f}};  // "x" has no value and is skipped
    b.dev.rule_values_.resize(2);
    const auto before = local_now();
    const std::string out = capture_stdout([&] { b.dev.RoundDone(); });
    const auto after = local_now();

    EXPECT_THAT(b.host->calls,
                ElementsAre("SendSP", "Reset", "RunCheckThreshold", "CheckThresholdBool hook",
                            "CheckAOReport y", "CheckThreshold y", "DoBatchCheckThreshold 2",
                            "SaveDeviceHistory"));
    EXPECT_EQ(out, "rvSize is 2\n");
    EXPECT_TRUE(b.dev.data_ready_);
    EXPECT_EQ(b.dev.round_state_, 1);
    EXPECT_TRUE(b.dev.rule_values_.empty());
    // The alarm that started in the hook stays reported for this round.
    EXPECT_TRUE(b.dev.alarm_changed_);

    EXPECT_GE(b.dev.last_update_, before);
    EXPECT_LE(b.dev.last_update_, after);
    const ttime7 t = get_ttime(b.dev.last_update_);
    EXPECT_EQ(0, std::memcmp(b.dev.bytes() + kTime, t.bytes, 7));
    ASSERT_EQ(b.host->published.size(), 1u);
    EXPECT_EQ(b.host->publication_ids[0], 5535);
    ASSERT_EQ(b.host->published[0].size(), 763u);
    EXPECT_EQ(0, std::memcmp(b.host->published[0].data(), b.dev.bytes(), 763));
    ASSERT_EQ(b.host->history.size(), 1u);
    EXPECT_EQ(b.host->history[0], b.host->published[0]);
}

TEST(RoundDone, QuietRoundClearsTheAlarmFlag) {
    HookedBench b;
    b.dev.alarm_changed_ = true;  // left over from the round before
    const std::string out = capture_stdout([&] { b.dev.RoundDone(); });
    EXPECT_THAT(b.host->calls, ElementsAre("SendSP", "Reset", "RunCheckThreshold",
                                           "DoBatchCheckThreshold 0", "SaveDeviceHistory"));
    EXPECT_EQ(out, "rvSize is 0\n");
    EXPECT_FALSE(b.dev.alarm_changed_);
}

TEST(LoadFromCache, OnlyAWholeRecordIsTaken) {
    for (int length : {762, 764, 0, -1}) {
        SCOPED_TRACE(length);
        HookedBench b;
        const std::vector<unsigned char> image(764, 0x5A);
        const auto stamp = b.dev.last_update_;
        EXPECT_FALSE(b.dev.LoadFromCache(image.data(), length));
        EXPECT_TRUE(b.host->calls.empty());
        EXPECT_FALSE(b.dev.data_ready_);
        EXPECT_EQ(b.dev.last_update_, stamp);
        EXPECT_EQ(rec::u32_le(b.dev.bytes()), 77u);
        for (int i = 4; i < 763; ++i) ASSERT_EQ(b.dev.bytes()[i], 0) << "byte " << i;
    }
}

TEST(LoadFromCache, WholeRecordIsACompletedRound) {
    HookedBench b;
    std::vector<unsigned char> image(763);
    for (int i = 0; i < 763; ++i) image[i] = static_cast<unsigned char>(i * 7 + 1);
    bool ok = false;
    const std::string out = capture_stdout([&] { ok = b.dev.LoadFromCache(image.data(), 763); });
    EXPECT_TRUE(ok);
    EXPECT_EQ(out, "rvSize is 0\n");
    EXPECT_TRUE(b.dev.data_ready_);
    // Everything comes from the image, a foreign data id included, except
    // the time bytes, which hold the load's own stamp.
    const ttime7 t = get_ttime(b.dev.last_update_);
    for (int i = 0; i < 763; ++i) {
        const unsigned char want = i >= kTime && i < kTime + 7 ? t.bytes[i - kTime] : image[i];
        ASSERT_EQ(b.dev.bytes()[i], want) << "byte " << i;
    }
    EXPECT_THAT(b.host->calls, ElementsAre("SendSP", "Reset", "RunCheckThreshold",
                                           "DoBatchCheckThreshold 0", "SaveDeviceHistory"));
    EXPECT_EQ(b.host->published[0].size(), 763u);
    EXPECT_EQ(b.host->history[0].size(), 763u);
}

}  // namespace
