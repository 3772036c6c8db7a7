// SPDX-License-Identifier: Apache-2.0
// devhost and devhost monitor read one settings file alike: what the run
// refuses of a unit's line the monitor refuses, in the same words, and what
// the run takes the monitor takes. Each is given a capture in a folder that
// does not exist, refused once the settings are taken and before any port
// is opened; the ports named are paths in the test's own folder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/devhost_run.h"

namespace {

TEST(SettingsAgreement, TheRunAndTheMonitorTakeAndRefuseTheSameLines) {
    e2e::Inputs in;
    const std::string a = in.path("bus-a"), b = in.path("bus-b");
    const std::string capture = in.path("no-such-folder/capture");
    auto port = [](const std::string& p) { return "\"port\": \"" + p + "\""; };
    struct Case {
        const char* what;
        std::string settings;
        std::string message;  // empty: taken, and the capture refused
    };
    const Case cases[] = {
        {"address 0", "{" + port(a) + R"(, "address": 0})",
         "settings of unit 1: \"address\" must be a unit address from 1 to 254, got 0"},
        {"address with a blank", "{" + port(a) + R"(, "address": " 2"})",
         "settings of unit 1: \"address\" must be a unit address from 1 to 254, got \" 2\""},
        {"a speed no tty has", "{" + port(a) + R"(, "baud_rate": "1234"})",
         "settings of unit 1: \"baud_rate\" must be one of "},
        {"a port that is no text", R"({"port": 5})",
         "settings of unit 1: \"port\" must be the path of the serial device, got 5"},
        {"turnaround out of range", "{" + port(a) + R"(, "turnaround_ms": 10001})",
         "settings of unit 1: \"turnaround_ms\" must be a time from 0 to 10000 ms"},
        {"echo neither true nor false", "{" + port(a) + R"(, "echo": "maybe"})",
         "settings of unit 1: \"echo\" must be true or false"},
        {"two units at the default address", "[{" + port(a) + "}, {" + port(a) + "}]",
         "units 1 and 2 share the line " + a + " but are both at address 1"},
        {"one line at two speeds",
         "[{" + port(a) + R"(, "address": 1}, {)" + port(a) +
             R"(, "address": "2", "baud_rate": 19200}])",
         "units 1 and 2 share the line " + a + " but disagree on \"baud_rate\": 9600 and 19200"},
        {"numbers as text, defaults elsewhere",
         "[{" + port(a) + R"(, "address": "7", "baud_rate": "19200", "turnaround_ms": "5"}, {)" +
             port(b) + "}]",
         ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = in.file("units" + std::to_string(++n) + ".json", c.settings);
        for (const std::vector<std::string>& command :
             {std::vector<std::string>{"--settings", file, "--capture", capture},
              std::vector<std::string>{"monitor", "--settings", file, "--capture", capture}}) {
            SCOPED_TRACE(command.front());
            const e2e::Result r = e2e::devhost(command);
            EXPECT_TRUE(r.events.empty()) << r.out;
            EXPECT_EQ(r.status, 2) << r.err;
            const std::string said = c.message.empty() ? "--capture: cannot write" : c.message;
            EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
            // Nothing said of the other: the settings come first.
            const std::string other = c.message.empty() ? "unit" : "--capture";
            EXPECT_EQ(r.err.find(other), std::string::npos) << r.err;
        }
    }
}

}  // namespace
