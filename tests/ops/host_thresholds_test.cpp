// SPDX-License-Identifier: Apache-2.0
// The host's threshold settings ("hostThresholds"): levels and thresholds
// per alarm id, taken whole or refused whole, and alarm mode 2 switched on
// with them through the device's settings.
#include <gmock/gmock.h>

#include <map>
#include <string>

#include "devhost/framework/host_side.h"
#include "ops_support.h"

namespace {

using namespace ops_test;
using bench::parse_json;
using testing::HasSubstr;
using testing::IsEmpty;

using Levels = std::map<std::string, int>;
using Values = std::map<std::string, float>;

bool init(Bench& b, const std::string& json) {
    bool ok = false;
    capture_stdout([&] { ok = b.dev.HLXVDevice::InitSetting(parse_json(json)); });
    return ok;
}

TEST(HostThresholds, LevelsAndValuesAreTaken) {
    Bench b;
    EXPECT_TRUE(init(b, R"({"hostThresholds": {
        "220600140010": {"level": 2},
        "220600160010": {"level": 1, "value": 55.5},
        "210600320010": {"level": 0, "value": -47}}})"));
    EXPECT_EQ(b.dev.threshold_levels_,
              (Levels{{"210600320010", 0}, {"220600140010", 2}, {"220600160010", 1}}));
    EXPECT_EQ(b.dev.threshold_values_, (Values{{"210600320010", -47.0f}, {"220600160010", 55.5f}}));
    EXPECT_EQ(hostside::threshold_settings_error(b.dev), "");

    // A later call changes the ids it names and keeps the others.
    EXPECT_TRUE(init(b, R"({"hostThresholds": {"220600140010": {"level": 3, "value": 1}}})"));
    EXPECT_EQ(b.dev.threshold_levels_,
              (Levels{{"210600320010", 0}, {"220600140010", 3}, {"220600160010", 1}}));
    EXPECT_EQ(b.dev.threshold_values_.at("220600140010"), 1.0f);

    // Settings without the key, or with it null, change nothing.
    for (const char* json : {"{}", R"({"hostThresholds": null})", "null", "[1]"}) {
        EXPECT_TRUE(init(b, json)) << json;
        EXPECT_EQ(b.dev.threshold_levels_.size(), 3u) << json;
    }
}

TEST(HostThresholds, BadSettingsAreRefusedWhole) {
    struct Case {
        const char* json;
        const char* message;
    };
    const Case cases[] = {
        {R"({"hostThresholds": [1]})", "hostThresholds: expected an object keyed by alarm id"},
        {R"({"hostThresholds": "220600140010"})", "expected an object keyed by alarm id"},
        {R"({"hostThresholds": {"A": {"level": 1}, "B": 1}})", "hostThresholds.B: expected an object"},
        {R"({"hostThresholds": {"A": {"value": 1}}})", "hostThresholds.A.level: missing"},
        {R"({"hostThresholds": {"A": {"level": -1}}})", "hostThresholds.A.level: expected a whole number"},
        {R"({"hostThresholds": {"A": {"level": 1.5}}})", "hostThresholds.A.level: expected a whole number"},
        {R"({"hostThresholds": {"A": {"level": "1"}}})", "hostThresholds.A.level: expected a whole number"},
        {R"({"hostThresholds": {"A": {"level": 3000000000}}})", "expected a whole number"},
        {R"({"hostThresholds": {"A": {"level": 1, "value": "50"}}})", "hostThresholds.A.value: expected a finite number"},
        {R"({"hostThresholds": {"A": {"level": 1, "value": true}}})", "hostThresholds.A.value: expected a finite number"},
        {R"({"hostThresholds": {"A": {"level": 1, "value": 1e39}}})", "hostThresholds.A.value: expected a finite number"},
        {R"({"hostThresholds": {"A": {"level": 1, "levle": 2}}})", "hostThresholds.A: unknown member \"levle\""},
        {R"({"hostThresholds": {"": {"level": 1}}})", "hostThresholds: an alarm id is empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        Bench b;
        b.dev.threshold_levels_["Z"] = 4;
        EXPECT_FALSE(init(b, c.json));
        EXPECT_THAT(hostside::threshold_settings_error(b.dev), HasSubstr(c.message));
        // Nothing of a refused setting is applied, good entries included.
        EXPECT_EQ(b.dev.threshold_levels_, (Levels{{"Z", 4}}));
        EXPECT_THAT(b.dev.threshold_values_, IsEmpty());
        // The next good call clears the message.
        EXPECT_TRUE(init(b, "{}"));
        EXPECT_EQ(hostside::threshold_settings_error(b.dev), "");
    }
}

// Through the device's whole settings chain: mode 2 with levels and
// thresholds, then a round.
TEST(HostThresholds, SwitchModeTwoOn) {
    Bench b(parse_json(R"({
        "appSetting": {"b_mode": "2"},
        "hostThresholds": {
            "220600140010": {"level": 1},
            "210600340010": {"level": 2, "value": 57}}})"));
    EXPECT_EQ(hostside::threshold_settings_error(b.dev), "");
    set_phases(b.dev, all_phases(0.0f));
    set_out_v(b.dev, 58.0f);
    capture_stdout([&] { b.dev.RoundDone(); });
    ASSERT_EQ(b.host->alarms.size(), 2u);
    EXPECT_EQ(b.host->alarms[0].key, kPowerCut);
    EXPECT_TRUE(b.host->alarms[0].started);
    EXPECT_EQ(b.host->alarms[1].key, kDcHigh);
    EXPECT_EQ(b.host->alarms[1].level, 2);
    EXPECT_EQ(b.host->alarms[1].description, "58");
    EXPECT_TRUE(b.host->alarms[1].started);
    EXPECT_TRUE(b.dev.alarm_changed_);
}

}  // namespace

namespace {

// Init puts the host's thresholds in place before the device reads its
// settings, so alarm mode 3 prints the configured level and value.
TEST(HostThresholds, InPlaceBeforeTheDeviceSettings) {
    Bench b;
    std::string out = bench::capture_stdout([&] {
        b.dev.Init(b.host, 5, parse_json(R"({
            "appSetting": {"b_mode": "3"},
            "thresholdSetting": {"k1": {"NMAlarmID": "7", "ID": "8", "SignalNumber": "9"}},
            "hostThresholds": {"k1": {"level": 2, "value": 47.5}}})"));
    });
    EXPECT_THAT(out, HasSubstr("mobile:k1:7;8;9; level:2 value:47.5\n"));
}

}  // namespace
