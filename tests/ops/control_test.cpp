// SPDX-License-Identifier: Apache-2.0
// Control commands: the bytes each code sends, its result and what it does
// to step_, cmd_result_ and run_state_, and the read-back of the result.
#include <gmock/gmock.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ops_support.h"

namespace {

using namespace ops_test;
using testing::ElementsAre;
using testing::IsEmpty;

// This differs from the results the tests expect, 1 and -1, so an output that was not written can
// be told from one that was.
constexpr int32_t kUntouched = 0x5A5A5A5A;

// One request and what came back through the output arguments.
struct Outcome {
    int ret = 0;
    int32_t out = kUntouched;
    int written = -7;  // untouched
};

// The lengths are passed on as given, even when they don't match the buffers. The output buffer is
// four bytes whatever out_len says, so the case with 64 relies on the device writing no more than
// four.
Outcome control(Bench& b, int code, const void* in, int in_len, int out_len = 4,
                bool null_out = false) {
    Outcome o;
    o.ret = b.dev.DeviceIoControl(code, in, in_len, null_out ? nullptr : &o.out, out_len,
                                  o.written);
    return o;
}
// The length leaves out the string's terminator, which matters for code 320, where an id with its
// terminator counted does not match.
Outcome control(Bench& b, int code, const std::string& in) {
    return control(b, code, in.data(), int(in.size()));
}
// Code 0 is not a command; it hands back cmd_result_, which is -1 while a command waits for its
// reply and 1 once the reply has been handled. It sends nothing, so it can be called between other
// steps.
int32_t read_back(Bench& b) { return control(b, 0, nullptr, 0).out; }

const unsigned char kRaw[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};

TEST(Control300, RawCommand) {
    struct Case {
        const char* name;
        const void* in;
        int in_len, out_len;
        bool null_out;
        int ret;
        bool sent;
        int32_t out;
        int written;
    };
    // The command is sent only for a non-null input of exactly seven bytes. The output arguments
    // don't decide that: with too little room or a null pointer the command still goes out, and
    // only the result is not written.
    const Case cases[] = {
        {"7 bytes, room for the result", kRaw, 7, 4, false, 0, true, 1, 4},
        {"7 bytes, larger room", kRaw, 7, 64, false, 0, true, 1, 4},
        {"7 bytes, no room", kRaw, 7, 3, false, 0, true, kUntouched, -7},
        {"7 bytes, null out", kRaw, 7, 4, true, 0, true, kUntouched, -7},
        {"7 bytes, negative room", kRaw, 7, -4, false, 0, true, kUntouched, -7},
        {"6 bytes", kRaw, 6, 4, false, -1, false, kUntouched, -7},
        {"8 bytes", kRaw, 8, 4, false, -1, false, kUntouched, -7},
        {"negative length", kRaw, -7, 4, false, -1, false, kUntouched, -7},
        {"null in", nullptr, 7, 4, false, -1, false, kUntouched, -7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        b.dev.step_ = 4;  // mid-round
        // Starting from 1 proves that the -1 checked below was set by this call.
        b.dev.cmd_result_ = 1;
        const Outcome o = control(b, 300, c.in, c.in_len, c.out_len, c.null_out);
        EXPECT_EQ(o.ret, c.ret);
        // The 1 written here says that the command was sent, not that it is complete: cmd_result_
        // is -1 at the same moment.
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.written, c.written);
        if (c.sent) {
            EXPECT_THAT(b.host->calls, ElementsAre("OpenPort", "command 41/4E"));
            EXPECT_EQ(b.last_command(), "41/4E 01 02 03 04 05 06 07");
        } else {
            // The port is opened before the input is checked, so a refused request opens it too.
            // It also changes step_ and cmd_result_ just as an accepted one does.
            EXPECT_THAT(b.host->calls, ElementsAre("OpenPort"));
        }
        EXPECT_EQ(b.dev.step_, 300);
        EXPECT_EQ(b.dev.cmd_result_, -1);
        EXPECT_EQ(read_back(b), -1);
    }
}

struct Case310 {
    const char* name;
    std::string text;
    // 0 does not mean that something was sent. An unknown or absent signal id or an absent or null
    // SetValue gives 0 without a command; -1 is for text that can't be parsed or a value of the
    // wrong kind.
    int ret;
    // The data is one byte for the signal, DC for 006201 and DB for 006202, then the value as a
    // little-endian float. 53.5 is 0x42560000 and so goes out as 00 00 56 42.
    const char* sent;  // the command, or null for none
};

// SetValue is looked at only after the id has matched: an object there is ignored with id "x" but
// refused with 006202. A text is read as far as it is a number, so "12.5V" sends 12.5, and "abc"
// sends 0.
const Case310 k310[] = {
    {"text 53.5", R"({"signal_id": "006201", "SetValue": "53.5"})", 0, "42/48 DC 00 00 56 42"},
    {"number 53.5", R"({"signal_id": "006201", "SetValue": 53.5})", 0, "42/48 DC 00 00 56 42"},
    {"text -48", R"({"signal_id": "006202", "SetValue": "-48"})", 0, "42/48 DB 00 00 40 C2"},
    {"number -48", R"({"signal_id": "006202", "SetValue": -48})", 0, "42/48 DB 00 00 40 C2"},
    {"nearest single of 53.2", R"({"signal_id": "006201", "SetValue": 53.2})", 0,
     "42/48 DC CD CC 54 42"},
    {"leading number of a text", R"({"signal_id": "006201", "SetValue": "12.5V"})", 0,
     "42/48 DC 00 00 48 41"},
    {"text without a number", R"({"signal_id": "006201", "SetValue": "abc"})", 0,
     "42/48 DC 00 00 00 00"},
    {"comments are allowed", "/* set */ {\"signal_id\": \"006202\", // id\n \"SetValue\": \"1\"}",
     0, "42/48 DB 00 00 80 3F"},
    {"other signal id", R"({"signal_id": "006203", "SetValue": "53.5"})", 0, nullptr},
    {"signal id as a number", R"({"signal_id": 6201, "SetValue": "53.5"})", 0, nullptr},
    {"empty signal id", R"({"signal_id": "", "SetValue": "53.5"})", 0, nullptr},
    {"null signal id", R"({"signal_id": null, "SetValue": "53.5"})", 0, nullptr},
    {"no signal id", R"({"SetValue": "53.5"})", 0, nullptr},
    {"no SetValue", R"({"signal_id": "006201"})", 0, nullptr},
    {"null SetValue", R"({"signal_id": "006201", "SetValue": null})", 0, nullptr},
    {"other id, SetValue not looked at", R"({"signal_id": "x", "SetValue": {}})", 0, nullptr},
    {"null root has no members", "null", 0, nullptr},
    {"not JSON", "{\"signal_id\": ", -1, nullptr},
    {"empty text", "", -1, nullptr},
    {"nested past the reader's limit", std::string(2000, '['), -1, nullptr},
    // The JSON library would throw on these; they are refused instead.
    {"array root", R"([{"signal_id": "006201", "SetValue": "1"}])", -1, nullptr},
    {"text root", R"("006201")", -1, nullptr},
    {"number root", "5", -1, nullptr},
    {"signal id array", R"({"signal_id": ["006201"], "SetValue": "1"})", -1, nullptr},
    {"signal id object", R"({"signal_id": {}, "SetValue": "1"})", -1, nullptr},
    {"SetValue array", R"({"signal_id": "006201", "SetValue": [1]})", -1, nullptr},
    {"SetValue object", R"({"signal_id": "006202", "SetValue": {"v": 1}})", -1, nullptr},
};

TEST(Control310, ParameterSetting) {
    for (const Case310& c : k310) {
        SCOPED_TRACE(c.name);
        Bench b;
        b.dev.step_ = 7;
        b.dev.cmd_result_ = 1;
        const Outcome o = control(b, 310, c.text);
        EXPECT_EQ(o.ret, c.ret);
        if (c.sent) {
            EXPECT_THAT(b.commands(), ElementsAre(c.sent));
        } else {
            EXPECT_THAT(b.commands(), IsEmpty());
        }
        // OpenPort comes first even when the text is then refused.
        EXPECT_EQ(b.host->calls.front(), "OpenPort");
        // Code 310 never writes the output arguments.
        EXPECT_EQ(o.out, kUntouched);
        EXPECT_EQ(o.written, -7);
        EXPECT_EQ(b.dev.step_, 310);
        EXPECT_EQ(b.dev.cmd_result_, -1);
    }
}

TEST(Control310, TextIsTakenByLengthOnly) {
    Bench b;
    // No terminator after the text, and what follows it is not read.
    const std::string buffer = R"({"signal_id": "006201", "SetValue": "2"}garbage)";
    // The 7 taken off is the length of "garbage". If the device read on past the given length, the
    // text would no longer parse and nothing would be sent.
    EXPECT_EQ(control(b, 310, buffer.data(), int(buffer.size()) - 7).ret, 0);
    EXPECT_THAT(b.commands(), ElementsAre("42/48 DC 00 00 00 40"));
}

TEST(Control310, NoRequestText) {
    struct Case {
        const void* in;
        int in_len;
    };
    // A null pointer is refused whatever its length, and a negative length is refused even with
    // valid text behind it.
    const Case cases[] = {{nullptr, 5}, {"{}", -1}, {nullptr, -3}, {nullptr, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in_len);
        Bench b;
        EXPECT_EQ(control(b, 310, c.in, c.in_len).ret, -1);
        EXPECT_THAT(b.commands(), IsEmpty());
        // step_ is set before the request is looked at, so a refusal has already taken it off its
        // previous value.
        EXPECT_EQ(b.dev.step_, 310);
    }
}

TEST(Control320, RemoteControls) {
    // Each id stands for one fixed command with two data bytes; nothing else from the request goes
    // into it.
    const std::pair<const char*, const char*> table[] = {
        {"419500201001", "41/45 E5 01"}, {"419500201002", "41/45 E5 02"},
        {"419500201003", "41/45 E5 03"}, {"419500200001", "41/45 E6 01"},
        {"419500200002", "41/45 E6 02"}, {"419500200003", "41/45 E6 03"},
        {"419500600001", "41/45 1F 02"}, {"419500601001", "41/45 10 02"},
        {"419500602001", "41/45 11 02"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.first);
        Bench b;
        b.dev.step_ = 5;
        b.dev.cmd_result_ = 1;
        const Outcome o = control(b, 320, row.first);
        EXPECT_EQ(o.ret, 0);
        // The first five characters of the expected text, such as "41/45", are the command's
        // codes, which is all that the host's call list records.
        EXPECT_THAT(b.host->calls, ElementsAre("OpenPort", std::string("command ") +
                                                               std::string(row.second, 5)));
        EXPECT_EQ(b.last_command(), row.second);
        // Unlike 300 and 310, this code leaves its mark in run_state_.
        EXPECT_EQ(b.dev.run_state_, 320);
        EXPECT_EQ(b.dev.step_, 5);  // left alone
        EXPECT_EQ(b.dev.cmd_result_, -1);
        EXPECT_EQ(o.out, kUntouched);
        EXPECT_EQ(o.written, -7);
    }
}

TEST(Control320, UnknownIdSendsNothing) {
    struct Case {
        const char* name;
        const void* in;
        int in_len;
    };
    // An id has to match over its whole length: 13 bytes take in the terminator and 11 drop the
    // last digit, so neither is found.
    const Case cases[] = {
        {"terminator counted", "419500600001", 13},
        {"prefix", "419500600001", 11},
        {"unknown", "419500600009", 12},
        {"empty", "", 0},
        {"null in", nullptr, 12},
        {"negative length", "419500600001", -12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        // An id that is not found gives 0, as does a null input, whereas code 310 refuses a null
        // input with -1. A caller can't tell from the return value that nothing was sent.
        EXPECT_EQ(control(b, 320, c.in, c.in_len).ret, 0);
        EXPECT_THAT(b.commands(), IsEmpty());
        EXPECT_EQ(b.dev.run_state_, 320);
        EXPECT_EQ(b.dev.cmd_result_, -1);
    }
}

TEST(ReadBack, TouchesNothing) {
    struct Case {
        int code, out_len;
        bool null_out;
        int32_t out;
        // When the result can't be delivered, written becomes 0 here, while code 300 leaves it as
        // it was.
        int written;
    };
    // Codes other than 300, 310 and 320 act as a read-back, negative ones such as -5 included.
    const Case cases[] = {
        {0, 4, false, -1, 4},  {1, 8, false, -1, 4},         {-5, 4, false, -1, 4},
        {999, 2, false, kUntouched, 0}, {0, -4, false, kUntouched, 0},
        {0, 4, true, kUntouched, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.code << " " << c.out_len);
        Bench b;
        b.dev.step_ = 6;
        b.dev.run_state_ = 3;
        const Outcome o = control(b, c.code, kRaw, 7, c.out_len, c.null_out);
        EXPECT_EQ(o.ret, 0);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.written, c.written);
        EXPECT_THAT(b.host->calls, IsEmpty());  // no command, no port
        EXPECT_EQ(b.dev.step_, 6);
        EXPECT_EQ(b.dev.run_state_, 3);
        // The test does not set this field: a new bench starts with -1, which is also what the
        // read-back returns above.
        EXPECT_EQ(b.dev.cmd_result_, -1);
    }
}

// The reply to a control command, whatever it carries, completes it; a poll
// round that was in progress is abandoned.
TEST(ReadBack, DoneOnceTheReplyIsHandled) {
    struct Case {
        const char* name;
        int code;
        std::string in;
        int step_before;
    };
    const Case cases[] = {
        {"raw command mid-round", 300, std::string(reinterpret_cast<const char*>(kRaw), 7), 4},
        {"parameter setting", 310, R"({"signal_id": "006201", "SetValue": "53.5"})", 10},
        {"remote control between rounds", 320, "419500201001", 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        b.dev.step_ = c.step_before;
        EXPECT_EQ(control(b, c.code, c.in).ret, 0);
        // Sending alone does not complete the command; the result stays -1 until deliver() hands
        // in a reply.
        EXPECT_EQ(read_back(b), -1);
        // The list still holds the OpenPort and command entries of the request, which have to go
        // so that the check below sees only what the reply caused.
        b.host->calls.clear();
        EXPECT_EQ(b.deliver({0x00, 0x01, 0x02}), 0);
        EXPECT_EQ(read_back(b), 1);
        // Nothing decoded, no poll command, no end of round.
        EXPECT_THAT(b.host->calls, IsEmpty());
        EXPECT_EQ(b.dev.bytes()[89], 0);
    }
}

}  // namespace
