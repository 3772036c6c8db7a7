// SPDX-License-Identifier: Apache-2.0
// A shared line's timing decisions on the test's own clock: the learnt reply
// wait, carrier sense before a command, frames that came before their
// command, and noise that holds an SOI. The port is a pseudo-terminal (a tty
// at 9600 baud, so the frame layer has a pace to go by); the bytes that the
// unit sends are handed to the frame layer directly, each piece at a time
// the test sets.
#include <gmock/gmock.h>

#include "devhost/framework/frame_line.h"
#include "line_bench.h"

namespace {

using line::Bytes;
using line::LineDevice;
using line::Pty;
using line::reply;
using testing::ElementsAre;
using testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// A command without INFO, and one with a single INFO byte.
constexpr std::size_t kShortCommand = 18;
constexpr std::size_t kCommand4043 = 20;

struct ClockedLine : testing::Test {
    Pty pty;
    std::shared_ptr<hostline::FrameLine> line =
        std::make_shared<hostline::FrameLine>(pty.path, 9600, std::chrono::milliseconds(0));
    LineDevice dev;
    std::shared_ptr<RecordingController> host = std::make_shared<RecordingController>();
    std::vector<std::string> notes;  // reports that end nothing
    Clock::time_point t = Clock::time_point(std::chrono::hours(1000));

    void SetUp() override {
        hostline::FrameLine::join(line, dev);
        Json::Value settings;
        settings["port"] = pty.path;
        settings["response_timeout_ms"] = 1000;
        ASSERT_TRUE(dev.Init(host, 1, settings));
        line->clock = [this] { return t; };
        line->report_stray = [this](PMBusProtocol&, const std::string& r) { notes.push_back(r); };
        ASSERT_TRUE(dev.OpenPort()) << hostside::last_port_error(dev);
    }
    // `n` character times at 9600 baud, 8N1.
    static Clock::duration chars(double n) {
        return std::chrono::nanoseconds(std::int64_t(n * 10 * 1e9 / 9600));
    }
    // Where the frame layer leaves the port unwatched to after `chars` from
    // `from`: those character times and one bit time.
    static Clock::time_point quiet_end(Clock::time_point from, std::size_t n) {
        return from + std::chrono::nanoseconds((std::int64_t(n) * 10 + 1) * 1000000000 / 9600);
    }
    void arrive(const std::string& s) { dev.feed(s); }
    // The command that went on the wire; fails when none did.
    yd::Frame on_wire() {
        const yd::Event ev = pty.next_command();
        EXPECT_TRUE(ev.ok) << "no command on the wire";
        return ev.frame;
    }
    // Puts bytes on the port, unread, and waits until the device's side
    // has them (the pseudo-terminal passes them on asynchronously).
    void unread(const std::string& s) {
        pty.send(s);
        pollfd p{pty.slave, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, line::kInFlightMs), 1);
    }
    void drain() {
        unsigned char buf[4096];
        while (::read(hostside::port_fd(dev), buf, sizeof buf) > 0) {
        }
    }
    // One exchange of 40/42 whose reply comes at the line's pace once the
    // command has crossed: its first 20 characters in one read, the rest in
    // another. The line learns its pace and the reply's length from it.
    void paced_exchange(const std::string& r) {
        const Clock::time_point sent = t;
        ASSERT_TRUE(dev.write_pmbus_cmd(0x40, 0x42));
        on_wire();
        t = sent + chars(double(kShortCommand + 20));
        arrive(r.substr(0, 20));
        t = sent + chars(double(kShortCommand + r.size()));
        arrive(r.substr(20));
        t += chars(3);  // the line quiet again
    }
};

const std::string kLong = reply(0x01, 0x40, 0x00, Bytes(40, 0x5A));  // 98 characters
const std::string kShort = reply(0x01, 0x40, 0x00, Bytes());         // 18 characters

// The port is left out of the wait until a reply as long as the last one to
// the same command can be whole, and back in sooner once a shorter one came.
TEST_F(ClockedLine, LearntReplyWaitEndsWhereTheReplyCanBeWhole) {
    // The first time nothing is known: the port is watched from the start,
    // and once a frame's header is in, until the rest can have come.
    const Clock::time_point first = t;
    ASSERT_TRUE(dev.write_pmbus_cmd(0x40, 0x42));
    on_wire();
    EXPECT_EQ(line->quiet_until(), Clock::time_point::min());
    t = first + chars(kShortCommand + 20);
    arrive(kLong.substr(0, 20));
    EXPECT_EQ(line->quiet_until(), quiet_end(t, kLong.size() - 20));
    t = first + chars(double(kShortCommand + kLong.size()));
    arrive(kLong.substr(20));
    ASSERT_EQ(dev.payloads.size(), 1u);
    t += chars(3);

    struct Step {
        const char* what;
        std::string reply;       // the unit's answer this time
        std::size_t waited_for;  // the reply length the port is left alone for
    } steps[] = {
        {"same again", kLong, kLong.size()},
        {"a shorter reply, read when the long one would have ended", kShort, kLong.size()},
        {"after the shorter one", kShort, kShort.size()},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        const std::size_t before = dev.payloads.size();
        const Clock::time_point sent = t;
        ASSERT_TRUE(dev.write_pmbus_cmd(0x40, 0x42));
        on_wire();
        // First only until the command has crossed the line.
        const Clock::time_point crossed = quiet_end(sent, kShortCommand);
        EXPECT_EQ(line->quiet_until(), crossed);
        EXPECT_FALSE(line->quiet_over(crossed - std::chrono::nanoseconds(1)));
        EXPECT_FALSE(line->quiet_over(crossed));
        // Then until the reply can be whole: not a character sooner or later
        // (and, with the quiet before the next command folded in, two
        // character times more).
        const Clock::time_point whole = line->quiet_until();
        const double quiet = line->quiet_folded() ? 2 : 0;
        EXPECT_GE(whole, sent + chars(double(kShortCommand + s.waited_for) + quiet));
        EXPECT_LT(whole, sent + chars(double(kShortCommand + s.waited_for + 1) + quiet));
        EXPECT_FALSE(line->quiet_over(whole - std::chrono::nanoseconds(1)));
        t = whole;
        EXPECT_TRUE(line->quiet_over(t));
        EXPECT_EQ(line->quiet_until(), Clock::time_point::min());  // watched again
        EXPECT_FALSE(line->quiet_over(t));
        arrive(s.reply);
        EXPECT_EQ(dev.payloads.size(), before + 1);
        t += chars(3);
    }
    EXPECT_TRUE(host->errors.empty());
    EXPECT_TRUE(notes.empty());
}

// The wait for a reply of known length grows by what the replies' ends have
// been seen to come after their time (the port read once at that time, the
// end in a later read), so that one read takes the reply whole; replies
// taken whole at a probe let it shrink, those taken whole with the quiet
// folded in tell nothing. One very late end raises it at most to twice what
// it was and a step more, and it never reaches past a quarter of the
// time-out (1000 ms here). Each reply here is followed by the device's next
// step (40/43), answered at once.
TEST_F(ClockedLine, ReplyWaitLearnsHowLateTheRepliesEnd) {
    using std::chrono::microseconds;
    using std::chrono::milliseconds;
    using std::chrono::nanoseconds;
    paced_exchange(kLong);  // the line shows its pace, the reply its length
    ASSERT_EQ(dev.payloads.size(), 1u);
    const unsigned char info[] = {0x01};
    const std::string r43 = reply(0x01, 0x40, 0x00, {0x11, 0x22});
    // One exchange whose reply `r` ends `late` after the time at the line's
    // pace of a reply as long as the last (0: it is whole when the port is
    // read); whether the quiet was folded into its wait. The port is read
    // at the end of the wait, and again once the reply's end has come.
    std::size_t last = kLong.size();
    const auto exchange = [&](const std::string& r, Clock::duration late) {
        const Clock::duration before = line->reply_margin(dev, 0x40, 0x42);
        const std::size_t delivered = dev.payloads.size();
        dev.then = [&](LineDevice& d) {
            d.then = nullptr;
            d.write_pmbus_cmd(0x40, 0x43, info, 1);
            return 1;
        };
        const Clock::time_point sent = t;
        EXPECT_TRUE(dev.write_pmbus_cmd(0x40, 0x42));
        on_wire();
        EXPECT_FALSE(line->quiet_over(line->quiet_until()));  // the command has crossed
        const bool folded = line->quiet_folded();
        const Clock::time_point due = quiet_end(sent, kShortCommand + last);
        EXPECT_EQ(line->quiet_until(), due + before + (folded ? chars(2) : Clock::duration(0)));
        t = line->quiet_until();
        EXPECT_TRUE(line->quiet_over(t));
        if (due + late <= t) {
            arrive(r);
        } else {
            arrive(r.substr(0, std::min(r.size() - 1, last)));
            t = due + late;
            arrive(r.substr(std::min(r.size() - 1, last)));
        }
        EXPECT_EQ(dev.payloads.size(), delivered + 1);
        last = r.size();
        // The next step, at once or once the line has been quiet.
        if (line->polled() == nullptr) {
            t = std::max(t, line->next_send());
            line->pump(t);
        }
        EXPECT_EQ(on_wire().code, 0x43);
        t += chars(double(kCommand4043 + r43.size()));
        arrive(r43);
        EXPECT_EQ(dev.payloads.size(), delivered + 2);
        t += chars(3);
        return folded;
    };
    const auto fold = chars(2);
    const int probe = int(hostline::FrameLine::kProbeEvery);
    struct Step {
        const char* what;
        int times;
        bool folded;             // the quiet folded in; else read at the reply's time
        Clock::duration late;    // its end after its time at the line's pace
        Clock::duration margin;  // learnt from it
    } steps[] = {
        {"not known to be followed, 1 ms late: one step", 1, false, milliseconds(1),
         microseconds(100)},
        {"probe, 1 ms late: twice that and a step", 1, false, milliseconds(1), microseconds(300)},
        {"folded, 1 ms late: whole with the quiet", 1, true, milliseconds(1), microseconds(300)},
        {"folded, late past the margin and the quiet: twice and a step", 1, true,
         microseconds(400) + fold, microseconds(700)},
        {"folded, whole", probe - 3, true, nanoseconds(0), microseconds(700)},
        {"probe, late a little past the margin: a quarter more than that", 1, false,
         microseconds(800), microseconds(1000)},
        {"folded, whole", probe - 1, true, nanoseconds(0), microseconds(1000)},
        {"probe, whole: a 32nd less", 1, false, nanoseconds(0),
         microseconds(1000) - nanoseconds(1000000) / 32},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        for (int i = 0; i < s.times; ++i) {
            EXPECT_EQ(exchange(kLong, s.late), s.folded);
            EXPECT_NEAR(double(line->reply_margin(dev, 0x40, 0x42).count()),
                        double(s.margin.count()), 2);
        }
    }
    // A longer reply than the last, its end read after the wait for the
    // last one's: not taken for lateness; its length is learnt.
    const Clock::duration learnt = line->reply_margin(dev, 0x40, 0x42);
    const std::string longer = reply(0x01, 0x40, 0x00, Bytes(60, 0x5A));
    exchange(longer, chars(double(longer.size() - kLong.size())));
    EXPECT_EQ(line->reply_margin(dev, 0x40, 0x42), learnt);
    EXPECT_TRUE(exchange(longer, nanoseconds(0)));
    EXPECT_EQ(line->reply_margin(dev, 0x40, 0x42), learnt);
    // Ends far later, again and again: the margin stops at 250 ms.
    for (int i = 0; i < 12; ++i) exchange(kLong, milliseconds(400));
    EXPECT_EQ(line->reply_margin(dev, 0x40, 0x42), milliseconds(250));
    EXPECT_TRUE(host->errors.empty());
    EXPECT_TRUE(notes.empty());
}

// With the quiet folded into the wait, a reply taken whole in one read lets
// the command its handling writes go at once; after a probe, an end that
// came late, or characters behind the reply, it waits for the quiet as ever.
TEST_F(ClockedLine, FoldedQuietLetsTheNextCommandGoAtOnce) {
    paced_exchange(kLong);
    const unsigned char info[] = {0x01};
    const std::string r43 = reply(0x01, 0x40, 0x00, {0x11, 0x22});
    struct Case {
        const char* what;
        bool folded;
        std::string behind;  // what came in the same read after the reply
        bool late;           // the reply's last character came after the read
        bool at_once;
    } cases[] = {
        {"its reply not known to be followed", false, "", false, false},
        {"probe", false, "", false, false},
        {"folded, whole", true, "", false, true},
        {"folded, the end late", true, "", true, false},
        {"folded, characters behind the reply", true, "\xFF", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t delivered = dev.payloads.size();
        dev.then = [&](LineDevice& d) {
            d.then = nullptr;
            d.write_pmbus_cmd(0x40, 0x43, info, 1);
            return 1;
        };
        ASSERT_TRUE(dev.write_pmbus_cmd(0x40, 0x42));
        on_wire();
        ASSERT_FALSE(line->quiet_over(line->quiet_until()));
        EXPECT_EQ(line->quiet_folded(), c.folded);
        t = line->quiet_until();
        ASSERT_TRUE(line->quiet_over(t));
        if (c.late) {
            arrive(kLong.substr(0, kLong.size() - 1));
            t += chars(1);
            arrive(kLong.substr(kLong.size() - 1));
        } else {
            arrive(kLong + c.behind);
        }
        ASSERT_EQ(dev.payloads.size(), delivered + 1);
        if (c.at_once) {
            EXPECT_EQ(line->polled(), &dev);
        } else {
            EXPECT_EQ(line->polled(), nullptr);
            EXPECT_EQ(line->next_send(), t + chars(2));
            t = line->next_send();
            line->pump(t);
            EXPECT_EQ(line->polled(), &dev);
        }
        EXPECT_EQ(on_wire().code, 0x43);
        t += chars(double(kCommand4043 + r43.size()));
        arrive(r43);
        t += chars(3);
    }
    EXPECT_TRUE(host->errors.empty());
}

// A unit that sends its reply twice: the copy is never the next command's
// reply, however it comes.
TEST_F(ClockedLine, DoubledReplyIsNeverTheNextCommandsReply) {
    const std::string r43 = reply(0x01, 0x40, 0x00, {0x11, 0x22});
    const unsigned char info[] = {0x01};
    struct Case {
        const char* what;
        bool one_read;  // reply and copy in one read
    } cases[] = {{"copy right behind, read apart", false}, {"both in one read", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dev.payloads.clear();
        notes.clear();
        const unsigned long held = line->held_back();
        dev.then = [&](LineDevice& d) {
            d.then = nullptr;
            d.write_pmbus_cmd(0x40, 0x43, info, 1);
            return 1;
        };
        const Clock::time_point sent = t;
        ASSERT_TRUE(dev.write_pmbus_cmd(0x40, 0x42, info, 1));
        on_wire();
        t = sent + chars(double(kCommand4043 + kLong.size()));
        if (c.one_read) {
            arrive(kLong + kLong);
        } else {
            arrive(kLong);
            // 40/43 waits for the line to be quiet: the copy is arriving.
            EXPECT_EQ(line->polled(), nullptr);
            t += chars(double(kLong.size()));
            arrive(kLong);
        }
        ASSERT_EQ(dev.payloads.size(), 1u);
        EXPECT_EQ(line->polled(), nullptr);
        EXPECT_EQ(line->held_back(), held + 1);
        EXPECT_THAT(notes, ElementsAre(HasSubstr("40/43 held back"),
                                       HasSubstr("with no command outstanding")));
        // Quiet again: 40/43 goes, and its own reply is taken.
        EXPECT_EQ(line->next_send(), t + chars(2));
        t = line->next_send();
        line->pump(t);
        EXPECT_EQ(on_wire().code, 0x43);
        t += chars(double(kCommand4043 + r43.size()));
        arrive(r43);
        ASSERT_EQ(dev.payloads.size(), 2u);
        EXPECT_EQ(dev.payloads[1], (Bytes{0x20, 0x01, 0x40, 0x00, 0x04, 0x00, 0x11, 0x22}));
        t += chars(3);
    }
    EXPECT_TRUE(host->errors.empty());
}

// A frame that began before the command on the wire could have crossed the
// line is a stray frame: reported, the command keeps waiting for its reply.
TEST_F(ClockedLine, FrameBegunBeforeTheCommandCrossedIsStray) {
    paced_exchange(kLong);  // the line shows its pace
    ASSERT_EQ(dev.payloads.size(), 1u);
    struct Case {
        const char* what;
        std::function<void()> copy;  // how the early frame comes
        const char* said;
    } cases[] = {
        {"read while the command crosses", [&] { arrive(kShort); }, "began before command 40/42"},
        {"on the port when the command crossed",
         [&] {
             unread(kShort);
             EXPECT_FALSE(line->quiet_over(line->quiet_until()));
             t = line->quiet_until();
             ASSERT_TRUE(line->quiet_over(t));
             ASSERT_GT(hostside::read_available(dev), 0);
         },
         "was on hand when command 40/42 was sent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        notes.clear();
        const std::size_t before = dev.payloads.size();
        const Clock::time_point sent = t;
        ASSERT_TRUE(dev.write_pmbus_cmd(0x40, 0x42));
        on_wire();
        t = sent + chars(double(kShort.size()));  // the whole copy before the command crossed
        c.copy();
        EXPECT_THAT(notes, ElementsAre(HasSubstr(c.said)));
        EXPECT_EQ(dev.payloads.size(), before);
        EXPECT_TRUE(hostside::command_outstanding(dev));
        t = std::max(t, sent + chars(double(kShortCommand + kLong.size())));
        arrive(kLong);
        EXPECT_EQ(dev.payloads.size(), before + 1);
        t += chars(3);
    }
    EXPECT_EQ(line->early(), 2u);
    EXPECT_TRUE(host->errors.empty());
}

// Noise that holds an SOI cuts short no reply: the frame the new SOI begins
// is read on as the reply, and the noise is counted and reported.
TEST_F(ClockedLine, NoiseCutShortByANewSoiIsNotTheReply) {
    const struct Case {
        const char* what;
        std::string noise;
        bool one_read;
    } cases[] = {
        {"a lone SOI", "~", false},
        {"a fragment", "~20014", false},
        {"a fragment in the reply's read", "\xFF~2001", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        notes.clear();
        const std::size_t before = dev.payloads.size();
        const unsigned long noise = line->noise();
        const Clock::time_point sent = t;
        ASSERT_TRUE(dev.write_pmbus_cmd(0x40, 0x42));
        on_wire();
        t = sent + chars(double(kShortCommand + c.noise.size()));
        if (!c.one_read) arrive(c.noise);
        EXPECT_TRUE(hostside::command_outstanding(dev));
        t += chars(double(kLong.size()));
        arrive(c.one_read ? c.noise + kLong : kLong);
        EXPECT_EQ(dev.payloads.size(), before + 1);
        EXPECT_EQ(line->noise(), noise + 1);
        EXPECT_THAT(notes, ElementsAre(HasSubstr("line noise")));
        t += chars(3);
    }
    EXPECT_TRUE(host->errors.empty());
}

// Carrier sense: a command goes once the line has been quiet two character
// times and nothing waits unread; until then it is held back, and one held
// back too long is given up unsent.
TEST_F(ClockedLine, CommandWaitsForAQuietLine) {
    // After a reply, the next command waits out two character times.
    const unsigned char info[] = {0x01};
    dev.then = [&](LineDevice& d) {
        d.then = nullptr;
        d.write_pmbus_cmd(0x40, 0x43, info, 1);
        return 1;
    };
    const Clock::time_point sent = t;
    ASSERT_TRUE(dev.write_pmbus_cmd(0x40, 0x42));
    on_wire();
    t = sent + chars(double(kShortCommand + kShort.size()));
    arrive(kShort);
    const Clock::time_point read_at = t;
    EXPECT_EQ(line->polled(), nullptr);
    EXPECT_EQ(line->next_send(), read_at + chars(2));
    line->pump(read_at + chars(1.9));
    EXPECT_EQ(line->polled(), nullptr);
    // Characters waiting unread on the port hold it back too.
    unread("\xFF\xFF");
    t = read_at + chars(2);
    line->pump(t);
    EXPECT_EQ(line->polled(), nullptr);
    EXPECT_EQ(line->held_back(), 1u);
    EXPECT_EQ(line->next_send(), t + chars(2));
    drain();
    t = line->next_send();
    line->pump(t);
    EXPECT_EQ(line->polled(), &dev);
    EXPECT_EQ(on_wire().code, 0x43);
    EXPECT_THAT(notes, ElementsAre(HasSubstr("command 40/43 held back")));
    EXPECT_TRUE(host->errors.empty());

    // A line that never falls quiet: the command is given up once its
    // device's time-out has passed, and never sent.
    t += chars(double(kCommand4043 + kShort.size()));
    arrive(kShort);
    ASSERT_FALSE(hostside::command_outstanding(dev));
    ASSERT_TRUE(dev.write_pmbus_cmd(0x40, 0x42));
    const Clock::time_point queued = t;
    while (hostside::command_outstanding(dev) && t < queued + std::chrono::seconds(2)) {
        t += chars(1);
        arrive("\xFF");  // another talker's characters
        line->pump(t);
        EXPECT_EQ(line->polled(), nullptr);
    }
    EXPECT_THAT(host->errors,
                ElementsAre("command 40/42 not sent: the line stayed busy for 1000 ms"));
    EXPECT_GE(t, queued + std::chrono::seconds(1));
    EXPECT_EQ(line->next_send(), Clock::time_point::max());
}

}  // namespace
