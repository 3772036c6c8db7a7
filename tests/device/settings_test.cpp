// SPDX-License-Identifier: Apache-2.0
// Device settings: appSetting keys, b_mode and thresholdSetting. The fixed
// lines printed are compared byte for byte, in order; the plug-in's own
// notes on members it cannot read, by the member each names.
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/device_bench.h"

namespace {

using bench::capture_stdout;
using bench::parse_json;

// One device's settings members in a form that can be compared, so a case checks the members its
// JSON must leave alone as well as those it changes. kDefaults and members_of fill it by position,
// so a change to the field order has to be made in both.
struct Members {
    bool has_ac, has_dc;
    int no_dc_number;
    bool has_a, has_b, has_c;
    int dc_i_adjust, b_mode;
};
// What a device holds before settings reach it, and the starting point of each expected result.
// The cases whose appSetting is absent, a text or null-valued expect exactly this.
constexpr Members kDefaults = {true, true, -1, true, true, true, 1, 1};

// Copies the members out of the device in the field order of Members, so the result stays as it
// was even if the device is configured again.
Members members_of(const MirvakProbe& d) {
    return {d.has_ac_, d.has_dc_, d.no_dc_number_, d.has_a_,
            d.has_b_,  d.has_c_,  d.dc_i_adjust_,  d.b_mode_};
}

// Compares field by field so that a failure names the member, and with EXPECT so that one mismatch
// does not hide the next. A field added to Members needs its line here too, or it is never
// compared.
void expect_members(const Members& got, const Members& want) {
    EXPECT_EQ(got.has_ac, want.has_ac);
    EXPECT_EQ(got.has_dc, want.has_dc);
    EXPECT_EQ(got.no_dc_number, want.no_dc_number);
    EXPECT_EQ(got.has_a, want.has_a);
    EXPECT_EQ(got.has_b, want.has_b);
    EXPECT_EQ(got.has_c, want.has_c);
    EXPECT_EQ(got.dc_i_adjust, want.dc_i_adjust);
    EXPECT_EQ(got.b_mode, want.b_mode);
}

// Takes the members by value, so kDefaults stays untouched and a case spells out just its
// differences: a lambda that clears has_dc yields the defaults with has_dc false. The parameter is
// a plain function pointer, which accepts only lambdas without captures.
Members with(Members m, void (*change)(Members&)) {
    change(m);
    return m;
}

using Texts = std::map<std::string, std::string>;

// One InitSetting call on a fresh device: the settings given, then the members, output and two
// maps expected after it.
struct SettingsCase {
    const char* name;
    const char* json;
    Members want;
    // The complete fixed output, each line with its newline, but without the notes on ignored
    // members. An empty text means that no fixed line may appear.
    const char* printed;
    // Expected text per thresholdSetting key: NMAlarmID, ID and SignalNumber in that order, each
    // closed by a semicolon. A missing part keeps its semicolon, so 7 and 2 without an ID give
    // "7;;2;".
    Texts alarm_ids;
    // Holds a key only where the entry has a readable SignalName; unlike alarm_ids, a missing name
    // leaves no empty entry.
    Texts signal_names;
    // Members that the plug-in ignores, each named in a line of its own.
    std::vector<std::string> ignored = {};
};

// clang-format off
const SettingsCase kCases[] = {
    {"text 0 clears has_ac, b_mode 2 printed",
     R"({"appSetting": {"has_ac": "0", "b_mode": "2"}})",
     with(kDefaults, [](Members& m) { m.has_ac = false; m.b_mode = 2; }),
     "InitSetting 77 b_mode_:2\n", {}, {}},
    {"text true reads as 0", R"({"appSetting": {"has_dc": "true"}})",
     with(kDefaults, [](Members& m) { m.has_dc = false; }), "", {}, {}},
    {"atoi rule on texts",
     R"({"appSetting": {"no_dc_number": "2x", "dc_i_adjust": "-3", "has_a": "abc",
                        "has_b": "1.9", "has_c": " 0"}})",
     with(kDefaults,
          [](Members& m) { m.no_dc_number = 2; m.dc_i_adjust = -3; m.has_a = false; m.has_c = false; }),
     "", {}, {}},
    {"numbers and booleans through their text form",
     R"({"appSetting": {"dc_i_adjust": 2.9, "has_a": 0, "has_b": true, "no_dc_number": 1,
                        "b_mode": 1.9}})",
     // 2.9 reads "2.89999..." -> 2; true reads "true" -> 0.
     with(kDefaults,
          [](Members& m) { m.dc_i_adjust = 2; m.has_a = false; m.has_b = false; m.no_dc_number = 1; }),
     "InitSetting 77 b_mode_:1\n", {}, {}},
    {"null values leave members", R"({"appSetting": {"has_ac": null, "b_mode": null}})",
     kDefaults, "", {}, {}},
    {"appSetting a text", R"({"appSetting": "has_ac=0"})", kDefaults, "", {}, {}},
    {"appSetting absent", R"({"thresholdSetting": {}})", kDefaults, "", {}, {}},
    {"settings an array", R"([{"appSetting": {"has_ac": "0"}}])", kDefaults, "", {}, {}},
    {"array and object values are absent, named in a line",
     R"({"appSetting": {"has_ac": [0], "has_dc": "0", "b_mode": {"v": 2}}})",
     with(kDefaults, [](Members& m) { m.has_dc = false; }),
     "", {}, {}, {"appSetting.has_ac", "appSetting.b_mode"}},
    {"mode 3 entry without ID",
     R"({"appSetting": {"b_mode": "3"},
         "thresholdSetting": {"k1": {"NMAlarmID": "7", "SignalNumber": "2"}}})",
     with(kDefaults, [](Members& m) { m.b_mode = 3; }),
     "InitSetting 77 b_mode_:3\nhere 1\nhere 2\nhere k1\n77 ID is missing\n"
     "mobile:k1:7;;2; level:0 value:0\n",
     {{"k1", "7;;2;"}}, {}},
    {"mode 3 entry with only a SignalName",
     R"({"appSetting": {"b_mode": 3}, "thresholdSetting": {"k": {"SignalName": "DC low"}}})",
     with(kDefaults, [](Members& m) { m.b_mode = 3; }),
     "InitSetting 77 b_mode_:3\nhere 1\nhere 2\nhere k\n77 NMAlarmID is missing\n"
     "77 ID is missing\n77 SignalNumber is missing\nmobile:k:;;; level:0 value:0\n",
     {{"k", ";;;"}}, {{"k", "DC low"}}},
    {"entries in byte order, non-objects skipped after their line",
     R"({"appSetting": {"b_mode": "3"},
         "thresholdSetting": {"b": "x", "a": {"NMAlarmID": "1", "ID": "2", "SignalNumber": "3"},
                              "B": 5}})",
     with(kDefaults, [](Members& m) { m.b_mode = 3; }),
     "InitSetting 77 b_mode_:3\nhere 1\nhere 2\nhere B\nhere a\nmobile:a:1;2;3; level:0 value:0\n"
     "here b\n",
     {{"a", "1;2;3;"}}, {}},
    {"mode 3 without thresholdSetting", R"({"appSetting": {"b_mode": "3"}})",
     with(kDefaults, [](Members& m) { m.b_mode = 3; }), "InitSetting 77 b_mode_:3\nhere 1\n", {},
     {}},
    {"thresholdSetting read only in mode 3",
     R"({"appSetting": {"b_mode": "2"}, "thresholdSetting": {"k": {"ID": "1"}}})",
     with(kDefaults, [](Members& m) { m.b_mode = 2; }), "InitSetting 77 b_mode_:2\n", {}, {}},
    {"thresholdSetting an array has no keys",
     R"({"appSetting": {"b_mode": "3"}, "thresholdSetting": [{"NMAlarmID": "1"}]})",
     with(kDefaults, [](Members& m) { m.b_mode = 3; }),
     "InitSetting 77 b_mode_:3\nhere 1\n", {}, {}, {"thresholdSetting"}},
    {"thresholdSetting a text has no members",
     R"({"appSetting": {"b_mode": "3"}, "thresholdSetting": "k"})",
     with(kDefaults, [](Members& m) { m.b_mode = 3; }),
     "InitSetting 77 b_mode_:3\nhere 1\nhere 2\n", {}, {}},
    {"entry members without a text form are absent, named in a line",
     R"({"appSetting": {"b_mode": "3"},
         "thresholdSetting": {"k": {"SignalName": ["n"], "NMAlarmID": {"a": 1}, "ID": "5",
                                    "SignalNumber": 9}}})",
     with(kDefaults, [](Members& m) { m.b_mode = 3; }),
     "InitSetting 77 b_mode_:3\nhere 1\nhere 2\nhere k\n77 NMAlarmID is missing\n"
     "mobile:k:;5;9; level:0 value:0\n",
     {{"k", ";5;9;"}}, {}, {"thresholdSetting.k.SignalName", "thresholdSetting.k.NMAlarmID"}},
};
// clang-format on

TEST(Settings, Cases) {
    for (const SettingsCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const Json::Value settings = parse_json(c.json);
        // Built anew for each case, because InitSetting keeps earlier members and map entries when
        // a later call does not mention them.
        bench::Bench b;  // data id 77, no settings yet
        bool result = false;
        const std::string out = capture_stdout([&] { result = b.dev.InitSetting(settings); });
        // True is expected even where the settings are an array or appSetting is a text: input of
        // the wrong shape is passed over, not reported as a failure.
        EXPECT_TRUE(result);
        // The notes set apart, each ignored member named once; the rest are
        // the fixed lines.
        std::string fixed;
        // Counts the notes per member. Looking up a member that no line named yields 0, so a
        // missing note fails the check below just as a repeated one does.
        std::map<std::string, int> named;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            bool note = false;
            // Matches by the dotted path alone, which leaves the wording of a note free. The loop
            // does not stop at the first match, so a line naming two members counts for both.
            for (const std::string& member : c.ignored)
                if (line.find(member) != std::string::npos) {
                    ++named[member];
                    note = true;
                }
            // getline drops the newline; it is put back so that the text can match the expected
            // one.
            if (!note) fixed += line + "\n";
        }
        // A note about a member the case does not list stays in this text and fails here, so an
        // unexpected note cannot pass unseen.
        EXPECT_EQ(fixed, c.printed);
        for (const std::string& member : c.ignored)
            EXPECT_EQ(named[member], 1) << member << "\n" << out;
        expect_members(members_of(b.dev), c.want);
        EXPECT_EQ(b.dev.alarm_ids_, c.alarm_ids);
        EXPECT_EQ(b.dev.signal_names_, c.signal_names);
        // The record carries the data id whatever the settings hold.
        EXPECT_EQ(rec::u32_le(b.dev.bytes()), 77u);
    }
}

// Goes through Init, which receives the id and the settings together. The printed line carries the
// id, so it shows that the id was already in place when b_mode was read.
TEST(Settings, DataIdStoredBeforeSettingsAreRead) {
    auto host = std::make_shared<RecordingController>();
    MirvakProbe d;
    const std::string out = capture_stdout(
        [&] { d.Init(host, 0x01020304u, parse_json(R"({"appSetting": {"b_mode": "2"}})")); });
    // 0x01020304 in decimal: 16777216 + 131072 + 768 + 4 = 16909060.
    EXPECT_EQ(out, "InitSetting 16909060 b_mode_:2\n");
    // The record holds the id with its low byte first. Four different bytes make any other order
    // visible.
    const unsigned char want[4] = {0x04, 0x03, 0x02, 0x01};
    EXPECT_EQ(0, std::memcmp(d.bytes(), want, 4));
}

// The JSON gives neither level nor value; both are looked up under the entry's key. 53.5 is exact
// in a float, so its printed text has no rounding tail.
TEST(Settings, LevelAndValueComeFromTheHostMaps) {
    bench::Bench b;
    b.dev.threshold_levels_["k"] = 2;
    b.dev.threshold_values_["k"] = 53.5f;
    const std::string out = capture_stdout([&] {
        b.dev.InitSetting(parse_json(R"({"appSetting": {"b_mode": "3"},
            "thresholdSetting": {"k": {"NMAlarmID": "a", "ID": "b", "SignalNumber": "c"}}})"));
    });
    EXPECT_EQ(
        out,
        "InitSetting 77 b_mode_:3\nhere 1\nhere 2\nhere k\nmobile:k:a;b;c; level:2 value:53.5\n");
}

TEST(Settings, LaterCallsApplyOverEarlierOnes) {
    bench::Bench b;
    capture_stdout([&] {
        b.dev.InitSetting(parse_json(R"({"appSetting": {"has_ac": "0", "b_mode": "3"},
            "thresholdSetting": {"k1": {"NMAlarmID": "1", "ID": "2", "SignalNumber": "3",
                                        "SignalName": "one"}}})"));
    });
    // No appSetting now: has_ac_ and b_mode_ keep their values, so mode 3
    // still reads thresholdSetting; k1 is replaced, k2 added.
    const std::string out = capture_stdout([&] {
        // k2 is written before k1 here, yet k1 is expected first in the output, since entries are
        // taken in byte order of their keys.
        b.dev.InitSetting(parse_json(R"({"thresholdSetting":
            {"k2": {"NMAlarmID": "4", "ID": "5", "SignalNumber": "6"}, "k1": {"ID": "9"}}})"));
    });
    // No InitSetting line is expected, as that line is printed only when a call brings a readable
    // b_mode.
    EXPECT_EQ(out,
              "here 1\nhere 2\nhere k1\n77 NMAlarmID is missing\n77 SignalNumber is missing\n"
              "mobile:k1:;9;; level:0 value:0\nhere k2\nmobile:k2:4;5;6; level:0 value:0\n");
    EXPECT_FALSE(b.dev.has_ac_);
    EXPECT_EQ(b.dev.b_mode_, 3);
    // An entry's ids are replaced as a whole, not merged: k1 goes from "1;2;3;" to ";9;;", not to
    // "1;9;3;".
    EXPECT_EQ(b.dev.alarm_ids_, (Texts{{"k1", ";9;;"}, {"k2", "4;5;6;"}}));
    // The name from the first call survives, because the new k1 entry has no SignalName to put in
    // its place. k2 never had one and so has no key.
    EXPECT_EQ(b.dev.signal_names_, (Texts{{"k1", "one"}}));
}

}  // namespace
