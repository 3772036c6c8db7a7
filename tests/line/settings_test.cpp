// SPDX-License-Identifier: Apache-2.0
// The host's own settings keys: port, address, response_timeout_ms, baud_rate.
#include <gmock/gmock.h>

#include "devhost/framework/host_side.h"
#include "line_bench.h"

namespace {

using line::LineDevice;

// A parse failure is recorded with EXPECT_TRUE and does not stop the test, which goes on with
// whatever root holds; the text is added to the failure so the case can be found.
Json::Value parse(const std::string& text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << text;
    return root;
}

TEST(HostSettings, DefaultsAndAcceptedValues) {
    LineDevice dev;
    // A null Json::Value counts as settings without any key, so it is accepted and the defaults
    // below stay in force.
    ASSERT_TRUE(dev.InitSetting(Json::Value()));
    EXPECT_EQ(hostside::address(dev), 1);
    EXPECT_EQ(hostside::response_timeout(dev).count(), 1000);
    EXPECT_EQ(dev.baud_rate_, 9600);
    EXPECT_EQ(hostside::port_path(dev), "");

    // Numbers as JSON integers or as decimal text.
    ASSERT_TRUE(dev.InitSetting(parse(
        R"({"port":"/dev/ttyS1","address":254,"response_timeout_ms":"250","baud_rate":"19200"})")))
        << hostside::settings_error(dev);
    // The address came as an integer and the other two numbers as text, so one call covers both
    // forms; 254 is also the highest address that is accepted.
    EXPECT_EQ(hostside::port_path(dev), "/dev/ttyS1");
    EXPECT_EQ(hostside::address(dev), 254);
    EXPECT_EQ(hostside::response_timeout(dev).count(), 250);
    EXPECT_EQ(dev.baud_rate_, 19200);
    EXPECT_EQ(hostside::settings_error(dev), "");

    // Keys left out keep their values; the device's own keys are not ours.
    ASSERT_TRUE(dev.InitSetting(parse(R"({"address":"1","appSetting":{"has_ac":"0"}})")));
    // The text "1" replaces the 254 of the call before, while port and baud rate still hold that
    // call's values; the checks depend on all calls going to the same device, in this order.
    EXPECT_EQ(hostside::address(dev), 1);
    EXPECT_EQ(hostside::port_path(dev), "/dev/ttyS1");
    EXPECT_EQ(dev.baud_rate_, 19200);
}

TEST(HostSettings, BadValuesAreRefusedAndNothingChanges) {
    struct Case {
        const char* json;
        // The whole error text is compared. It ends with the refused value as JSON, so the text
        // "0x10" keeps its quotes and the number 255 has none.
        const char* message;
    };
    const Case cases[] = {
        {R"({"port":""})", R"("port" must be the path of the serial device, got "")"},
        {R"({"port":7})", R"("port" must be the path of the serial device, got 7)"},
        {R"({"address":0})", R"("address" must be a unit address from 1 to 254, got 0)"},
        {R"({"address":255})", R"("address" must be a unit address from 1 to 254, got 255)"},
        {R"({"address":"0x10"})", R"("address" must be a unit address from 1 to 254, got "0x10")"},
        {R"({"address":" 5"})", R"("address" must be a unit address from 1 to 254, got " 5")"},
        {R"({"address":2.5})", R"("address" must be a unit address from 1 to 254, got 2.5)"},
        {R"({"response_timeout_ms":0})",
         R"("response_timeout_ms" must be a time-out from 1 to 600000 ms, got 0)"},
        {R"({"response_timeout_ms":true})",
         R"("response_timeout_ms" must be a time-out from 1 to 600000 ms, got true)"},
        {R"({"baud_rate":9601})",
         R"("baud_rate" must be one of 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, got 9601)"},
        {R"({"baud_rate":"fast"})",
         R"("baud_rate" must be one of 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, got "fast")"},
    };
    for (const auto& c : cases) {
        LineDevice dev;
        // A good key beside the bad one is not taken either.
        Json::Value settings = parse(c.json);
        // The two port cases keep their own bad value; overwriting it here would leave them with
        // nothing to refuse.
        if (!settings.isMember("port")) settings["port"] = "/dev/ttyS3";
        EXPECT_FALSE(dev.InitSetting(settings)) << c.json;
        EXPECT_EQ(hostside::settings_error(dev), c.message);
        // The device is new in each case, so the old values are the defaults, and an empty path
        // shows that /dev/ttyS3 was dropped along with the bad key.
        EXPECT_EQ(hostside::port_path(dev), "");
        EXPECT_EQ(hostside::address(dev), 1);
        EXPECT_EQ(hostside::response_timeout(dev).count(), 1000);
        EXPECT_EQ(dev.baud_rate_, 9600);
    }
}

TEST(HostSettings, ChangedPortIsReopenedNextTime) {
    line::TempFile a, b;
    LineDevice dev;
    Json::Value settings;
    settings["port"] = a.path;
    ASSERT_TRUE(dev.InitSetting(settings));
    ASSERT_TRUE(dev.OpenPort());
    settings["port"] = b.path;
    ASSERT_TRUE(dev.InitSetting(settings));
    // Taking a different path closes the open port at once, but the new one is opened only by the
    // next OpenPort call.
    EXPECT_FALSE(hostside::port_open(dev));
    ASSERT_TRUE(dev.OpenPort());
    ASSERT_TRUE(dev.write_pmbus_cmd(0x41, 0x42));
    EXPECT_EQ(a.contents(), "");
    // The frame starts with "~", then 20, then 01, the default address in hex; the rest does not
    // matter here.
    EXPECT_EQ(b.contents().substr(0, 5), "~2001");
}

}  // namespace
