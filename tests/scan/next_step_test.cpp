// SPDX-License-Identifier: Apache-2.0
// What a scan says to run next: the options or the settings file that poll
// the units it found (their speed, address, an echoing adapter, a slow
// unit), one run a speed, a unit devhost cannot poll; and on a line another
// master polls, only commands that send nothing until that master is off.
#include "devhost/scan/next_step.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

namespace {

using devhost::scan_cmd::Found;
using devhost::scan_cmd::Master;
using devhost::scan_cmd::next_json;
using devhost::scan_cmd::next_lines;
using devhost::scan_cmd::next_steps;
using devhost::scan_cmd::NextSteps;

const std::vector<long> kSpeeds{1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

Found unit(long baud, int address, double latency = 0.002, uint8_t ver = 0x20) {
    Found f;
    f.baud = baud;
    f.address = address;
    f.latency = latency;
    f.version.ver = ver;
    return f;
}

std::string joined(const NextSteps& next) {
    std::string out;
    for (const std::string& line : next_lines(next)) out += line + "\n";
    return out;
}

TEST(ScanNext, PollsWhatWasFound) {
    Found echoing = unit(9600, 4);
    echoing.echo = true;
    struct Case {
        const char* what;
        std::string port;
        std::vector<Found> found;
        const char* text;
    };
    const Case cases[] = {
        {"one unit: its options",
         "/dev/ttyUSB0",
         {unit(19200, 2)},
         "to poll it:\n"
         "  devhost --port /dev/ttyUSB0 --baud 19200 --address 2\n"},
        {"a port name the shell would split",
         "/tmp/my bus/end 1",
         {unit(9600, 1)},
         "to poll it:\n"
         "  devhost --port '/tmp/my bus/end 1' --baud 9600 --address 1\n"},
        {"an adapter that echoes",
         "/dev/ttyS1",
         {echoing},
         "to poll it:\n"
         "  devhost --port /dev/ttyS1 --baud 9600 --address 4 --echo\n"},
        {"several units: a settings file",
         "/dev/ttyS1",
         {unit(19200, 2), unit(19200, 7)},
         "to poll them, save this as units.json:\n"
         "  [\n"
         "    {\"port\":\"/dev/ttyS1\",\"address\":2,\"baud_rate\":19200},\n"
         "    {\"port\":\"/dev/ttyS1\",\"address\":7,\"baud_rate\":19200}\n"
         "  ]\n"
         "and run:\n"
         "  devhost --settings units.json\n"},
        {"a unit slower than devhost waits: its time-out in the file",
         "/dev/ttyS1",
         {unit(9600, 3, 0.73)},
         "to poll it, save this as units.json:\n"
         "  [\n"
         "    {\"port\":\"/dev/ttyS1\",\"address\":3,\"baud_rate\":9600,"
         "\"response_timeout_ms\":1500}\n"
         "  ]\n"
         "and run:\n"
         "  devhost --settings units.json\n"},
        {"one run a speed",
         "/dev/ttyS1",
         {unit(9600, 1), unit(19200, 2), unit(19200, 2)},
         "to poll it (9600 baud):\n"
         "  devhost --port /dev/ttyS1 --baud 9600 --address 1\n"
         "to poll it (19200 baud):\n"
         "  devhost --port /dev/ttyS1 --baud 19200 --address 2\n"
         "note: units answered at more than one speed (9600 19200 baud): the units of one port "
         "share its speed, so each speed's units are polled in a run of their own\n"},
        {"a unit of another protocol version",
         "/dev/ttyS1",
         {unit(19200, 7, 0.002, 0x21)},
         "to poll it:\n"
         "  devhost --port /dev/ttyS1 --baud 19200 --address 7\n"
         "note: address 7 answers in protocol version 0x21; the plug-in sends 0x20 and devhost "
         "takes no reply in another, so its rounds fail\n"},
        {"nothing found, nothing to run", "/dev/ttyS1", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(joined(next_steps("devhost", c.port, c.found, Master{}, kSpeeds)), c.text);
    }
}

TEST(ScanNext, BesideAnotherMasterSendsNothing) {
    Master polling{true, true, 9600, {2}};
    Master two{true, true, 9600, {2, 7}};
    Master garbled{true, false, 9600, {}};
    struct Case {
        const char* what;
        Master master;
        std::vector<Found> found;
        const char* text;
    };
    const Case cases[] = {
        {"one address polled: the monitor and the shadow by options",
         polling,
         {},
         "to listen to the master's exchanges, sending nothing:\n"
         "  build/devhost monitor --port /dev/ttyUSB1 --baud 9600\n"
         "to run the plug-in on what the master gets, sending nothing:\n"
         "  build/devhost monitor --shadow --port /dev/ttyUSB1 --baud 9600 --address 2\n"},
        {"several: the shadow from a file",
         two,
         {},
         "to listen to the master's exchanges, sending nothing:\n"
         "  build/devhost monitor --port /dev/ttyUSB1 --baud 9600\n"
         "to run the plug-in on what the master gets, sending nothing, save this as units.json:\n"
         "  [\n"
         "    {\"port\":\"/dev/ttyUSB1\",\"address\":2,\"baud_rate\":9600},\n"
         "    {\"port\":\"/dev/ttyUSB1\",\"address\":7,\"baud_rate\":9600}\n"
         "  ]\n"
         "and run:\n"
         "  build/devhost monitor --shadow --settings units.json\n"},
        {"a forced scan: polling waits for the master to be off",
         polling,
         {unit(9600, 5)},
         "to listen to the master's exchanges, sending nothing:\n"
         "  build/devhost monitor --port /dev/ttyUSB1 --baud 9600\n"
         "to run the plug-in on what the master gets, sending nothing:\n"
         "  build/devhost monitor --shadow --port /dev/ttyUSB1 --baud 9600 --address 2\n"
         "to poll it, once the other master is off the line:\n"
         "  build/devhost --port /dev/ttyUSB1 --baud 9600 --address 5\n"},
        {"forced, two units: the shadow's file and the poll's are two",
         two,
         {unit(9600, 2), unit(9600, 9)},
         "to listen to the master's exchanges, sending nothing:\n"
         "  build/devhost monitor --port /dev/ttyUSB1 --baud 9600\n"
         "to run the plug-in on what the master gets, sending nothing, save this as units.json:\n"
         "  [\n"
         "    {\"port\":\"/dev/ttyUSB1\",\"address\":2,\"baud_rate\":9600},\n"
         "    {\"port\":\"/dev/ttyUSB1\",\"address\":7,\"baud_rate\":9600}\n"
         "  ]\n"
         "and run:\n"
         "  build/devhost monitor --shadow --settings units.json\n"
         "to poll them, once the other master is off the line, save this as poll.json:\n"
         "  [\n"
         "    {\"port\":\"/dev/ttyUSB1\",\"address\":2,\"baud_rate\":9600},\n"
         "    {\"port\":\"/dev/ttyUSB1\",\"address\":9,\"baud_rate\":9600}\n"
         "  ]\n"
         "and run:\n"
         "  build/devhost --settings poll.json\n"},
        {"characters but no frame: listen at the other speeds",
         garbled,
         {},
         "to listen at each other speed for 12 s, sending nothing, until the master's exchanges "
         "show:\n"
         "  for b in 1200 2400 4800 19200 38400 57600 115200; do build/devhost monitor --port "
         "/dev/ttyUSB1 --baud \"$b\" --seconds 12; done\n"
         "note: what was heard made no frame at 9600 baud: the master polls at another speed, "
         "or the line is noisy\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(joined(next_steps("build/devhost", "/dev/ttyUSB1", c.found, c.master, kSpeeds)),
                  c.text);
    }
}

// The jsonl form carries the same steps, the settings as objects.
TEST(ScanNext, JsonCarriesTheStepsAndSettings) {
    devhost::JsonLine l;
    l.field("event", "done");
    next_json(l, next_steps("devhost", "/dev/ttyS1", {unit(19200, 2), unit(19200, 7)}, Master{},
                            kSpeeds));
    Json::Value v;
    ASSERT_TRUE(Json::Reader().parse(l.str(), v));
    ASSERT_EQ(v["next"].size(), 1u);
    const Json::Value& step = v["next"][0];
    EXPECT_EQ(step["command"].asString(), "devhost --settings units.json");
    EXPECT_EQ(step["settings_file"].asString(), "units.json");
    ASSERT_EQ(step["settings"].size(), 2u);
    EXPECT_EQ(step["settings"][1]["address"].asInt(), 7);
    EXPECT_EQ(step["settings"][1]["baud_rate"].asInt(), 19200);
    EXPECT_EQ(v["notes"].size(), 0u);
}

}  // namespace
