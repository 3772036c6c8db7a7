// SPDX-License-Identifier: Apache-2.0
// devhost end to end without the simulator: a capture replayed through a
// pseudo-terminal, the command line's errors and exit statuses, queries,
// control requests and the record cache.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "e2e/devhost_run.h"
#include "protocol/yd1363.h"
#include "support/full_line.h"
#include "support/record_fields.h"
#include "support/utf8.h"
#include "sys/io.h"
#include "sys/tty.h"

namespace {

using e2e::Result;

// The capture's frame lines (comments dropped): 8 of round 1, 3 of round 2.
std::vector<std::string> capture_frames() {
    std::ifstream in(e2e::data_file("two_rounds.capture"));
    std::vector<std::string> frames;
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] == '~') frames.push_back(line);
    return frames;
}

std::string join(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += l + "\n";
    return s;
}

std::vector<std::string> first(std::size_t n) {
    auto f = capture_frames();
    f.resize(std::min(n, f.size()));
    return f;
}

// A control reply: RTN 00, no INFO.
const char* const kReply41 = "~200141000000FDB8";
const char* const kReply42 = "~200142000000FDB7";

float at(const std::vector<unsigned char>& rec, std::size_t off) {
    float v;
    std::memcpy(&v, rec.data() + off, sizeof v);  // the test machines are little-endian
    return v;
}

void expect_clean(const Result& r) {
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(r.bad_lines.empty()) << "not jsonl: " << r.bad_lines[0];
}

TEST(Replay, ReproducesTwoRoundsOfACapture) {
    const Result r = e2e::devhost({"--replay", e2e::data_file("two_rounds.capture"), "--trace"});
    expect_clean(r);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("the capture is used up (11 frames)"), std::string::npos) << r.err;

    const auto pubs = r.of("publish");
    ASSERT_EQ(pubs.size(), 2u) << r.out;
    // Round 1 reads every status table; round 2, with the DATAFLAGs clear, three.
    EXPECT_EQ(pubs[0]["exchanges"].asInt(), 8);
    EXPECT_EQ(pubs[1]["exchanges"].asInt(), 3);
    EXPECT_EQ(r.of("command").size(), 11u);
    EXPECT_EQ(r.of("reply").size(), 11u);
    EXPECT_EQ(r.of("history").size(), 2u);

    for (const auto& p : pubs) {
        EXPECT_EQ(p["publication_id"].asInt(), 5535);
        EXPECT_EQ(p["source"].asString(), "poll");
        EXPECT_EQ(p["length"].asInt(), 763);
        ASSERT_EQ(p["record"].asString().size(), 2u * 763);
        const auto rec = e2e::record_bytes(p);
        // The decoded fields and the hex are the same record.
        EXPECT_EQ(p["fields"]["dc"]["out_v"].asFloat(), at(rec, fields::at("dc.out_v")));
        EXPECT_EQ(p["fields"]["ac"]["acChannel"][0]["a"].asFloat(),
                  at(rec, fields::at("ac.acChannel[0].a")));
        EXPECT_EQ(p["fields"]["data_id"].asUInt(), 1u);
    }
    const Json::Value& f1 = pubs[0]["fields"];
    EXPECT_EQ(f1["ac"]["channel_count"].asInt(), 1);
    EXPECT_EQ(f1["ac"]["acChannel"][0]["a"].asFloat(), 220.0f);
    EXPECT_EQ(f1["ac"]["acChannel"][0]["f"].asFloat(), 50.0f);
    EXPECT_EQ(f1["ac"]["airlock"].size(), 2u);
    EXPECT_EQ(f1["rc"]["channel_count"].asInt(), 3);
    ASSERT_EQ(f1["rc"]["rcChannel"].size(), 3u);
    EXPECT_EQ(f1["rc"]["rcChannel"][2]["value"].asFloat(), 20.0f);
    EXPECT_EQ(f1["dc"]["out_v"].asFloat(), 53.5f);
    EXPECT_EQ(f1["dc"]["out_i"].asFloat(), 12.0f);
    ASSERT_EQ(f1["dc"]["n_value"].size(), 2u);
    EXPECT_EQ(f1["dc"]["n_value"][1].asFloat(), 6.0f);

    const Json::Value& f2 = pubs[1]["fields"];
    EXPECT_EQ(f2["ac"]["acChannel"][0]["a"].asFloat(), 218.0f);
    // Phase C came as blanks: the unit's "no value", stored as 0.
    EXPECT_EQ(f2["ac"]["acChannel"][0]["c"].asFloat(), 0.0f);
    EXPECT_EQ(f2["rc"]["rcChannel"][0]["value"].asFloat(), 21.0f);
    EXPECT_EQ(f2["dc"]["out_v"].asFloat(), 5330 / 100.0f);

    // --trace: the first command as the frame layer sent it.
    const Json::Value c = r.of("command")[0];
    EXPECT_EQ(c["cid1"].asString(), "0x40");
    EXPECT_EQ(c["cid2"].asString(), "0x42");
    EXPECT_EQ(c["info"].asString(), "01");
    EXPECT_EQ(c["wire"].asString().substr(0, 9), "~20014042");
    EXPECT_EQ(c["wire"].asString().back(), '\r');

    // The plug-in's diagnostics went to standard error, not into the stream.
    EXPECT_NE(r.err.find("rvSize is "), std::string::npos);
    EXPECT_EQ(r.out.find("rvSize is "), std::string::npos);
}

TEST(Replay, TwoUnitsInOneProcessEachWithItsDataId) {
    e2e::ScratchDir dir;
    const std::string settings =
        dir.file("units.json", R"([{"data_id": 7, "appSetting": {"b_mode": "2"}},
                                    {"data_id": "9"}])");
    const Result r =
        e2e::devhost({"--settings", settings, "--replay", e2e::data_file("two_rounds.capture")});
    expect_clean(r);
    ASSERT_EQ(r.status, 0) << r.err;
    for (int unit = 0; unit < 2; ++unit) {
        const auto pubs = r.of("publish", unit);
        ASSERT_EQ(pubs.size(), 2u) << "unit " << unit << "\n" << r.err;
        const unsigned id = unit == 0 ? 7 : 9;
        for (const auto& p : pubs) {
            EXPECT_EQ(p["data_id"].asUInt(), id);
            EXPECT_EQ(p["fields"]["data_id"].asUInt(), id);
        }
        EXPECT_EQ(pubs[0]["exchanges"].asInt(), 8);
        EXPECT_EQ(pubs[1]["exchanges"].asInt(), 3);
    }
    // The first unit is in alarm mode 2, the second in mode 1: different rules.
    for (const auto& a : r.of("alarm", 0)) EXPECT_NE(a["key"].asString(), "PowerOff");
    const auto mode1 = r.of("alarm", 1);
    ASSERT_FALSE(mode1.empty());
    for (const auto& a : mode1) EXPECT_EQ(a["key"].asString(), "PowerOff");
}

TEST(Replay, ABadFrameIsReportedAndTheRoundStartsAgain) {
    e2e::ScratchDir dir;
    std::vector<std::string> frames = first(8);
    std::string bad = frames[0];
    bad[bad.size() - 1] = bad[bad.size() - 1] == '0' ? '1' : '0';  // checksum off by one digit
    frames.insert(frames.begin(), bad);
    const Result r = e2e::devhost({"--replay", dir.file("bad.capture", join(frames))});
    expect_clean(r);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_GE(r.of("error").size(), 1u);
    EXPECT_FALSE(r.of("error")[0]["reason"].asString().empty());
    const auto pubs = r.of("publish");
    ASSERT_EQ(pubs.size(), 1u) << r.out;
    EXPECT_EQ(pubs[0]["exchanges"].asInt(), 8);
}

TEST(Replay, QueriesAfterTheRounds) {
    e2e::ScratchDir dir;
    struct Case {
        std::size_t frames;
        const char* name;
        bool answered;
        float value;
        const char* refusal;
    };
    const Case cases[] = {
        {11, "out_v", true, 5330 / 100.0f, ""},
        {11, "ac", true, 0.0f, ""},  // 218 V is no power cut
        {11, "Out_v", false, 0, "不支持变量"},
        {5, "out_v", false, 0, "数据未就绪"},  // no round completed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " after " + std::to_string(c.frames) + " frames");
        const Result r = e2e::devhost(
            {"--replay", dir.file("q.capture", join(first(c.frames))), "--query", c.name});
        expect_clean(r);
        // A capture too short for a whole round is a failed run.
        ASSERT_EQ(r.status, c.frames == 11 ? 0 : 1) << r.err;
        const auto q = r.of("query");
        ASSERT_EQ(q.size(), 1u);
        EXPECT_EQ(q[0]["name"].asString(), c.name);
        if (c.answered) {
            EXPECT_EQ(q[0]["value"].asFloat(), c.value);
        } else {
            EXPECT_EQ(q[0]["refusal"].asString(), c.refusal);
        }
    }
}

// A query name or a control argument that is not UTF-8 reaches the stream as
// valid UTF-8: each ill-formed part replaced by U+FFFD.
TEST(Replay, TextThatIsNotUtf8StaysValidInTheStream) {
    e2e::ScratchDir dir;
    const std::string fffd = "\xEF\xBF\xBD";
    const Result r = e2e::devhost({"--replay", dir.file("q.capture", join(first(11))), "--query",
                                   "\xFFout_v\xC0\x80", "--control", "320:4195\xED\xA0\x80\x1B"});
    expect_clean(r);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(utf8::well_formed(r.out));
    const auto q = r.of("query");
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0]["name"].asString(), fffd + "out_v" + fffd + fffd);
    const auto c = r.of("control");
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0]["request"].asString(), "4195" + fffd + fffd + fffd + "\x1B");
    EXPECT_EQ(r.out.find('\x1B'), std::string::npos) << "a control character left raw";
}

TEST(Replay, ControlRequestsAreAnsweredAndReadBack) {
    e2e::ScratchDir dir;
    std::vector<std::string> frames = first(8);
    frames.push_back(kReply41);  // answers the 320 remote control
    frames.push_back(kReply42);  // answers the 310 parameter setting
    const Result r = e2e::devhost({"--replay", dir.file("c.capture", join(frames)), "--trace",
                                   "--control", "320:419500201001", "--control",
                                   R"(310:{"signal_id":"006201","SetValue":"53.5"})", "--control",
                                   "300:01 02 03 04 05 06"});
    expect_clean(r);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto controls = r.of("control");
    ASSERT_EQ(controls.size(), 3u) << r.out;
    EXPECT_EQ(controls[0]["code"].asInt(), 320);
    EXPECT_EQ(controls[0]["result"].asInt(), 0);
    EXPECT_TRUE(controls[0]["sent"].asBool());
    EXPECT_TRUE(controls[0]["answered"].asBool());
    EXPECT_EQ(controls[0]["readback"].asInt(), 1);
    EXPECT_EQ(controls[1]["code"].asInt(), 310);
    EXPECT_TRUE(controls[1]["answered"].asBool());
    EXPECT_EQ(controls[1]["readback"].asInt(), 1);
    // Six bytes where seven are needed: refused, nothing sent, still pending.
    EXPECT_EQ(controls[2]["code"].asInt(), 300);
    EXPECT_EQ(controls[2]["result"].asInt(), -1);
    EXPECT_FALSE(controls[2]["sent"].asBool());
    EXPECT_EQ(controls[2]["readback"].asInt(), -1);

    // They went out after the first round, as the plug-in built them.
    const auto commands = r.of("command");
    ASSERT_EQ(commands.size(), 10u);
    EXPECT_EQ(commands[8]["cid1"].asString(), "0x41");
    EXPECT_EQ(commands[8]["cid2"].asString(), "0x45");
    EXPECT_EQ(commands[8]["info"].asString(), "e501");
    EXPECT_EQ(commands[9]["cid2"].asString(), "0x48");
    EXPECT_EQ(commands[9]["info"].asString(), "dc00005642");
    EXPECT_EQ(r.of("publish").size(), 1u);
}

TEST(Replay, AControlWithoutAnswerReadsBackPending) {
    e2e::ScratchDir dir;
    const Result r = e2e::devhost(
        {"--replay", dir.file("c.capture", join(first(8))), "--control", "320:419500600001"});
    expect_clean(r);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto controls = r.of("control");
    ASSERT_EQ(controls.size(), 1u);
    EXPECT_TRUE(controls[0]["sent"].asBool());
    EXPECT_FALSE(controls[0]["answered"].asBool());
    EXPECT_EQ(controls[0]["readback"].asInt(), -1);
}

TEST(Replay, SavedRecordLoadsBackFromTheCache) {
    e2e::ScratchDir dir;
    const std::string cache = dir.path("record.bin");
    const Result saved =
        e2e::devhost({"--replay", e2e::data_file("two_rounds.capture"), "--save-cache", cache});
    ASSERT_EQ(saved.status, 0) << saved.err;
    std::ifstream in(cache, std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto last = e2e::record_bytes(saved.of("publish").back());
    ASSERT_EQ(image.size(), 763u);
    EXPECT_EQ(last, std::vector<unsigned char>(image.begin(), image.end()));

    // Handed back before polling: published as a round of its own, and the
    // value query answers from it at once.
    const Result loaded = e2e::devhost({"--replay", dir.file("none.capture", join(first(2))),
                                        "--load-cache", cache, "--query", "out_v"});
    expect_clean(loaded);
    // The cache's record is no polled round: the run itself failed.
    ASSERT_EQ(loaded.status, 1) << loaded.err;
    EXPECT_NE(loaded.err.find("; no polled round was published"), std::string::npos) << loaded.err;
    const auto pubs = loaded.of("publish");
    ASSERT_EQ(pubs.size(), 1u);
    EXPECT_EQ(pubs[0]["source"].asString(), "cache");
    const auto rec = e2e::record_bytes(pubs[0]);
    for (std::size_t i = 0; i < 763; ++i) {
        const std::size_t time = fields::at("time");
        if (i >= time && i < time + 7) continue;  // the time of the load
        ASSERT_EQ(rec[i], static_cast<unsigned char>(image[i])) << "byte " << i;
    }
    ASSERT_EQ(loaded.of("query").size(), 1u);
    EXPECT_EQ(loaded.of("query")[0]["value"].asFloat(), 5330 / 100.0f);
}

// devhost held up past its reply deadlines, as on a loaded machine: a reply
// that came meanwhile is still taken, no command is called lost, and the
// replay stays in step. The test cannot set devhost's clock, so it sets a
// short time-out and holds devhost (SIGSTOP) for longer after some commands.
TEST(Replay, ALateLoopStillTakesTheRepliesThatCame) {
    e2e::ScratchDir dir;
    const std::string settings = dir.file("late.json", R"({"response_timeout_ms": 200})");
    std::size_t held = 0;
    e2e::Watch w;
    w.on_output = [&](pid_t pid, const std::string& out) {
        std::size_t commands = 0;
        for (auto at = out.find("\"event\":\"command\""); at != std::string::npos;
             at = out.find("\"event\":\"command\"", at + 1))
            ++commands;
        for (; held < commands && held < 6; ++held) {
            ::kill(pid, SIGSTOP);
            ::usleep(400 * 1000);
            ::kill(pid, SIGCONT);
        }
    };
    const Result r = e2e::devhost_watched(
        {"--settings", settings, "--replay", e2e::data_file("two_rounds.capture"), "--trace"}, w);
    expect_clean(r);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_GE(held, 6u);
    EXPECT_TRUE(r.of("error").empty()) << r.out;
    const auto pubs = r.of("publish");
    ASSERT_EQ(pubs.size(), 2u) << r.out;
    EXPECT_EQ(pubs[0]["exchanges"].asInt(), 8);
    EXPECT_EQ(pubs[1]["exchanges"].asInt(), 3);
    EXPECT_EQ(r.of("reply").size(), 11u);
}

// The longest reply line a capture may hold (a longer one is refused at
// load): the replay writes what the pty takes and goes on when it has room,
// while the loop reads it.
TEST(Replay, TheLongestReplyLineNeverBlocksTheLoop) {
    e2e::ScratchDir dir;
    std::vector<std::string> frames = first(8);
    frames.insert(frames.begin(), "~" + std::string(1 + 12 + 4095 + 4 - 1, '0'));
    const Result r = e2e::devhost({"--replay", dir.file("long.capture", join(frames))}, 120);
    expect_clean(r);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("the capture is used up (9 frames)"), std::string::npos) << r.err;
    EXPECT_GE(r.of("error").size(), 1u);
    ASSERT_EQ(r.of("publish").size(), 1u);
    EXPECT_EQ(r.of("publish")[0]["exchanges"].asInt(), 8);
}

// The unit's side stops reading and the pty fills: each write gives up at
// its deadline, and a stop request is still heard.
TEST(Cli, AFullPortHoldsUpNeitherTheLoopNorSigterm) {
    sys::Pty pty;
    std::string error;
    ASSERT_TRUE(pty.open(error)) << error;
    ASSERT_TRUE(sys::set_nonblocking(pty.slave()));
    bool filled = false, stopped = false;
    std::chrono::steady_clock::time_point sent;
    e2e::Watch w;
    w.limit_s = 120;
    w.on_output = [&](pid_t pid, const std::string& out) {
        if (!filled && out.find("\"event\":\"command\"") != std::string::npos) {
            // Written from our own descriptor of the slave: towards the
            // master, which nobody reads.
            support::fill_until_full(pty.slave());
            filled = true;
        }
        if (filled && !stopped && out.find("timed out after") != std::string::npos) {
            sent = std::chrono::steady_clock::now();
            ::kill(pid, SIGTERM);
            stopped = true;
        }
    };
    const Result r = e2e::devhost_watched({"--port", pty.path(), "--trace"}, w);
    expect_clean(r);
    ASSERT_TRUE(stopped) << r.out;
    // Nothing was ever answered: a failed run.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("terminated (SIGTERM); no polled round was published"), std::string::npos)
        << r.err;
    EXPECT_LT(std::chrono::duration<double>(r.ended - sent).count(), 10.0);
}

TEST(Cli, ExitStatusAndMessageNameTheProblem) {
    e2e::ScratchDir dir;
    const std::string capture = e2e::data_file("two_rounds.capture");
    const std::string short_image = dir.file("short.bin", std::string(762, '\0'));
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {{"--bogus"}, 2, "unknown option --bogus"},
        {{"--rounds", "0"}, 2, "--rounds 0"},
        {{"--seconds", "x"}, 2, "--seconds x"},
        {{"--format", "xml"}, 2, "--format xml"},
        {{"--data-id", "-1"}, 2, "--data-id -1"},
        {{"--control", "300:0g"}, 2, "not a hex digit"},
        {{"--control", "abc"}, 2, "CODE:ARG"},
        {{"--simulate", "--port", "/dev/null"}, 2, "choose one of"},
        {{"--replay", dir.path("missing.capture")}, 2, "cannot read the replay file"},
        {{"--replay", dir.file("empty.capture", "# nothing\n")}, 2, "holds no frame"},
        {{"--settings", dir.path("missing.json")}, 2, "cannot read the settings file"},
        {{"--settings", dir.file("bad.json", "{\"appSetting\": ")}, 2, "is not valid JSON"},
        {{"--settings", dir.file("empty.json", "[]")}, 2, "names no unit"},
        {{"--settings", dir.file("num.json", "[{}, 5]")}, 2, "unit 2 is not a JSON object"},
        {{"--settings", dir.file("dup.json", R"([{"data_id": 3}, {"data_id": 3}])")},
         2,
         "data id 3 is already"},
        {{"--settings", dir.file("ports.json", "[{}, {}]"), "--port", "/dev/null"},
         2,
         "units have no \"port\""},
        {{"--settings", dir.file("adr.json", R"({"address": 0})"), "--replay", capture},
         2,
         "settings of unit 1: \"address\""},
        {{"--settings", dir.file("thr.json", R"({"hostThresholds": {"210600320010": 2}})"),
          "--replay", capture},
         2,
         "hostThresholds.210600320010"},
        {{"--replay", capture, "--load-cache", short_image}, 2, "refused"},
        {{"--replay", capture, "--load-cache", dir.path("none.bin")}, 2, "--load-cache"},
        {{"--plugin", dir.path("none.so"), "--replay", capture}, 1, "cannot load the plug-in"},
        {{"--powersim", dir.path("no-powersim"), "--simulate"}, 1, "cannot run the simulator"},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        const Result r = e2e::devhost(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // devhost's own message is one line; the plug-in's lines may precede it.
        std::size_t own = 0;
        std::istringstream lines(r.err);
        for (std::string l; std::getline(lines, l);) own += e2e::without_time(l).rfind("devhost: ", 0) == 0;
        EXPECT_EQ(own, 1u) << r.err;
        EXPECT_TRUE(r.events.empty());
    }
}

// A port that does not open is no refusal: it may yet come (a far end
// being restarted). It is said at once and tried again; a run that never
// had it fails.
TEST(Cli, APortThatDoesNotOpenIsAwaited) {
    e2e::ScratchDir dir;
    const std::string port = dir.path("no-tty");
    const Result r = e2e::devhost_until({"--port", port}, "error");
    expect_clean(r);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("devhost: unit 1 (data id 1): cannot open " + port +
                         ": No such file or directory (check the name: USB adapters are "
                         "listed by their stable names under /dev/serial/by-id/"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("serial ports present); it is tried again before each round"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("terminated (SIGTERM); no polled round was published\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("; its port never opened (cannot open " + port), std::string::npos)
        << r.err;
}

// `devhost ports` on a system image made here: a USB adapter with its by-id
// link and description, a fitted 8250 port; an unfitted 8250 slot and a
// virtual console are no serial ports. Text from sysfs cannot break a line.
TEST(Cli, PortsListsTheSerialPortsWithTheirByIdNamesAndUsbDescriptions) {
    e2e::ScratchDir dir;
    const std::string root = dir.path("image");
    ::mkdir(root.c_str(), 0700);
    auto folder = [&](const std::string& rel) {  // with its parents
        for (std::size_t slash = rel.find('/'); slash != std::string::npos;
             slash = rel.find('/', slash + 1))
            ::mkdir((root + "/" + rel.substr(0, slash)).c_str(), 0700);
        ::mkdir((root + "/" + rel).c_str(), 0700);
        return root + "/" + rel;
    };
    auto write = [&](const std::string& rel, const std::string& text) {
        std::ofstream(root + "/" + rel) << text << "\n";
    };
    auto link = [&](const std::string& target, const std::string& rel) {
        ASSERT_EQ(::symlink(target.c_str(), (root + "/" + rel).c_str()), 0) << rel;
    };
    const std::string usb = "sys/devices/pci0/usb1/1-1";
    folder(usb + "/1-1:1.0/ttyUSB0");
    write(usb + "/idVendor", "0403");
    write(usb + "/idProduct", "6001");
    write(usb + "/manufacturer", "FTDI");
    write(usb + "/product", "FT232R\x1b[2J USB UART");
    write(usb + "/serial", "A1B2");
    folder("sys/devices/platform/serial8250/ttyS1");
    folder("sys/devices/platform/serial8250/ttyS2");
    for (const char* tty : {"ttyUSB0", "ttyS1", "ttyS2", "tty1"})
        folder(std::string("sys/class/tty/") + tty);
    link("../../../devices/pci0/usb1/1-1/1-1:1.0/ttyUSB0", "sys/class/tty/ttyUSB0/device");
    link("../../../devices/platform/serial8250/ttyS1", "sys/class/tty/ttyS1/device");
    link("../../../devices/platform/serial8250/ttyS2", "sys/class/tty/ttyS2/device");
    write("sys/class/tty/ttyS1/type", "4");
    write("sys/class/tty/ttyS2/type", "0");
    folder("dev/serial/by-id");
    const std::string by_id = "dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2-if00-port0";
    link("../../ttyUSB0", by_id);

    const Result r = e2e::devhost({"ports", "--root", root});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, root + "/dev/ttyS1\n" + root + "/dev/ttyUSB0\n  by-id " + root + "/" + by_id +
                         "\n  USB 0403:6001 FTDI FT232R\\x1B[2J USB UART, serial A1B2\n");

    const Result none = e2e::devhost({"ports", "--root", folder("empty")});
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out, "");
    EXPECT_NE(none.err.find("devhost ports: no serial port present"), std::string::npos);

    // A root that is not there is a mistake, not a machine without ports.
    const Result missing = e2e::devhost({"ports", "--root", root + "/nonexistent"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("not a folder"), std::string::npos) << missing.err;
}

TEST(Cli, HelpDocumentsEveryOptionAndSettingsKey) {
    const Result r = e2e::devhost({"--help"});
    ASSERT_EQ(r.status, 0);
    for (const char* word : {"--plugin",    "--settings",     "--data-id",
                             "--simulate",  "--port",         "--replay",
                             "--rounds",    "--seconds",      "--format",
                             "--output",    "--trace",        "--query",
                             "--control",   "--load-cache",   "--save-cache",
                             "--powersim",  "--plugin-log",   "\"port\"",
                             "\"address\"", "\"baud_rate\"",  "\"response_timeout_ms\"",
                             "\"data_id\"", "\"appSetting\"", "\"thresholdSetting\"",
                             "b_mode",      "--baud",         "--address",
                             "--echo",      "\"echo\"",       "--quiet"})
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
}

TEST(Cli, OutputFileKeepsThePluginOnStandardOutput) {
    e2e::ScratchDir dir;
    const std::string out = dir.path("out.jsonl");
    const Result r = e2e::devhost(
        {"--replay", e2e::data_file("two_rounds.capture"), "--output", out, "--format", "jsonl"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("rvSize is "), std::string::npos);
    std::ifstream in(out);
    std::size_t publishes = 0;
    Json::CharReaderBuilder builder;
    for (std::string line; std::getline(in, line);) {
        Json::Value v;
        std::string errs;
        std::istringstream s(line);
        ASSERT_TRUE(Json::parseFromStream(builder, s, &v, &errs)) << line;
        publishes += v["event"].asString() == "publish";
    }
    EXPECT_EQ(publishes, 2u);

    // --plugin-log: the plug-in's lines go to their own file.
    const std::string log = dir.path("plugin.log");
    const Result quiet =
        e2e::devhost({"--replay", e2e::data_file("two_rounds.capture"), "--plugin-log", log});
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.err.find("rvSize is "), std::string::npos);
    std::ifstream log_in(log);
    const std::string logged((std::istreambuf_iterator<char>(log_in)),
                             std::istreambuf_iterator<char>());
    EXPECT_NE(logged.find("rvSize is "), std::string::npos);
    EXPECT_EQ(quiet.of("publish").size(), 2u);
}

TEST(Cli, TableViewShowsEachRound) {
    const Result r =
        e2e::devhost({"--replay", e2e::data_file("two_rounds.capture"), "--format", "table"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("round 1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("round 2"), std::string::npos);
    EXPECT_NE(r.out.find("  AC input 1    A 218 V   B 220 V   C   0 V   50 Hz\n"),
              std::string::npos)
        << r.out;
    // The capture reports one AC input and one DC group: no others are shown.
    EXPECT_EQ(r.out.find("AC input 2"), std::string::npos);
    EXPECT_EQ(r.out.find("DC 2"), std::string::npos);
    EXPECT_NE(r.out.find("    modules     1: 21 A   2: 21 A   3: 21 A\n"), std::string::npos);
    EXPECT_NE(r.out.find("  DC 1          53.3 V   12.6 A\n"), std::string::npos);
    // Not a terminal: no colour, and the plug-in's lines stay on standard error.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    EXPECT_NE(r.err.find("rvSize is "), std::string::npos);
    EXPECT_NE(r.err.find("devhost: plug-in "), std::string::npos);
    EXPECT_NE(r.err.find("round 2, 3 exchanges in "), std::string::npos) << r.err;
}

// A frame of the capture as the unit at `adr` sends it; `out_v`, when set,
// is the DC bus voltage of a 42/42 reply (hundredths of a volt).
std::string at_address(const std::string& frame, int adr, int out_v = 0) {
    yd::Event ev = yd::check_frame(frame.data() + 1, frame.size() - 1);
    EXPECT_TRUE(ev.ok) << frame;
    ev.frame.adr = std::uint8_t(adr);
    if (out_v != 0) {  // DATAFLAG, the group count, then the voltage
        ev.frame.info[2] = std::uint8_t(out_v >> 8);
        ev.frame.info[3] = std::uint8_t(out_v);
    }
    std::string wire = yd::encode(ev.frame);
    wire.pop_back();  // the CR
    return wire;
}

// Round 1 of the capture as the unit at `adr` answers it, each reply under
// its marker (`data_id` < 0: markers without one, as older captures wrote).
std::string marked_round(int unit, int adr, long data_id, int out_v = 0) {
    static const char* const commands[] = {"40/42", "40/43", "40/44", "41/42",
                                           "41/43", "41/44", "42/42", "42/44"};
    const std::vector<std::string> frames = first(8);
    std::string out;
    char marker[80];
    for (std::size_t i = 0; i < frames.size(); ++i) {
        std::snprintf(marker, sizeof marker, "#! unit %d adr 0x%02X %s", unit, adr, commands[i]);
        out += std::string(marker) + (data_id < 0 ? "" : " data_id " + std::to_string(data_id)) +
               "\n" + at_address(frames[i], adr, i == 6 ? out_v : 0) + "\n";
    }
    return out;
}

// A capture names its units by their number then, their address and data id:
// a replay whose settings list them in another order gives each unit the
// frames of its address (and among several at one address, of its data id,
// else in order); settings that no part of the capture fits are refused.
TEST(Replay, EachUnitGetsThePartOfItsAddressInAnyOrder) {
    e2e::ScratchDir dir;
    // Units 1 and 3 on one line; 5350 is 53.50 V, as the capture holds.
    const std::string two =
        dir.file("two.capture", marked_round(0, 1, 101) + marked_round(1, 3, 102));
    // Two lines, a unit at address 1 on each, told apart by the bus voltage.
    const std::string same = marked_round(0, 1, 101, 5301) + marked_round(1, 1, 102, 5302);
    const std::string by_id = dir.file("by_id.capture", same);
    std::string older_text = same;
    for (std::size_t at; (at = older_text.find(" data_id ")) != std::string::npos;)
        older_text.erase(at, older_text.find('\n', at) - at);
    const std::string older = dir.file("older.capture", older_text);
    struct Case {
        const char* what;
        std::string capture;
        std::string settings;
        std::vector<float> out_v;  // each unit's, in the settings' order
    };
    const Case cases[] = {
        {"as captured",
         two,
         R"([{"port": "a", "address": 1, "data_id": 101}, {"port": "a", "address": 3, "data_id": 102}])",
         {53.5f, 53.5f}},
        {"the other order",
         two,
         R"([{"port": "a", "address": 3, "data_id": 102}, {"port": "a", "address": 1, "data_id": 101}])",
         {53.5f, 53.5f}},
        {"one address, by data id",
         by_id,
         R"([{"port": "b", "address": 1, "data_id": 102}, {"port": "a", "address": 1, "data_id": 101}])",
         {53.02f, 53.01f}},
        {"one address, no data ids: in order",
         older,
         R"([{"port": "b", "address": 1, "data_id": 102}, {"port": "a", "address": 1, "data_id": 101}])",
         {53.01f, 53.02f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Result r =
            e2e::devhost({"--settings", dir.file("units.json", c.settings), "--replay", c.capture});
        expect_clean(r);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.of("error").empty()) << r.out;
        for (int unit = 0; unit < 2; ++unit) {
            const auto pubs = r.of("publish", unit);
            ASSERT_EQ(pubs.size(), 1u) << unit << r.err;
            EXPECT_EQ(pubs[0]["exchanges"].asInt(), 8);
            EXPECT_EQ(pubs[0]["fields"]["dc"]["out_v"].asFloat(), c.out_v[std::size_t(unit)]);
        }
        EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
    }

    // A unit the capture has no part for is named; a capture that fits no
    // unit at all is refused before anything starts.
    const Result some = e2e::devhost(
        {"--settings",
         dir.file("some.json", R"([{"address": 3, "data_id": 7}, {"address": 5, "data_id": 8}])"),
         "--replay", two});
    expect_clean(some);
    // Unit 2 published nothing: the run failed.
    EXPECT_EQ(some.status, 1) << some.err;
    EXPECT_NE(some.err.find("; unit 2: no polled round was published"), std::string::npos)
        << some.err;
    EXPECT_EQ(some.of("publish", 0).size(), 1u) << some.err;
    EXPECT_TRUE(some.of("publish", 1).empty());
    EXPECT_NE(some.err.find("has no part for unit 2 at address 5 (data id 8), which ends at its "
                            "first command (its units are at addresses 1, 3)"),
              std::string::npos)
        << some.err;
    EXPECT_NE(some.err.find("its unit 1 (address 1) is no unit of the settings"), std::string::npos)
        << some.err;
    const Result none =
        e2e::devhost({"--settings", dir.file("none.json", R"({"address": 5})"), "--replay", two});
    EXPECT_EQ(none.status, 2) << none.err;
    EXPECT_NE(none.err.find("devhost: the replay file " + two +
                            " has no part for unit 1 at address 5 (data id 1): its units are at "
                            "addresses 1, 3"),
              std::string::npos)
        << none.err;
    EXPECT_TRUE(none.events.empty());
}

// The summary counts every error the stream reports: a frame that was not
// the reply (ignored, the command goes on) as well as a refused one.
TEST(Replay, TheSummaryCountsTheErrorsTheStreamReports) {
    e2e::ScratchDir dir;
    std::string bad = first(1)[0];
    bad.back() = bad.back() == '0' ? '1' : '0';  // checksum off by one digit
    std::string round = marked_round(0, 1, 1);
    // Before the first reply of the round, a whole frame from address 9.
    round.insert(round.find("\n~") + 1, "#! stray\n" + at_address(first(1)[0], 9) + "\n");
    // The first round is given up at its first reply, the next one completes.
    const std::string capture = "#! unit 0 adr 0x01 40/42 data_id 1\n" + bad + "\n" + round;
    const Result r = e2e::devhost({"--replay", dir.file("errors.capture", capture)});
    expect_clean(r);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.of("publish").size(), 1u) << r.out;
    const auto errors = r.of("error");
    ASSERT_EQ(errors.size(), 2u) << r.out;
    EXPECT_NE(errors[1]["reason"].asString().find("frame from ADR 0x09"), std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find(" replies, 2 errors, "), std::string::npos) << r.err;
}

// The plug-in starts no round while the local clock reads a year outside
// 1400 to 9999. devhost says so once, and once more when the clock is right
// again: devhost alone runs on a clock offset into the year of the case for
// its first seconds, then on the real one. A year inside the range is said
// nothing of, and the record carries it.
TEST(Replay, AnUnusableClockIsSaidOnceAndSoIsItsReturn) {
    if (sizeof(std::time_t) < 8)
        GTEST_SKIP() << "a 32-bit time_t (this target's) holds only the years 1901 to 2038: "
                        "no clock offset makes the local clock unusable";
    const char* asan = std::getenv("ASAN_OPTIONS");
    // The fake clock goes in before the sanitizers' run-time.
    const std::string asan_options = std::string("ASAN_OPTIONS=") +
                                     (asan != nullptr && *asan ? std::string(asan) + ":" : "") +
                                     "verify_asan_link_order=0";
    struct Case {
        int year;
        bool usable;
    };
    for (const Case c :
         {Case{1399, false}, Case{1400, true}, Case{9999, true}, Case{10000, false}}) {
        SCOPED_TRACE(c.year);
        // Mid-year, so that the clock stays in the year while the run lasts.
        std::tm tm{};
        tm.tm_year = c.year - 1900;
        tm.tm_mon = 6;
        tm.tm_mday = 1;
        const long long offset = (long long)::timegm(&tm) - (long long)std::time(nullptr);
        e2e::Watch w;
        w.env = {std::string("LD_PRELOAD=") + MIRVAK_E2E_FAKE_CLOCK,
                 "MIRVAK_FAKE_CLOCK_OFFSET=" + std::to_string(offset), "MIRVAK_FAKE_CLOCK_FOR=3",
                 "TZ=UTC", asan_options};
        const Result r = e2e::devhost_watched(
            {"--replay", e2e::data_file("two_rounds.capture"), "--rounds", "1"}, w);
        expect_clean(r);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto pubs = r.of("publish");
        ASSERT_EQ(pubs.size(), 1u) << r.err;
        const std::string stamp = pubs[0]["fields"]["time"].asString();
        const std::string bad = "devhost: the local clock reads the year " +
                                std::to_string(c.year) +
                                ": the plug-in starts no round until it reads a year from 1400 "
                                "to 9999\n";
        const std::string back = "devhost: the local clock is usable again (";
        if (c.usable) {
            EXPECT_EQ(r.err.find("local clock"), std::string::npos) << r.err;
            EXPECT_EQ(stamp.substr(0, 11), std::to_string(c.year) + "-07-01 ") << stamp;
            continue;
        }
        const auto said = r.err.find(bad), again = r.err.find(back);
        ASSERT_NE(said, std::string::npos) << r.err;
        ASSERT_NE(again, std::string::npos) << r.err;
        EXPECT_LT(said, again);
        EXPECT_EQ(r.err.find(bad, said + 1), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(back, again + 1), std::string::npos) << r.err;
        // Polled on the real clock: the round's stamp is the one the return named.
        EXPECT_EQ(r.err.substr(again + back.size(), 4), stamp.substr(0, 4)) << r.err;
    }
}

// The environment of a run on a wall clock set by the test: `offset` seconds
// from the real one, in the time zone `tz`.
std::vector<std::string> fake_clock_env(long long offset, const std::string& tz) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    // The fake clock goes in before the sanitizers' run-time.
    return {std::string("LD_PRELOAD=") + MIRVAK_E2E_FAKE_CLOCK,
            "MIRVAK_FAKE_CLOCK_OFFSET=" + std::to_string(offset), "TZ=" + tz,
            std::string("ASAN_OPTIONS=") +
                (asan != nullptr && *asan ? std::string(asan) + ":" : "") +
                "verify_asan_link_order=0"};
}

long long unix_of(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return (long long)::timegm(&tm);
}

// Every event carries the wall clock beside t, as ISO 8601 with the local
// offset; in a capture without times, the clock of the run.
TEST(ReplayTimes, EveryEventCarriesTheWallClockWithItsOffset) {
    const long long when = unix_of(2031, 3, 4, 10, 0, 0);
    e2e::Watch w;
    w.env = fake_clock_env(when - (long long)std::time(nullptr), "<+02>-2");
    const Result r = e2e::devhost_watched(
        {"--replay", e2e::data_file("two_rounds.capture"), "--trace", "--query", "out_v"}, w);
    expect_clean(r);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_GT(r.events.size(), 20u) << r.out;
    for (const Json::Value& e : r.events) {
        const std::string t = e["time"].asString();
        // Local time two hours ahead of UTC, to the millisecond: within the
        // minute the run began in (a slow machine takes seconds, not hours).
        ASSERT_EQ(t.size(), 29u) << e;
        EXPECT_EQ(t.substr(0, 14), "2031-03-04T12:") << e;
        EXPECT_EQ(t.substr(23), "+02:00") << e;
    }
}

// A capture of five minutes (a round every two seconds, with the times the
// capture recorded): replayed by default in a small part of that, with the
// same rounds, the capture's times in the events and in the record's own
// time bytes. --replay-speed 1000 gives the same records (its clock runs
// ahead of the capture's whenever the machine is slower than that).
TEST(ReplayTimes, AFiveMinuteCaptureReplaysFastAtTheCapturesTimes) {
    const auto frames = capture_frames();
    ASSERT_EQ(frames.size(), 11u);
    const long long start = unix_of(2030, 1, 2, 3, 4, 0);
    const int rounds = 150;
    std::string text = "# devhost capture\n";
    char at[64];
    auto entry = [&](double t, const std::string& frame) {
        const std::time_t whole = std::time_t(t);
        std::tm tm{};
        ::gmtime_r(&whole, &tm);
        std::strftime(at, sizeof at, "%Y-%m-%dT%H:%M:%S", &tm);
        text += std::string("#! at ") + at + "." +
                std::to_string(100 + int((t - double(whole)) * 1000) % 1000).substr(1) + "Z\n";
        text += "#! unit 0 adr 0x01 40/42\n" + frame + "\n";
    };
    for (std::size_t i = 0; i < 8; ++i) entry(double(start) + 0.01 * double(i), frames[i]);
    for (int k = 1; k < rounds; ++k)
        for (std::size_t i = 8; i < 11; ++i)
            entry(double(start) + 2.0 * k + 0.01 * double(i - 8), frames[i]);
    e2e::ScratchDir dir;
    const std::string capture = dir.file("five.capture", text);

    struct Case {
        std::vector<std::string> speed;
    };
    for (const Case& c :
         {Case{{}}, Case{{"--replay-speed", "max"}}, Case{{"--replay-speed", "1000"}}}) {
        SCOPED_TRACE(c.speed.empty() ? "default" : c.speed[1]);
        std::vector<std::string> args = {"--replay", capture};
        args.insert(args.end(), c.speed.begin(), c.speed.end());
        e2e::Watch w;
        w.env = fake_clock_env(0, "UTC");
        // At the pace of the visit it would take 300 s.
        w.limit_s = 100;
        const Result r = e2e::devhost_watched(args, w);
        expect_clean(r);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto history = r.of("history");
        const auto pubs = r.of("publish");
        ASSERT_EQ(history.size(), std::size_t(rounds)) << r.err;
        ASSERT_EQ(pubs.size(), std::size_t(rounds)) << r.err;
        EXPECT_EQ(pubs[1]["fields"]["dc"]["out_v"].asFloat(), 53.3f);
        if (!c.speed.empty() && c.speed[1] == "1000") continue;
        // Round k ends on the reply to its last command, sent at start + 2k.
        for (int k : {0, 1, 75, rounds - 1}) {
            char want[32];
            const std::time_t sent = std::time_t(start + 2 * k);
            std::tm tm{};
            ::gmtime_r(&sent, &tm);
            std::strftime(want, sizeof want, "%Y-%m-%dT%H:%M:%S", &tm);
            EXPECT_EQ(history[k]["time"].asString().substr(0, 19), want) << history[k];
            std::strftime(want, sizeof want, "%Y-%m-%d %H:%M:%S", &tm);
            EXPECT_EQ(pubs[k]["fields"]["time"].asString(), want) << k;
        }
    }
}

// A run's capture names, on its first line, the command that replays it: run
// as written (the units at address 2 here), it gives the run's records.
TEST(ReplayTimes, TheCapturesFirstLineReplaysIt) {
    if (!e2e::have_powersim()) GTEST_SKIP() << "powersim not built";
    e2e::ScratchDir dir;
    const std::string capture = dir.path("site.capture");
    const Result run = e2e::devhost({"--address", "2", "--rounds", "2", "--capture", capture,
                                     "--powersim", e2e::powersim_cmd()});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string text = e2e::read_all(capture);
    const std::string lead = "replay with: devhost ";
    const auto from = text.find(lead), eol = text.find('\n');
    ASSERT_LT(from, eol) << text;
    std::istringstream words(text.substr(from + lead.size(), eol - from - lead.size()));
    std::vector<std::string> args;
    for (std::string word; words >> word;) args.push_back(word);
    EXPECT_EQ(args, (std::vector<std::string>{"--address", "2", "--replay", capture}));
    const Result replay = e2e::devhost(args);
    expect_clean(replay);
    ASSERT_EQ(replay.status, 0) << replay.err;
    const auto a = run.of("publish"), b = replay.of("publish");
    ASSERT_EQ(b.size(), a.size()) << replay.err;
    // The same values; the record's time is the second its round ended live,
    // and in the replay the second its last command went out, which a slow
    // machine can put on either side of a second's turn.
    for (std::size_t i = 0; i < a.size(); ++i) {
        Json::Value live = a[i]["fields"], replayed = b[i]["fields"];
        live.removeMember("time");
        replayed.removeMember("time");
        EXPECT_EQ(replayed, live) << i;
    }
}

TEST(ReplayTimes, ASpeedIsMaxOrANumberAboveZeroWithAReplay) {
    struct Case {
        std::vector<std::string> args;
        const char* said;
    };
    const std::string capture = e2e::data_file("two_rounds.capture");
    for (const Case& c : {
             Case{{"--replay", capture, "--replay-speed", "0"}, "--replay-speed 0: not max"},
             Case{{"--replay", capture, "--replay-speed", "fast"}, "--replay-speed fast: not max"},
             Case{{"--replay", capture, "--replay-speed", "-2"}, "--replay-speed -2: not max"},
             Case{{"--replay-speed", "2", "--rounds", "1"}, "--replay-speed goes with --replay"},
         }) {
        SCOPED_TRACE(c.said);
        const Result r = e2e::devhost(c.args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_TRUE(r.events.empty()) << r.out;
    }
}

}  // namespace
