// SPDX-License-Identifier: Apache-2.0
// The poll sequence: starting a round, the transition table, DATAFLAG
// branches, the DC layouts and their detection, and replies outside a round.
#include <gmock/gmock.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "support/device_bench.h"
#include "support/record_fields.h"

namespace {

using namespace bench;
using boost::posix_time::hours;
using boost::posix_time::seconds;
using testing::ElementsAre;
using testing::HasSubstr;

// Drives the device's polling by hand and checks which command follows each reply. A test builds a
// Bench, sets the step and flags it needs, feeds reply bytes, then reads back the step, the
// commands the host recorded and the raw record bytes. The steps run 0 to 2 for AC, 4 to 6 for
// rectifiers, 7 and 8 for DC, and 10 for a finished round. Without a valid record a round takes
// all of them; with one, flag bytes decide what is skipped. The last tests cover when
// RefreshStatus may start a round.
constexpr int kDc = fields::at("dc");    // record offset of the first DC group
constexpr int kDc2 = fields::at("dc2");  // and of the second

float f32_at(const MirvakProbe& d, int offset) { return rec::f32_le(d.bytes() + offset); }

// The calls the host saw after the last command was written.
std::vector<std::string> calls_after_last_command(const RecordingController& host) {
    std::vector<std::string> out;
    for (const std::string& c : host.calls) {
        if (c.rfind("command ", 0) == 0)
            out.clear();
        else if (c.rfind("CheckThresholdBool", 0) != 0)  // the alarm rules' own reports
            out.push_back(c);
    }
    return out;
}

// The device with its host: replies come as line frames through process().
TEST(PollRound, FirstRoundReadsEverythingThenEnds) {
    // Nothing here marks the record as valid, so the round takes all eight queries although the
    // flags in the replies are 0.
    Bench b;
    ASSERT_TRUE(b.dev.RefreshStatus());
    EXPECT_EQ(b.dev.step_, 0);
    const Bytes replies[] = {ac_analog(0),   ac_switch(0),  ac_alarm(0),        rect_analog(0),
                             rect_switch(0), rect_alarm(0), dc_analog(0, 1, 1), dc_alarm(0, 1, 1)};
    // The step expected after each reply, not before it: 3 is passed over and 10 ends the round.
    const int steps[] = {1, 2, 4, 5, 6, 7, 8, 10};
    const std::string out = capture_stdout([&] {
        for (int i = 0; i < 8; ++i) {
            b.receive(replies[i]);
            EXPECT_EQ(b.dev.step_, steps[i]) << "after reply " << i;
        }
    });
    EXPECT_THAT(b.commands(), ElementsAre("40/42 01", "40/43 01", "40/44 01", "41/42", "41/43",
                                          "41/44", "42/42", "42/44"));
    EXPECT_THAT(calls_after_last_command(*b.host),
                ElementsAre("SendSP", "Reset", "DoBatchCheckThreshold 0", "SaveDeviceHistory",
                            "Reset"));
    EXPECT_TRUE(b.host->errors.empty());
    EXPECT_EQ(b.host->resets, 2);
    EXPECT_TRUE(b.dev.data_ready_);
    EXPECT_EQ(b.dev.no_dc_number_, 2);  // INFO[1..4] of the DC reply is no bus voltage
    EXPECT_THAT(out, HasSubstr("41_43 10 vs 10\n"));
    EXPECT_THAT(out, HasSubstr("pmbuspower_419 PMBUSPOWER_42_41 dc_number:1\n"));
    EXPECT_THAT(out, HasSubstr("pmbuspower_419 PMBUSPOWER_42_44 dc_number:1\n"));
    // The replies reached the record.
    EXPECT_EQ(f32_at(b.dev, 41), 220.0f);       // ac.acChannel[0].a
    EXPECT_EQ(b.dev.bytes()[22], 0x01);         // ac.airlock[0]
    EXPECT_EQ(b.dev.bytes()[59], 0x01);         // ac.acChannel[0].alarm[1]
    EXPECT_EQ(b.dev.bytes()[89], 2);            // rc.channel_count
    // Channels start at offset 90 and take 11 bytes each, so channel 1 starts at 101 and this
    // reads offset 108.
    EXPECT_EQ(b.dev.bytes()[90 + 11 + 7], 1);   // rc.rcChannel[1].state[2]
    EXPECT_EQ(b.dev.bytes()[90 + 11 + 9], 4);   // rc.rcChannel[1].alarm
    EXPECT_EQ(f32_at(b.dev, kDc), 53.5f);       // dc.out_v
    EXPECT_EQ(b.dev.bytes()[kDc + 99], 0x01);   // dc.alarm

    // The next round waits for the pause, then reads only the analog values.
    b.host->commands.clear();
    // The round above has just ended, so the pause holds; moving the stamp back 2 s opens the gate
    // without a real wait.
    EXPECT_FALSE(b.dev.RefreshStatus());
    b.dev.last_update_ -= seconds(2);
    ASSERT_TRUE(b.dev.RefreshStatus());
    capture_stdout([&] {
        // Phase A of the AC reply comes as spaces: no value.
        b.receive(ac_analog(0), {false, false, true, true});
        b.receive(rect_analog(0));
        b.receive(dc_analog(0, 1, 1));
    });
    // The record is now valid and the replies carry a flag of 0, so switches and alarms are
    // skipped: three commands instead of eight.
    EXPECT_THAT(b.commands(), ElementsAre("40/42 01", "41/42", "42/42"));
    EXPECT_EQ(b.dev.step_, 10);
    EXPECT_EQ(b.host->resets, 4);
    EXPECT_EQ(b.host->published.size(), 2u);
    // The first round stored 220.0 here, so this shows that a blank field overwrites the old value
    // with 0 instead of leaving it.
    EXPECT_EQ(f32_at(b.dev, 41), 0.0f);  // ac.acChannel[0].a
    EXPECT_TRUE(b.host->errors.empty());
}

// Through the host's reply path, where the handler's results show.
TEST(PollRound, ResultsOfARound) {
    Bench b;
    // A valid record keeps the round to its three analog replies. The handler gives 1 while
    // another command follows and 0 when the round ends.
    b.dev.data_ready_ = true;
    ASSERT_TRUE(b.dev.RefreshStatus());
    EXPECT_THAT(b.deliver_all({ac_analog(0), rect_analog(0), dc_analog(0, 1, 1)}),
                ElementsAre(1, 1, 0));
    EXPECT_EQ(b.dev.step_, 10);
}

// Without AC the round opens at the rectifiers (step 4), and without DC it ends after their
// alarms, so the third result is 0 and the record is published from there.
TEST(PollRound, WithoutAcOrDc) {
    Bench b;
    b.dev.has_ac_ = false;
    b.dev.has_dc_ = false;
    ASSERT_TRUE(b.dev.RefreshStatus());
    EXPECT_EQ(b.dev.step_, 4);
    EXPECT_THAT(b.deliver_all({rect_analog(0), rect_switch(0), rect_alarm(0)}),
                ElementsAre(1, 1, 0));
    EXPECT_THAT(b.commands(), ElementsAre("41/42", "41/43", "41/44"));
    EXPECT_EQ(b.dev.step_, 10);
    EXPECT_EQ(b.host->published.size(), 1u);
}

TEST(PollRound, FloatModeAsksForFloatingPointForms) {
    Bench b;
    b.dev.float_mode_ = true;
    b.dev.data_ready_ = true;
    ASSERT_TRUE(b.dev.RefreshStatus());
    // Set by hand to skip the AC reply: the rectifier reply then leads straight to the DC query,
    // which is why only two commands are listed. 40/41 and 42/41 stand in place of 40/42 and
    // 42/42.
    b.dev.step_ = 4;
    capture_stdout([&] { b.feed({0x00, 0, 0, 0, 0, 0x00}); });  // rectifier analog, m = 0
    EXPECT_THAT(b.commands(), ElementsAre("40/41 01", "42/41"));
}

// With this version cmd_info_ follows the DC commands as well as the AC ones, while the rectifier
// commands still carry none. The value 0x05 differs from the 01 seen in other tests, so a fixed
// byte would show.
TEST(PollRound, Version21SendsTheInfoByteToDc) {
    Bench b;
    b.dev.ver_ = 0x21;
    b.dev.cmd_info_ = 0x05;
    ASSERT_TRUE(b.dev.RefreshStatus());
    b.deliver_all({ac_analog(0), ac_switch(0), ac_alarm(0), rect_analog(0), rect_switch(0),
                   rect_alarm(0), dc_analog(0, 1, 1), dc_alarm(0, 1, 1)});
    EXPECT_THAT(b.commands(), ElementsAre("40/42 05", "40/43 05", "40/44 05", "41/42", "41/43",
                                          "41/44", "42/42 05", "42/44 05"));
    EXPECT_EQ(b.dev.step_, 10);
}

// One reply handled at a given step, with a valid record unless said.
struct Transition {
    const char* name;
    int step;
    bool valid;
    unsigned char rect_flag;  // kept from the rectifier analog reply
    Bytes reply;
    const char* command;  // "" when none is written
    // 10 goes with an empty command and a result of 0; any other step comes with a command and a
    // result of 1.
    int next_step;
    int result;
};

TEST(PollSequence, DataflagBranches) {
    // Bit 0x10 asks for switches and 0x01 for alarms, switches first when both are set; for DC
    // either bit leads to the alarms. AC switches go by their own flag, the rectifier switches by
    // the stored one: with 0x10 stored and 0x01 in the reply, alarms are skipped and 42/42 comes
    // next.
    const Transition cases[] = {
        {"AC analog, no flag", 0, true, 0, ac_analog(0x00), "41/42", 4, 1},
        {"AC analog asks for alarms only", 0, true, 0, ac_analog(0x01), "40/44 01", 2, 1},
        {"AC analog asks for switches", 0, true, 0, ac_analog(0x10), "40/43 01", 1, 1},
        {"AC analog, record not valid", 0, false, 0, ac_analog(0x00), "40/43 01", 1, 1},
        {"AC switches, own flag clear", 1, true, 0, ac_switch(0x00), "41/42", 4, 1},
        {"AC switches, own flag asks", 1, true, 0, ac_switch(0x01), "40/44 01", 2, 1},
        {"AC switches, record not valid", 1, false, 0, ac_switch(0x00), "40/44 01", 2, 1},
        {"AC alarms", 2, true, 0, ac_alarm(0x11), "41/42", 4, 1},
        {"rectifiers, no flag", 4, true, 0, rect_analog(0x00), "42/42", 7, 1},
        {"rectifiers ask for both", 4, true, 0, rect_analog(0x11), "41/43", 5, 1},
        {"rectifiers ask for alarms", 4, true, 0, rect_analog(0x01), "41/44", 6, 1},
        {"rectifiers, record not valid", 4, false, 0, rect_analog(0x00), "41/43", 5, 1},
        // After the switches the stored analog flag decides, not the reply's.
        {"rectifier switches, stored flag asks", 5, true, 0x11, rect_switch(0x00), "41/44", 6, 1},
        {"rectifier switches, stored flag clear", 5, true, 0x10, rect_switch(0x01), "42/42", 7, 1},
        {"rectifier switches, record not valid", 5, false, 0, rect_switch(0x00), "41/44", 6, 1},
        {"rectifier alarms", 6, true, 0, rect_alarm(0x00), "42/42", 7, 1},
        {"DC analog, no flag", 7, true, 0, dc_analog(0x00, 1, 1), "", 10, 0},
        {"DC analog asks by 0x10", 7, true, 0, dc_analog(0x10, 1, 1), "42/44", 8, 1},
        {"DC analog asks by 0x01", 7, true, 0, dc_analog(0x01, 1, 1), "42/44", 8, 1},
        {"DC analog, record not valid", 7, false, 0, dc_analog(0x00, 1, 1), "42/44", 8, 1},
        {"DC alarms", 8, true, 0, dc_alarm(0x11, 1, 1), "", 10, 0},
    };
    for (const Transition& t : cases) {
        SCOPED_TRACE(t.name);
        Bench b;
        b.dev.data_ready_ = t.valid;
        b.dev.step_ = t.step;
        b.dev.rect_data_flag_ = t.rect_flag;
        int r = -2;
        capture_stdout([&] { r = b.feed(t.reply); });
        EXPECT_EQ(r, t.result);
        EXPECT_EQ(b.dev.step_, t.next_step);
        EXPECT_EQ(b.last_command(), t.command);
        EXPECT_EQ(b.host->published.size(), t.next_step == 10 ? 1u : 0u);
        if (t.step == 4) {
            EXPECT_EQ(b.dev.rect_data_flag_, t.reply[0]);
        }
    }
}

TEST(PollSequence, StepZeroDecoderFailureWritesNothing) {
    Bench b;
    ASSERT_TRUE(b.dev.RefreshStatus());
    // Announces two channel groups and carries none.
    int r = -2;
    capture_stdout([&] { r = b.deliver({0x00, 0x02, 0x56, 0x22}); });
    EXPECT_EQ(r, 1);
    EXPECT_EQ(b.dev.step_, 0);
    EXPECT_EQ(b.host->commands.size(), 1u);
    // Nothing is outstanding, so the next call starts the round afresh.
    EXPECT_TRUE(b.dev.RefreshStatus());
    EXPECT_THAT(b.commands(), ElementsAre("40/42 01", "40/42 01"));
}

TEST(PollSequence, ReplyTooShortForTheLeadingBytesIsIgnored) {
    struct Short {
        const char* name;
        int step;
        // 2 means a count byte before the DC groups, 1 means none, and -1 that the layout is not
        // settled yet.
        int no_dc_number;
        Bytes reply;
    };
    // Four bytes are one too few for detection, which reads INFO[1..4] and so needs five; with the
    // layout settled at 2, a lone flag byte lacks the count.
    const Short cases[] = {
        {"AC analog without DATAFLAG", 0, -1, {}},
        {"AC switches without DATAFLAG", 1, -1, {}},
        {"rectifiers without DATAFLAG", 4, -1, {}},
        {"DC analog without count byte", 7, 2, {0x00}},
        {"DC analog short of the detection bytes", 7, -1, {0x00, 0x14, 0xE6, 0x00}},
        {"DC alarms without count byte", 8, 2, {0x00}},
    };
    for (const Short& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        b.dev.data_ready_ = true;
        b.dev.step_ = c.step;
        b.dev.no_dc_number_ = c.no_dc_number;
        std::vector<unsigned char> before(b.dev.bytes(), b.dev.bytes() + 763);
        int r = -2;
        const std::string out = capture_stdout([&] { r = b.feed(c.reply); });
        EXPECT_EQ(r, 1);
        EXPECT_EQ(out, "");
        EXPECT_EQ(b.dev.step_, c.step);
        EXPECT_EQ(b.dev.no_dc_number_, c.no_dc_number);
        EXPECT_TRUE(b.host->commands.empty());
        EXPECT_EQ(0, std::memcmp(before.data(), b.dev.bytes(), 763));
        // The round is not stuck: the next call starts it again.
        EXPECT_TRUE(b.dev.RefreshStatus());
        EXPECT_EQ(b.dev.step_, 0);
    }
}

// An empty AC alarm reply moves on to the rectifiers, unlike an empty reply at steps 0, 1 or 4,
// which leaves the step as it is.
TEST(PollSequence, EmptyReplyWhereNoLeadingByteIsReadGoesOn) {
    Bench b;
    b.dev.data_ready_ = true;
    b.dev.step_ = 2;
    EXPECT_EQ(b.feed({}), 1);
    EXPECT_EQ(b.dev.step_, 4);
    EXPECT_EQ(b.last_command(), "41/42");
}

TEST(PollSequence, ReplyOutsideAPollStepAnswersTheControlCommand) {
    // 10 is a finished round, and 3 and 9 are gaps in the sequence; 300, 310 and -1 lie outside
    // it.
    for (int step : {10, 300, 310, 3, 9, -1}) {
        SCOPED_TRACE(step);
        Bench b;
        b.dev.step_ = step;
        const std::size_t calls = b.host->calls.size();
        int r = -2;
        const std::string out = capture_stdout([&] { r = b.feed(ac_analog(0x11)); });
        EXPECT_EQ(r, 0);
        EXPECT_EQ(b.dev.cmd_result_, 1);
        EXPECT_EQ(b.dev.step_, step);
        EXPECT_EQ(out, "");
        EXPECT_EQ(b.host->calls.size(), calls);
        EXPECT_EQ(b.dev.bytes()[20], 0);  // ac.channel_count untouched
    }
}

// DC analog and alarm replies of one round, the DC layout fixed beforehand.
struct DcCase {
    const char* name;
    int no_dc_number;
    unsigned char n;  // INFO[1]
    bool second_group;
};

TEST(PollSequence, DcLayouts) {
    // Setting 1 selects the layout without a count byte, while 0 behaves like 2. A count of 0
    // still fills the first group, and a count of 2 is needed for the second.
    const DcCase cases[] = {
        {"count byte, n = 0", 2, 0, false}, {"count byte, n = 1", 2, 1, false},
        {"count byte, n = 2", 2, 2, true},  {"no count byte, INFO[1] = 0", 1, 0, false},
        {"no count byte, INFO[1] = 1", 1, 1, false}, {"no count byte, INFO[1] = 2", 1, 2, false},
        {"any other setting counts", 0, 2, true},
    };
    for (const DcCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        b.dev.no_dc_number_ = c.no_dc_number;
        b.dev.step_ = 7;
        Bytes analog, alarm;
        if (c.no_dc_number == 1) {
            // DATAFLAG, then the first group at once; INFO[1] is its voltage's
            // high byte.
            analog = {0x00};
            // For n = 2 the voltage is 0x0210, or 528, which is stored as 5.28.
            const Bytes g = dc_group(static_cast<unsigned short>(c.n << 8 | 0x10), 1200);
            analog.insert(analog.end(), g.begin(), g.end());
            analog.insert(analog.end(), {0xAA, 0xAA, 0xAA, 0xAA});  // not a second group
            // The 0x01 after the flag byte is the first group's alarm; the 0x02 further on must
            // not end up in the second group, whose alarm is expected to stay 0.
            alarm = {0x00, 0x01, 0x00, 0x00, 0x02, 0x00, 0x00};
        } else {
            analog = dc_analog(0x00, c.n, 2);
            alarm = dc_alarm(0x00, c.n, 2);
        }
        std::string out = capture_stdout([&] {
            EXPECT_EQ(b.feed(analog), 1);
            EXPECT_EQ(b.feed(alarm), 0);
        });
        EXPECT_THAT(out, HasSubstr("pmbuspower_419 PMBUSPOWER_42_41 dc_number:" +
                                   std::to_string(c.n) + "\n"));
        const std::string alarm_line =
            "pmbuspower_419 PMBUSPOWER_42_44 dc_number:" + std::to_string(c.n) + "\n";
        // The analog line prints INFO[1] as dc_number even when it is a voltage byte; the alarm
        // line appears only when a count byte is read.
        if (c.no_dc_number == 1) {
            EXPECT_THAT(out, testing::Not(HasSubstr("PMBUSPOWER_42_44")));
            EXPECT_FLOAT_EQ(f32_at(b.dev, kDc), float(c.n << 8 | 0x10) / 100.0f);
        } else {
            EXPECT_THAT(out, HasSubstr(alarm_line));
            EXPECT_EQ(f32_at(b.dev, kDc), 53.5f);
        }
        EXPECT_EQ(b.dev.bytes()[kDc + 99], 0x01);  // dc.alarm
        EXPECT_EQ(f32_at(b.dev, kDc2), c.second_group ? 54.0f : 0.0f);
        EXPECT_EQ(b.dev.bytes()[kDc2 + 99], c.second_group ? 0x02 : 0x00);
        EXPECT_EQ(b.dev.no_dc_number_, c.no_dc_number);
    }
}

TEST(PollSequence, SecondDcGroupNeedsTheFirstGroupsLength) {
    Bench b;
    b.dev.no_dc_number_ = 2;
    b.dev.step_ = 7;
    // A non-zero fill, so that clearing the second group would show as well as decoding into it.
    std::memset(b.dev.bytes() + kDc2, 0xEE, 102);
    capture_stdout([&] {
        // The count promises two groups, but the first breaks off, so there is no telling where
        // the second would start. The round still goes on to step 10.
        b.feed({0x00, 0x02, 0x14, 0xE6, 0x04});  // first group cut off after 3 bytes
        b.feed({0x00, 0x02, 0x01});              // DC alarm, first group cut off
    });
    EXPECT_EQ(b.dev.step_, 10);
    for (int i = 0; i < 102; ++i) ASSERT_EQ(b.dev.bytes()[kDc2 + i], 0xEE) << "dc2 byte " << i;
}

TEST(PollSequence, DcLayoutDetection) {
    struct Detect {
        const char* name;
        float value;
        int layout;
    };
    // A value between 40 and 60, limits excluded, is taken as a bus voltage starting at INFO[1],
    // so there is no count byte (1); otherwise INFO[1] is the count (2). NaN fails every ordered
    // comparison and lands on 2.
    const Detect cases[] = {
        {"53.5 is a bus voltage", 53.5f, 1},
        {"40.0 is not", 40.0f, 2},
        {"60.0 is not", 60.0f, 2},
        {"NaN is not", std::numeric_limits<float>::quiet_NaN(), 2},
    };
    for (const Detect& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        b.dev.float_mode_ = true;  // so that INFO[1..4] is a whole value
        b.dev.data_ready_ = true;
        b.dev.step_ = 7;
        Bytes reply(12, 0x00);  // DATAFLAG, voltage, current, m = n = p = 0
        rec::put_f32_le(reply.data() + 1, c.value);
        rec::put_f32_le(reply.data() + 5, 2.0f);
        capture_stdout([&] { b.feed(reply); });
        EXPECT_EQ(b.dev.no_dc_number_, c.layout);
        if (c.layout == 1) {
            EXPECT_EQ(f32_at(b.dev, kDc), 53.5f);      // decoded from INFO+1
            EXPECT_EQ(f32_at(b.dev, kDc + 4), 2.0f);
        }
        // Settled once: a later reply does not change it.
        b.dev.step_ = 7;
        // The second reply points to the other layout: 0.0 where a voltage was found, 50.0 where
        // none was.
        rec::put_f32_le(reply.data() + 1, c.layout == 1 ? 0.0f : 50.0f);
        capture_stdout([&] { b.feed(reply); });
        EXPECT_EQ(b.dev.no_dc_number_, c.layout);
    }
}

// The pause is judged on the one-second clock that the device reads itself;
// each attempt is repeated until that clock did not tick during it.
template <typename F>
void in_one_second(F attempt) {
    for (;;) {
        const auto t = local_now();
        // The attempt returns false when it saw a tick itself; the second reading catches one that
        // came later, before the result is accepted.
        if (attempt(t) && local_now() == t) return;
    }
}

TEST(RefreshStatus, PauseSinceTheLastRound) {
    struct Pause {
        const char* name;
        boost::posix_time::time_duration age;
        bool starts;
    };
    // The gate opens at 2 s or more. An age of minus one hour puts the stamp an hour ahead of the
    // clock; if that did not open it, a clock set back would hold up polling until it caught up.
    const Pause cases[] = {
        {"same second", seconds(0), false},
        {"1 s", seconds(1), false},
        {"2 s", seconds(2), true},
        {"clock set back an hour", -hours(1), true},
    };
    for (const Pause& c : cases) {
        SCOPED_TRACE(c.name);
        in_one_second([&](boost::posix_time::ptime now) {
            Bench b;
            b.dev.step_ = 10;
            b.dev.last_update_ = now - c.age;
            const bool started = b.dev.RefreshStatus();
            // Left before any check, since a tick during the call would make the age uncertain.
            if (local_now() != now) return false;
            EXPECT_EQ(started, c.starts);
            EXPECT_EQ(b.dev.step_, c.starts ? 0 : 10);
            EXPECT_EQ(b.dev.run_state_, c.starts ? 0 : 10);
            EXPECT_EQ(b.commands(), c.starts ? std::vector<std::string>{"40/42 01"}
                                             : std::vector<std::string>{});
            return true;
        });
    }
}

// The deadline is an hour ahead so that it cannot run out during the test. run_state_ stays 0
// here, while the pause leaves it at 10, so the two refusals can be told apart.
TEST(RefreshStatus, HostGateRefusesWhileACommandIsOutstanding) {
    Bench b;
    b.dev.step_ = 10;
    HLXSPDeviceHost::of(b.dev).command_outstanding = true;
    HLXSPDeviceHost::of(b.dev).command_deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
    EXPECT_FALSE(b.dev.RefreshStatus());
    EXPECT_EQ(b.dev.step_, 10);
    EXPECT_EQ(b.dev.run_state_, 0);
    EXPECT_TRUE(b.host->commands.empty());
}

}  // namespace
