// SPDX-License-Identifier: Apache-2.0
// The shadow's matching of the plug-in's commands with a master's heard
// exchanges, on scripts of both sides with the time set by the test: joining
// a master already polling, a master in its first round, its restart, a
// plug-in starting again, and the departures that are the master's own.
#include "devhost/passive/shadow_match.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/hex.h"
#include "protocol/yd1363.h"

namespace {

constexpr uint8_t kAdr = 2;

// The plug-in's command as it sends it: the AC group's carry one INFO byte.
yd::Frame command(uint8_t cid1, uint8_t cid2) {
    yd::Frame f;
    f.adr = kAdr;
    f.cid1 = cid1;
    f.code = cid2;
    if (cid1 == 0x40) f.info = {0x01};
    return f;
}

// A script of both sides, steps separated by ';':
//   o 4042     the plug-in sends 40/42
//   t 4042:10  the master's 40/42, replied with DATAFLAG 0x10 (default 0)
//   t 4142 x   the master's 41/42, unanswered
//   @1.5       the time is now 1.5 s
// Each reply the master gets carries a tag after its DATAFLAG: the number of
// the heard exchange (1, 2, ...), so that an answer shows which it was.
struct Shadow {
    passive::ShadowMatch match{1.0};
    passive::ShadowSaid said;
    double t = 0;
    int heard = 0;

    void run(const std::string& script) {
        std::istringstream steps(script);
        for (std::string step; std::getline(steps, step, ';');) {
            std::istringstream in(step);
            std::string who, what, more;
            in >> who >> what >> more;
            if (who.empty()) continue;
            if (who[0] == '@') {
                t = std::stod(who.substr(1));
                match.tick(t, said);
                continue;
            }
            const auto cid1 = uint8_t(std::stoul(what.substr(0, 2), nullptr, 16));
            const auto cid2 = uint8_t(std::stoul(what.substr(2, 2), nullptr, 16));
            if (who == "o") {
                match.ours(command(cid1, cid2), t, said);
                continue;
            }
            passive::Exchange x;
            x.command = command(cid1, cid2);
            x.replied = more != "x";
            if (x.replied) {
                const auto at = what.find(':');
                const auto flag = uint8_t(
                    at == std::string::npos ? 0 : std::stoul(what.substr(at + 1), nullptr, 16));
                x.reply.adr = kAdr;
                x.reply.cid1 = cid1;
                x.reply.code = 0x00;
                x.reply.info = {flag, uint8_t(++heard)};
                const std::string wire = yd::encode(x.reply);
                x.ending_raw = wire.substr(0, wire.size() - 1);
            } else {
                ++heard;
            }
            match.theirs(x, t, said);
        }
    }

    // What the plug-in was answered, a word a frame: the tag of the heard
    // reply, or "-" for a reply without values.
    std::string answers() const {
        std::string out;
        std::istringstream frames(said.to_plugin);
        for (std::string f; std::getline(frames, f, yd::kEOI);) {
            const yd::Event ev = yd::check_frame(f.data() + 1, f.size() - 1);
            EXPECT_TRUE(ev.ok) << f;
            const auto& info = ev.frame.info;
            out += std::string(out.empty() ? "" : " ") +
                   (info.size() == 2 && info[1] != 0 ? std::to_string(info[1]) : "-");
        }
        return out;
    }
    // What was said of that kind; every lack or departure with none.
    using Kind = passive::ShadowSaid::Note::Kind;
    std::vector<std::string> warnings(std::optional<Kind> kind = std::nullopt) const {
        std::vector<std::string> out;
        for (const auto& n : said.notes)
            if (kind ? n.kind == *kind : n.kind != Kind::Progress) out.push_back(n.text);
        return out;
    }
};

// The usual case: the master's record is valid, it asks no status, and the
// plug-in's first round asks all five. Each is answered without values,
// said once; the last waits for the master's own until the grace is over.
TEST(ShadowMatch, JoinsAMasterWhoseRecordIsValid) {
    Shadow s;
    s.run(
        "o 4042; t 4042; o 4043; t 4142; o 4044; o 4142;"
        "o 4143; t 4242; o 4144; o 4242; o 4244; @0.9");
    EXPECT_EQ(s.answers(), "1 - - 2 - - 3");
    EXPECT_DOUBLE_EQ(s.match.next_deadline(), 1.0);
    s.run("@1.0; @3; t 4042; o 4042; o 4142; t 4142; o 4242; t 4242");
    EXPECT_EQ(s.answers(), "1 - - 2 - - 3 - 4 5 6");
    const std::vector<std::string> warnings = s.warnings(Shadow::Kind::Lack);
    ASSERT_EQ(warnings.size(), 5u);
    const char* lacked[] = {"40/43 (AC distribution switch status)",
                            "40/44 (AC distribution alarm status)",
                            "41/43 (rectifiers switch status)", "41/44 (rectifiers alarm status)",
                            "42/44 (DC distribution alarm status)"};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(warnings[i].find(std::string("shadow: ADR 0x02: no ") + lacked[i] + " heard"), 0u)
            << warnings[i];
}

// A status heard before is the answer: the master read 40/43 on its unit's
// DATAFLAG in the plug-in's first round, which was then given up (41/42
// unanswered); the plug-in's next first round has that reply, and only
// what was never heard is said lacking.
TEST(ShadowMatch, AnswersAFirstRoundStatusWithTheReplyLastHeard) {
    Shadow s;
    s.run(
        "o 4042; t 4042:10; o 4043; t 4043; o 4044; t 4142 x; o 4142;"
        "o 4042; t 4042; o 4043; t 4142; o 4044; o 4142");
    EXPECT_EQ(s.answers(), "1 2 - 4 2 - 5");
    ASSERT_EQ(s.warnings(Shadow::Kind::Lack).size(), 1u);
    EXPECT_NE(s.warnings()[0].find("no 40/44"), std::string::npos);
}

// Cases that are the master's cycle, not a departure: what the plug-in is
// answered, and nothing said.
TEST(ShadowMatch, FollowsTheMastersCycleWithoutADeparture) {
    struct Case {
        const char* what;
        const char* script;
        const char* answers;
    } cases[] = {
        {"a master in its first round, as the plug-in (the shadow started first)",
         "o 4042; t 4042; o 4043; t 4043; o 4044; t 4044; o 4142; t 4142;"
         "o 4143; t 4143; o 4144; t 4144; o 4242; t 4242; o 4244; t 4244",
         "1 2 3 4 5 6 7 8"},
        {"the master restarts: its first round's status commands are taken in",
         "o 4042; t 4042; o 4142; t 4043; t 4044; t 4142; o 4242; t 4242", "1 4 5"},
        {"the plug-in starts its round again: it waits for the master's",
         "o 4042; t 4042; o 4142; t 4142 x; t 4242; o 4042; t 4042", "1 4"},
        {"the master's status on its DATAFLAG, as the plug-in's",
         "o 4042; t 4042; o 4142; t 4142:01; o 4144; t 4144; o 4242; t 4242", "1 2 3 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Shadow s;
        s.run(c.script);
        EXPECT_EQ(s.answers(), c.answers);
        EXPECT_TRUE(s.warnings().empty()) << s.warnings()[0];
    }
}

// The master's sequence parts from the plug-in's: said once, where.
TEST(ShadowMatch, ReportsADepartureOnce) {
    struct Case {
        const char* what;
        const char* script;
        const char* said;
    } cases[] = {
        {"the master leaves out the rectifiers",
         "o 4042; t 4042; o 4142; t 4242; t 4042; o 4042; o 4142; t 4242",
         "at round 1, command 2: the master sent ADR 0x02 42/42, ours ADR 0x02 41/42"},
        {"the master does not ask the status its unit flags", "o 4042; t 4042:10; o 4043; t 4142",
         "at round 1, command 2: the master sent ADR 0x02 41/42, ours ADR 0x02 40/43 INFO 01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Shadow s;
        s.run(c.script);
        ASSERT_EQ(s.warnings(Shadow::Kind::Departure).size(), 1u);
        EXPECT_EQ(s.warnings()[0],
                  std::string("shadow: the master departs from the plug-in ") + c.said);
    }
}

}  // namespace
