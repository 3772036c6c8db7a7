// SPDX-License-Identifier: Apache-2.0
// Reading scenario files: what they set up, and clear refusals naming the place.
#include <gtest/gtest.h>

#include "sim_fixture.h"

namespace {

// Feeds scenario text and files to the parser and checks either the settings that come out or the
// refusal. Accepted text is read through the fixture's helper and its fields compared; refused
// text goes to the parse and load functions directly, which return false and leave a message in
// the error string. Messages are matched by a fragment that mostly holds the path of the offending
// member, so rewording one or renaming a member breaks the cases here.
TEST(Scenario, EmptyObjectIsTheDefaultUnit) {
    const powersim::Scenario s = simtest::scenario("{}");
    EXPECT_EQ(s.config.address, 1);
    EXPECT_EQ(s.config.version, 0x20);
    EXPECT_TRUE(s.config.dc_count_byte);
    // Zero stands for a run without an end, not for one that is over at once.
    EXPECT_EQ(s.config.duration, 0);
    ASSERT_EQ(s.values.ac.inputs.size(), 2u);
    // Analog values are optionals, so the dereference also relies on the default unit having a
    // value here.
    EXPECT_FLOAT_EQ(*s.values.ac.inputs[1].c, 220.0f);
    EXPECT_EQ(s.values.rect.modules.size(), 4u);
    ASSERT_EQ(s.values.dc.size(), 1u);
    EXPECT_FLOAT_EQ(*s.values.dc[0].voltage, 53.5f);
}

TEST(Scenario, BuildsTheUnitItDescribes) {
    // One scenario covers several ways of writing the same kind of thing: numbers in decimal or as
    // hex text, a template with exceptions, and lists that replace the default ones.
    const powersim::Scenario s = simtest::scenario(R"({
        // comments are allowed
        "address": 12, "version": 33, "forms": "fixed", "reply_delay_ms": 25,
        "clock": "2024-02-29 23:59:59", "parameters": {"0xDC": 53.5, "219": -48},
        "ac": {"inputs": [{"b": 230, "alarm": ["0x01", 0, 0, 0]}]},
        "rect": {"count": 6, "module": {"value": 20}, "modules": [{"on": false}, {"value": null}]},
        "dc": {"groups": [{"voltage": 54}, {"voltage": 48, "m": [], "n": [1, 2, 3]}]}})");
    EXPECT_EQ(s.config.address, 12);
    // The file gives 33 in decimal, which is 0x21.
    EXPECT_EQ(s.config.version, 0x21);
    EXPECT_EQ(s.config.forms, powersim::Forms::Fixed);
    // Files give milliseconds, the configuration holds seconds: 25 becomes 0.025.
    EXPECT_DOUBLE_EQ(s.config.reply_delay, 0.025);
    // The last second of a leap day, taken as UTC: one less than 1709251200, the start of 1 March
    // 2024. A reading in local time would fail on machines in other zones.
    EXPECT_EQ(*s.config.clock, 1709251199);
    EXPECT_FLOAT_EQ(s.config.parameters.at(0xDC), 53.5f);
    // The key "219" is decimal for 0xDB, next to "0xDC" in hex; both end up as selector bytes in
    // the same map.
    EXPECT_FLOAT_EQ(s.config.parameters.at(0xDB), -48.0f);
    // The list in the file sets the number of inputs, so naming one leaves one, not the default
    // two.
    ASSERT_EQ(s.values.ac.inputs.size(), 1u);
    EXPECT_FLOAT_EQ(*s.values.ac.inputs[0].a, 220.0f);  // unnamed members keep their defaults
    EXPECT_FLOAT_EQ(*s.values.ac.inputs[0].b, 230.0f);
    EXPECT_EQ(s.values.ac.inputs[0].alarm[0], 0x01);
    // "count" makes six modules from the "module" template, and the entries of "modules" then
    // change the first ones in order.
    ASSERT_EQ(s.values.rect.modules.size(), 6u);
    EXPECT_EQ(s.values.rect.modules[0].state[0], powersim::kModuleOff);
    // Switching the first module off leaves its configured value alone: it still has the
    // template's 20.
    EXPECT_FLOAT_EQ(*s.values.rect.modules[0].value, 20.0f);
    // An explicit null removes the value, whereas leaving the member out would have kept the
    // template's 20.
    EXPECT_FALSE(s.values.rect.modules[1].value.has_value());
    // The last module lies beyond the two listed exceptions and so is the template unchanged.
    EXPECT_FLOAT_EQ(*s.values.rect.modules[5].value, 20.0f);
    ASSERT_EQ(s.values.dc.size(), 2u);
    // The first group names only its voltage and keeps the default two M values.
    EXPECT_EQ(s.values.dc[0].m.size(), 2u);
    EXPECT_EQ(s.values.dc[1].n.size(), 3u);
}

// Each case is a scenario with one thing wrong and the words its refusal must contain. A misspelt
// member such as "adress" has to be refused by name, since ignoring it would quietly run the unit
// with the default address.
TEST(Scenario, RefusesWithThePlaceOfTheProblem) {
    const struct {
        // A std::string and not a plain literal, because the deep nesting cases are built at run
        // time from repeated brackets.
        std::string json;
        // Only a part of the message, so the parser may say more around it, such as the allowed
        // range.
        const char* error;
    } cases[] = {
        {"{", "not valid JSON"},
        {"[]", "the scenario is not an object"},
        {R"({"adress": 1})", "adress is not a known member"},
        {R"({"address": 256})", "address is out of range"},
        {R"({"version": "0x22"})", "version is neither 0x20 nor 0x21"},
        {R"({"forms": "hex"})", "forms is none of"},
        {R"({"duration": -1})", "duration is out of range"},
        {R"({"clock": "2024-13-01 00:00:00"})", "clock is not a date and time"},
        {R"({"parameters": {"DC": 1}})", "parameters.DC is not named by a selector byte"},
        {R"({"maker": {"device": "eleven char"}})", "maker.device is longer than 10 characters"},
        {R"({"maker": {"name": "caf\u00e9"}})", "maker.name is not printable ASCII"},
        {R"({"maker": {"version": [1]}})", "maker.version needs 2 entries"},
        {R"({"maker": {"serial": "1"}})", "maker.serial is not a known member"},
        {R"({"ac": {"inputs": []}})", "ac.inputs is not a list of one or two inputs"},
        {R"({"ac": {"inputs": [{"a": "x"}]}})", "ac.inputs[0].a is not a number"},
        {R"({"ac": {"inputs": [{"alarm": [0, 0, 0]}]}})", "ac.inputs[0].alarm needs 4 entries"},
        {R"({"ac": {"switches": [0, 256]}})", "ac.switches[1] is out of range"},
        {R"({"rect": {"count": 1, "modules": [{}, {}]}})", "rect.modules lists more modules"},
        {R"({"rect": {"module": {"on": 1}}})", "rect.module.on is not true or false"},
        {R"({"dc": {"count_byte": false, "groups": [{}, {}]}})", "dc.groups has two groups"},
        {R"({"events": [{"set": {"dc.groups.0.voltage": 46}}]})", "events[0] has no \"at\""},
        {R"({"events": [{"at": 1, "set": {"dc.groups.1.voltage": 46}}]})",
         "events[0].set.dc.groups.1.voltage is unknown: path 'dc.groups.1.voltage': index 1 is "
         "out of range"},
        {R"({"events": [{"at": 1, "set": {"ac.inputs.0.volts": 1}}]})", "no such value"},
        {R"({"events": [{"at": 1, "set": {"ac.switches.0": null}}]})",
         "events[0].set.ac.switches.0 is not a whole number"},
        {R"({"events": [{"at": 1, "set": {"ac.inputs.0.on": true}}]})", "names no module"},
        {R"({"events": [{"at": 1, "set": {}}]})", "events[0].set is not an object of paths"},
        {R"({"faults": [{"kind": "hum"}]})", "faults[0].kind is none of"},
        {R"({"faults": [{"kind": "rtn", "code": 0}]})", "faults[0].code is 0"},
        {R"({"faults": [{"kind": "silence", "code": 4}]})",
         "faults[0].code is not a setting of a silence fault"},
        {R"({"faults": [{"kind": "split", "pieces": 1}]})", "faults[0].pieces is out of range"},
        {R"({"faults": [{"kind": "silence", "command": "4242"}]})",
         "faults[0].command is not \"CID1/CID2\""},
        {R"({"faults": [{"kind": "silence", "reply": 0}]})", "faults[0].reply is out of range"},
        {R"({"faults": [{"kind": "garbage", "text": ""}]})", "faults[0].text is empty"},
        {R"({"faults": [{"kind": "burst", "text": ""}]})", "faults[0].text is empty"},
        {R"({"faults": [{"kind": "doubled", "text": "x"}]})",
         "faults[0].text is not a setting of a doubled fault"},
        {R"({"faults": [{"kind": "noise", "after_ms": -1}]})",
         "faults[0].after_ms is out of range"},
        // Numbers no 64-bit integer holds, and numbers of the wrong kind.
        {R"({"address": 1e19})", "address is out of range (0 to 255)"},
        {R"({"rect": {"count": 18446744073709551615}})", "rect.count is out of range"},
        {R"({"rect": {"count": 184467440737095516160}})", "rect.count is out of range"},
        {R"({"rect": {"count": -9223372036854775809}})", "rect.count is out of range"},
        {R"({"faults": [{"kind": "silence", "reply": 1e300}]})", "faults[0].reply is out of range"},
        {R"({"faults": [{"kind": "truncate", "keep": 2.5}]})",
         "faults[0].keep is not a whole number"},
        {R"({"faults": [{"kind": "delay", "ms": 1e10}]})", "faults[0].ms is out of range"},
        {R"({"duration": 1e400})", "not valid JSON"},
        {R"({"reply_delay_ms": "20"})", "reply_delay_ms is not a number"},
        {R"({"events": [{"at": true, "set": {"rect.common": 1}}]})",
         "events[0].at is not a number"},
        {R"({"events": [{"at": 1, "set": {"rect.common": 1e31}}]})",
         "events[0].set.rect.common is out of range"},
        {R"({"parameters": {"0x100": 1}})", "parameters.0x100 is not named by a selector byte"},
        {R"({"parameters": {"0xDC": [1]}})", "parameters.0xDC is not a number"},
        {R"({"dc": {"groups": [{"m": {"0": 1}}]}})", "dc.groups[0].m is not a list"},
        // Clock fields that would overflow, or are not the fixed shape.
        {R"({"clock": "-2147483648-01-01 00:00:00"})", "clock is not a date and time"},
        {R"({"clock": "2024-01-01 00:00:-2147483648"})", "clock is not a date and time"},
        {R"({"clock": "99999999999-01-01 00:00:00"})", "clock is not a date and time"},
        {R"({"clock": "2024-1-01 00:00:00"})", "clock is not a date and time"},
        {R"({"clock": 1714550400})", "clock is not a text"},
        // Nesting deeper than any scenario needs.
        {std::string(100000, '[') + std::string(100000, ']'), "nests deeper than 64 levels"},
        {R"({"events": [{"at": 1, "set": {"rect.common": )" + std::string(70, '[') +
             std::string(70, ']') + "}}]}",
         "nests deeper than 64 levels"},
        // Several units: each is named by its place in the list.
        {R"({"units": []})", "units is not a list of 1 to 256 units"},
        {R"({"units": {"address": 1}})", "units is not a list"},
        {R"({"units": [1]})", "units[0] is not an object"},
        {R"({"units": [{"rect": {"count": 2}}]})", "units[0] has no \"address\""},
        {R"({"units": [{"address": 3}, {"address": 3}]})",
         "units[1].address is 3, the address of units[0] too"},
        {R"({"units": [{"address": 1}, {"address": 2, "rect": {"count": "x"}}]})",
         "units[1].rect.count is not a whole number"},
        {R"({"units": [{"address": 1, "events": [{"at": 1, "set": {"ac.x": 1}}]}]})",
         "units[0].events[0].set.ac.x is unknown"},
        {R"({"units": [{"address": 1, "faults": [{"kind": "rtn", "code": 0}]}]})",
         "units[0].faults[0].code is 0"},
        {R"({"units": [{"address": 1}], "address": 2})", "address is not a known member"},
        {R"({"units": [{"address": 1}], "duration": -1})", "duration is out of range"},
        {R"({"units": [{"address": 1e30}]})", "units[0].address is out of range"},
    };
    for (const auto& c : cases) {
        // The line parser takes both a single unit and a "units" list, so one loop serves both
        // sorts of case.
        powersim::LineScenario s;
        std::string error;
        // The text is cut to 200 characters for the failure report, as one case is 200,000
        // brackets long.
        EXPECT_FALSE(powersim::parse_line_scenario(c.json, s, error)) << c.json.substr(0, 200);
        EXPECT_NE(error.find(c.error), std::string::npos)
            << c.json.substr(0, 200) << "\n  gave: " << error;
    }
}

TEST(Scenario, RefusesRepliesThatWouldNotFitInAFrame) {
    // 255 M and 255 N values in floating-point form are more than one frame carries.
    std::string list = "[1";
    // "[1" already holds one entry and the loop adds 254, which makes 255, the most a one-byte
    // count can state.
    for (int i = 1; i < 255; ++i) list += ",1";
    list += "]";
    const std::string group = R"({"m": )" + list + R"(, "n": )" + list + "}";
    powersim::Scenario s;
    std::string error;
    // Each list is allowed by itself; the whole reply is too long. 510 values of 4 bytes plus 13
    // bytes of flag, counts, voltage and current are 2053 bytes, or 4106 characters in hex, and
    // the 12-bit length field ends at 4095.
    EXPECT_FALSE(powersim::parse_scenario(R"({"dc": {"groups": [)" + group + "]}}", s, error));
    EXPECT_NE(error.find("DC analog reply would not fit in one frame"), std::string::npos) << error;
    // Drops the closing bracket and adds one more entry, making 256. This must fail on the list's
    // own limit, with a different message from the frame's.
    const std::string too_long = list.substr(0, list.size() - 1) + ",1]";
    EXPECT_FALSE(
        powersim::parse_scenario(R"({"dc": {"groups": [{"m": )" + too_long + "}]}}", s, error));
    EXPECT_NE(error.find("more than 255 entries"), std::string::npos) << error;
}

TEST(Scenario, UnreadableFileIsNamed) {
    powersim::Scenario s;
    std::string error;
    EXPECT_FALSE(powersim::load_scenario("/nonexistent/scenario.json", s, error));
    EXPECT_NE(error.find("cannot read /nonexistent/scenario.json"), std::string::npos) << error;
    // Endless input stops at the bound instead of filling the memory.
    powersim::LineScenario line;
    // The device never reports an end of file, so a reader that waited for one or trusted a
    // reported size would not come back with this message.
    EXPECT_FALSE(powersim::load_line_scenario("/dev/zero", line, error));
    EXPECT_NE(error.find("larger than 1048576 bytes"), std::string::npos) << error;
    // Opening a directory can succeed on POSIX systems and only reading it fails, so this case
    // needs a message of its own.
    EXPECT_FALSE(powersim::load_line_scenario("/", line, error));
    EXPECT_NE(error.find("it is a directory"), std::string::npos) << error;
}

// Keeps the example files in step with the parser: a member renamed or a range narrowed there
// shows up here as a refusal.
TEST(Scenario, ExamplesParse) {
    const std::string files = POWERSIM_EXAMPLES;  // paths joined by '|'
    // Without this an empty list would go through the loop once with an empty path and report a
    // puzzling read error.
    ASSERT_FALSE(files.empty());
    std::size_t start = 0;
    for (;;) {
        const std::size_t bar = files.find('|', start);
        // For the last path bar is npos, and the huge count that results is cut by substr to the
        // end of the text. With "a|bc" the first round takes "a" and the second, from position 2,
        // takes "bc".
        const std::string path = files.substr(start, bar - start);
        powersim::LineScenario s;
        std::string error;
        EXPECT_TRUE(powersim::load_line_scenario(path, s, error)) << error;
        // An example has to end by itself. For a list of units that means a duration on the line
        // or on every unit, as one endless unit makes the total 0.
        EXPECT_GT(s.duration, 0) << path;
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
}

}  // namespace
