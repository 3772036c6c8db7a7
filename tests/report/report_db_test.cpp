// SPDX-License-Identifier: Apache-2.0
// `devhost report` on databases written through the schema: what a unit's
// section holds, the span and unit choices, escaping, refusals, and
// reading a database that a devhost is writing.
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "report/report_support.h"
#include "report/site_db.h"

namespace report_test {
namespace {

class Report : public ::testing::Test {
protected:
    void SetUp() override { pin_local_time(); }
    std::string db() const { return scratch.path("site.db"); }
    std::string out() const { return scratch.path("report.html"); }
    ReportRun report(std::vector<std::string> more = {}) {
        std::vector<std::string> args{"--db", db(), "--output", out()};
        args.insert(args.end(), more.begin(), more.end());
        return run_report(scratch, args);
    }
    // The text of one element with `id`, up to the end of its figure.
    std::string figure(const std::string& page, const std::string& id) {
        const std::size_t from = page.find("id=\"" + id + "\"");
        if (from == std::string::npos) return {};
        return page.substr(from, page.find("</figure>", from) - from);
    }
    Scratch scratch;
};

// The path data of each series in a piece of SVG.
std::vector<std::string> paths(const std::string& svg) {
    std::vector<std::string> out;
    const std::regex re("<path class=\"series[^\"]*\" d=\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), re); it != std::sregex_iterator();
         ++it)
        out.push_back((*it)[1]);
    return out;
}

TEST_F(Report, OneUnitThroughAnAcFailure) {
    SiteScript script;  // 900 rounds of 2 s from 10:00 local; mains fail 10:09 to 10:18
    const SiteRun run = SiteDb(db()).add_run(script);
    ASSERT_EQ(run.alarms, 2);  // the power cut and the bus below 47 V
    const ReportRun r = report();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("wrote " + out()), std::string::npos) << r.err;
    const std::string page = read_file(out());

    // Facts of the unit.
    for (const char* fact :
         {"<th>device type</th><td>mirvak_419</td>", "<th>data id</th><td>101</td>",
          "<th>port</th><td>/dev/ttyS1</td>", "<th>address</th><td>1</td>",
          "2024-05-01 10:00:00 \xE2\x80\x93 2024-05-01 10:29:58 (29 min 58 s)",
          "<th>rounds</th><td>899 polled, 1 loaded from the cache</td>",
          "<th>errors</th><td>time-out: 10, bad frame: 3</td>", "Times are local (UTC+08:00)"})
        EXPECT_NE(page.find(fact), std::string::npos) << fact;

    // Seven plots, each line at most two points a pixel column.
    EXPECT_EQ(count(page, "<svg class=\"plot\""), 7);
    for (const char* id :
         {"u101-dc-voltage", "u101-dc-current", "u101-battery-currents", "u101-branch-currents",
          "u101-ac-voltage", "u101-ac-frequency", "u101-module-currents"})
        EXPECT_NE(page.find("id=\"" + std::string(id) + "\""), std::string::npos) << id;
    const std::pair<const char*, int> lines[] = {
        {"u101-dc-voltage", 1}, {"u101-battery-currents", 2}, {"u101-branch-currents", 3},
        {"u101-ac-voltage", 6}, {"u101-ac-frequency", 2},     {"u101-module-currents", 4}};
    for (const auto& l : lines) {
        const auto p = paths(figure(page, l.first));
        EXPECT_EQ(int(p.size()), l.second) << l.first;
        for (const std::string& d : p) {
            // No pause in this run; the frequency has none while the mains are off.
            EXPECT_EQ(count(d, "M"), l.first == std::string("u101-ac-frequency") ? 2 : 1)
                << l.first;
            EXPECT_LE(count(d, ","), 2 * 870) << l.first;
        }
    }
    // Thresholds drawn at their levels' colours.
    const std::string dc = figure(page, "u101-dc-voltage");
    EXPECT_EQ(count(dc, "<line class=\"rule level-2\""), 2);  // low 47, high 57.5
    EXPECT_EQ(count(dc, "<line class=\"rule level-1\""), 1);  // very low 45
    for (const char* label : {">low 47 V<", ">very low 45 V<", ">high 57.5 V<"})
        EXPECT_NE(dc.find(label), std::string::npos) << label;
    const std::string freq = figure(page, "u101-ac-frequency");
    EXPECT_EQ(count(freq, "<line class=\"rule level-3\""), 2);
    // The timeline (a bar per occurrence) and the table.
    EXPECT_EQ(count(page, "<svg class=\"timeline\""), 1);
    EXPECT_EQ(count(page, "class=\"alarm-bar"), 2);
    EXPECT_EQ(count(page, "class=\"alarm-bar open"), 0);
    EXPECT_EQ(count(page, "<tr class=\"level-"), 2);
    for (const char* name : {"001#48V直流系统交流输入停电告警 \xC2\xB7 level 1 (critical)",
                             "48V直流系统直流总电压过低告警 \xC2\xB7 level 2 (major)"})
        EXPECT_NE(page.find(name), std::string::npos) << name;
    EXPECT_NE(page.find("<td>2024-05-01 10:09:00</td><td>2024-05-01 10:18:00</td><td>9 min 0 s"),
              std::string::npos);
    // The summary: every round there; the time below 47 V is the bus alarm's
    // (both count from the first round below to the first above); the
    // fixed-point battery currents say why they have no discharge figure.
    EXPECT_NE(page.find("<th>rounds published</th><td>900 of 900 expected at the usual "
                        "interval of 2 s</td>"),
              std::string::npos);
    std::smatch below, alarm;
    ASSERT_TRUE(std::regex_search(page, below,
                                  std::regex("<th>time below 47 V</th><td>([^<(]*) \\(the low "
                                             "threshold, level 2 \\(major\\), 210600320010\\)")));
    ASSERT_TRUE(
        std::regex_search(page, alarm,
                          std::regex("<td>([^<]*)</td><td>DC bus voltage low<br><span class=\"zh\" "
                                     "lang=\"zh-Hans\">48V直流系统直流总电压过低")));
    EXPECT_EQ(below[1], alarm[1]);
    EXPECT_NE(page.find("<th>time below 45 V</th><td>0 s"), std::string::npos);
    EXPECT_EQ(count(page, "discharged</th><td><em>not known: fixed-point replies carry no sign"),
              2);
    // The error minutes on the line's lane; no round is missing.
    EXPECT_EQ(count(page, "<svg class=\"line-lane\""), 1);
    EXPECT_NE(page.find("<title>time-out \xC3\x97"
                        "1, "),
              std::string::npos);
    EXPECT_EQ(page.find("no round for"), std::string::npos);
    // Self-contained: nothing to run, nothing to fetch.
    for (const char* outside : {"<script", "<link", "@import", "url(", "src=", "http:", "https:"})
        EXPECT_EQ(page.find(outside), std::string::npos) << outside;
    EXPECT_NE(page.find("\"WenQuanYi Micro Hei\""), std::string::npos);
}

TEST_F(Report, OpenAlarmsRunToTheEndOfTheSpan) {
    SiteScript script;
    script.end_in_failure = true;
    ASSERT_EQ(SiteDb(db()).add_run(script).open_alarms, 2);
    ASSERT_EQ(report().status, 0);
    const std::string page = read_file(out());
    EXPECT_EQ(count(page, "class=\"alarm-bar open\""), 2);
    EXPECT_EQ(count(page, "<td><em>open</em></td>"), 2);
    // The power-cut bar reaches the right edge of the plot area.
    const std::regex bar(
        "class=\"alarm-bar open\" x=\"([0-9.]+)\" y=\"[0-9]+\" width=\"([0-9.]+)\"");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(page, m, bar));
    EXPECT_NEAR(std::stod(m[1]) + std::stod(m[2]), 870, 0.2);
}

TEST_F(Report, SpanAndUnitChoice) {
    {
        SiteDb site(db());
        site.add_run(SiteScript());
        SiteScript bare;  // one AC input, no batteries, no load branches
        bare.data_id = 102;
        bare.ac_inputs = 1;
        bare.batteries = bare.branches = 0;
        bare.ac_from = bare.ac_to = 2;  // no failure
        site.add_run(bare);
    }
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<int> units;
        int plots, bars;
        const char* rounds;  // of the first unit
    };
    const Case cases[] = {
        {"every unit", {}, {101, 102}, 12, 2, "899 polled, 1 loaded from the cache"},
        {"one data id", {"--data-id", "102"}, {102}, 5, 0, "899 polled, 1 loaded"},
        // 10:15 to 10:25 local: inside the failure to after it; both alarms overlap it.
        {"a span",
         {"--data-id", "101", "--since", "2024-05-01 10:15", "--until", "1714530300"},
         {101},
         7,
         2,
         "301 polled</td>"},
        // Before the failure: no alarm.
        {"a span before",
         {"--data-id", "101", "--until", "2024-05-01 10:05"},
         {101},
         7,
         0,
         "150 polled, 1 loaded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ReportRun r = report(c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string page = read_file(out());
        EXPECT_EQ(count(page, "<section class=\"unit\""), int(c.units.size()));
        for (int id : c.units)
            EXPECT_NE(page.find("id=\"unit-" + std::to_string(id) + "\""), std::string::npos);
        EXPECT_EQ(count(page, "<svg class=\"plot\""), c.plots);
        EXPECT_EQ(count(page, "class=\"alarm-bar"), c.bars);
        EXPECT_NE(page.find("<th>rounds</th><td>" + std::string(c.rounds)), std::string::npos);
        if (c.units.back() == 102) {
            EXPECT_NE(page.find("Not reported by this unit in this span: Battery group "
                                "currents, Load branch currents."),
                      std::string::npos);
            EXPECT_EQ(paths(figure(page, "u102-ac-voltage")).size(), 3u);
            EXPECT_EQ(paths(figure(page, "u102-ac-frequency")).size(), 1u);
        }
        if (c.bars == 0) {
            EXPECT_NE(page.find("No alarm in this span."), std::string::npos);
        }
    }
}

TEST_F(Report, APauseInRecordingBreaksTheLines) {
    SiteScript script;
    script.pause_from = 0.1, script.pause_to = 0.2;  // 3 min without history
    SiteDb(db()).add_run(script);
    ASSERT_EQ(report().status, 0);
    const std::string page = read_file(out());
    for (const std::string& d : paths(figure(page, "u101-dc-voltage"))) EXPECT_EQ(count(d, "M"), 2);
    // The pause marked on the line's lane, and counted against the rounds.
    EXPECT_NE(page.find("<title>no round for 3 min 2 s, 2024-05-01 10:02:58"), std::string::npos);
    EXPECT_NE(page.find("810 of 900 expected at the usual interval of 2 s (90%)"),
              std::string::npos);
}

TEST_F(Report, DischargeOfBatteriesThatReportASign) {
    // A unit that asks for the floating-point replies: its batteries carry
    // -15 A through the 9 min of the AC failure, 2.25 Ah each.
    SiteScript script;
    script.device_type = "pmbuspower_419";
    SiteDb(db()).add_run(script);
    ASSERT_EQ(report().status, 0);
    const std::string page = read_file(out());
    const std::regex ah("<th>battery group ([12]) discharged</th><td>([0-9.]+) Ah</td>");
    int groups = 0;
    for (auto it = std::sregex_iterator(page.begin(), page.end(), ah); it != std::sregex_iterator();
         ++it, ++groups)
        EXPECT_NEAR(std::stod((*it)[2]), 2.25, 0.02) << (*it)[0];
    EXPECT_EQ(groups, 2);
    EXPECT_EQ(page.find("a discharge reads as 0 A"), std::string::npos);
}

TEST_F(Report, EverythingFromTheDatabaseIsEscaped) {
    {
        SiteDb site(db());
        SiteScript s;
        s.device_type = "<script>alert(1)</script>";
        s.port = "/dev/tty\"S1";
        site.add_run(s);
        site.exec(
            "INSERT INTO alarms(data_id, alarm_id, key, level, name, description_start, started) "
            "VALUES(101, '9<9', 'k&k', 7, 'A&B <i>x</i>', 'bad ' || x'FF' || ' byte', "
            "1714529000)");
        site.exec(
            "INSERT INTO errors VALUES(101, 28575483, '<reason>', 4, 1714529000, 1714529001)");
    }
    ASSERT_EQ(report().status, 0);
    const std::string page = read_file(out());
    for (const char* raw : {"<script>", "<i>x</i>", "tty\"S1", "9<9", "<reason>", "\xFF"})
        EXPECT_EQ(page.find(raw), std::string::npos) << raw;
    for (const char* escaped :
         {"&lt;script&gt;alert(1)&lt;/script&gt;", "A&amp;B &lt;i&gt;x&lt;/i&gt;",
          "/dev/tty&quot;S1", "9&lt;9 (k&amp;k)", "&lt;reason&gt;: 4", "bad \xEF\xBF\xBD byte",
          "level 7"})
        EXPECT_NE(page.find(escaped), std::string::npos) << escaped;
}

// Whatever a damaged or hand-edited database holds, the page shows it
// bounded: out-of-range times as the marker (and said on standard error),
// rows without a printable time left out and counted, wrong types as
// missing, sums that cannot overflow, and no "nan" or "inf" in the SVG.
TEST_F(Report, HostileValuesAreMarkedAndCounted) {
    loose_site_db(db());
    const std::string good = "1714528800";  // 10:00 local
    std::string sql =
        "INSERT INTO units VALUES(7, 'mirvak_419', x'FF', 'one', 1e36, 'later');"
        "INSERT INTO thresholds VALUES(7, '210600320010', 2, 'low'), (7, '210600340010', 2, "
        "1e308), (7, '210600330010', 'x', 45);"
        "INSERT INTO errors VALUES(7, 1, 'time-out', 9223372036854775807, 0, 9e999),"
        "(7, 2, 'time-out', 9223372036854775807, 0, 9e999), (7, 3, 'text', 'many', 0, 9e999);";
    // Records whose bus voltage is a float at its limits.
    sql += "INSERT INTO history(data_id, t, round, source, record) VALUES";
    const char* const times[] = {"1714528800", "1714528860", "1714528920", "1e36",
                                 "-1e36",      "'soon'",     "NULL",       "9e999"};
    for (std::size_t i = 0; i < std::size(times); ++i)
        sql += std::string(i ? "," : "") + "(7, " + times[i] + ", " + std::to_string(i) +
               ", 'poll', zeroblob(763))";
    sql += ";";
    sql +=
        "INSERT INTO alarms(data_id, alarm_id, key, level, name, description_start, "
        "description_end, started, ended) VALUES"
        "(7, 'a', 'a', 1, 'text end', '', NULL, " +
        good +
        ", 'later'),"
        "(7, 'b', 'b', 'high', 'huge end', '', x'00', " +
        good +
        ", 1e300),"
        "(7, 'c', 'c', 2, 'before the span', '', NULL, -1e36, NULL);";
    sqlite::Db::open(db(), sqlite::Db::Mode::ReadWrite).exec(sql);
    const ReportRun r = report();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("devhost: report: " + db() + " holds 10 times out of range"),
              std::string::npos)
        << r.err;
    const std::string page = read_file(out());
    for (const char* shown :
         {"<th>seen</th><td>out of range \xE2\x80\x93 out of range</td>",
          "<th>span</th><td>2024-05-01 10:00:00 \xE2\x80\x93 2024-05-01 10:02:00 (2 min 0 s)",
          "<th>rounds</th><td>3 polled</td>",
          "<th>left out</th><td>5 history records whose time is out of range</td>",
          "<th>address</th><td><em>not recorded</em>",
          "<th>errors</th><td>time-out: 1.84e+19, text: 0</td>",
          "<td>2024-05-01 10:00:00</td><td>out of range</td><td>out of range</td>",
          "<td>out of range</td><td><em>open</em></td><td>out of range+</td>", "<td>level 0</td>",
          ">high 1e+308 V<"})
        EXPECT_NE(page.find(shown), std::string::npos) << shown;
    const std::regex number_attribute("(x|y|x1|x2|y1|y2|width|d)=\"[^\"]*(nan|inf)");
    EXPECT_FALSE(std::regex_search(page, number_attribute));
}

// A database of very many alarms makes a page of bounded size: at most 64
// lanes on the timeline (the rest counted on the page), a flapping alarm's
// bars joined, at most 1000 rows in the table.
TEST_F(Report, ManyAlarmsMakeABoundedPage) {
    SiteScript script;
    script.ac_from = script.ac_to = 2;  // no alarm of the run's own
    {
        SiteDb site(db());
        site.add_run(script);  // 10:00 to 10:30 local
        // 20000 occurrences of one flapping alarm (the first lane), then
        // 30000 distinct alarms, one occurrence each, in one transaction.
        site.exec(
            "BEGIN;"
            "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < 19999) "
            "INSERT INTO alarms(data_id, alarm_id, key, level, name, description_start, started, "
            "ended) SELECT 101, 'flap', 'flap', 3, 'flapping', '', 1714528800 + i * 0.05, "
            "1714528800 + i * 0.05 + 0.02 FROM k;"
            "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < 29999) "
            "INSERT INTO alarms(data_id, alarm_id, key, level, name, description_start, started) "
            "SELECT 101, 'id' || i, 'id' || i, 2, 'alarm ' || i, '', 1714529801 + i * 0.01 "
            "FROM k;"
            "COMMIT;");
    }
    const ReportRun r = report();
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string page = read_file(out());
    EXPECT_EQ(count(page, "<g class=\"lane level-"), 64);
    EXPECT_NE(page.find("The timeline shows the first 64 alarms; 29937 occurrences of further "
                        "alarms are not drawn."),
              std::string::npos);
    EXPECT_EQ(count(page, "<tr class=\"level-"), 1000);
    EXPECT_NE(page.find("49000 more occurrences are not listed"), std::string::npos);
    // The flapping lane: far fewer bars than occurrences, each counted.
    const std::size_t lane = page.find("flapping \xC2\xB7 level 3");
    const std::string flap = page.substr(lane, page.find("</g>", lane) - lane);
    EXPECT_LE(count(flap, "<rect class=\"alarm-bar"), 870);
    EXPECT_NE(flap.find(" occurrences from 2024-05-01 10:00:00"), std::string::npos);
    EXPECT_LT(page.size(), std::size_t(2) << 20);
}

// A page holds at most 64 units, says so, and --data-id reaches the others.
TEST_F(Report, ManyUnitsAreBoundedAndNamedByDataId) {
    {
        SiteDb site(db());
        SiteScript script;
        script.data_id = 1;
        script.rounds = 20;
        site.add_run(script);
        site.exec(
            "WITH RECURSIVE k(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM k WHERE i < 100) "
            "INSERT INTO units(data_id, device_type, first_seen, last_seen) "
            "SELECT i, 'mirvak_419', 1714528800, 1714528800 FROM k;");
    }
    ReportRun r = report();
    ASSERT_EQ(r.status, 0) << r.err;
    std::string page = read_file(out());
    EXPECT_EQ(count(page, "<section class=\"unit\""), 64);
    EXPECT_NE(page.find("The first 64 units; 36 more are in the database: name them with "
                        "<code>--data-id</code>."),
              std::string::npos);
    EXPECT_EQ(page.find("id=\"unit-100\""), std::string::npos);
    r = report({"--data-id", "100", "--data-id", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    page = read_file(out());
    EXPECT_EQ(count(page, "<section class=\"unit\""), 2);
    EXPECT_NE(page.find("id=\"unit-100\""), std::string::npos);
    EXPECT_EQ(page.find("more are in the database"), std::string::npos);
}

TEST_F(Report, RefusalsSayWhyAndWriteNothing) {
    struct Case {
        const char* name;
        std::function<void(const std::string& db)> make;
        std::vector<std::string> args;  // after --db and --output unless `own_args`
        int status;
        const char* message;
        bool own_args = false;
    };
    const auto site = [](const std::string& path) { SiteDb(path).add_run(SiteScript()); };
    const auto raw = [](const char* sql) {
        return [sql](const std::string& path) {
            sqlite::Db::open(path, sqlite::Db::Mode::Create).exec(sql);
        };
    };
    const auto text = [](const std::string& path) { std::ofstream(path) << "not a database\n"; };
    const auto none = [](const std::string&) {};
    const Case cases[] = {
        {"no --db", site, {"--output", "x.html"}, 2, "--db", true},
        {"no --output", site, {"--db", "x.db"}, 2, "--output", true},
        {"unknown option", site, {"--colour"}, 2, "--colour"},
        {"no such file", none, {}, 2, "cannot read"},
        {"not a database", text, {}, 2, "not a database"},
        {"no schema", raw("CREATE TABLE t(x)"), {}, 2, "no schema version"},
        {"newer schema", raw("PRAGMA user_version = 99"), {}, 2, "schema version 99, newer than"},
        {"no unit yet", [](const std::string& p) { SiteDb s(p); }, {}, 1, "holds no unit yet"},
        {"unknown data id", site, {"--data-id", "7"}, 1, "no unit with that data id"},
        {"no history in the span", site, {"--since", "2030-01-01"}, 1, "no history"},
        {"bad --since", site, {"--since", "yesterday"}, 2, "not a time: \"yesterday\""},
        {"bad --until", site, {"--until", "2024-13-01"}, 2, "not a time: \"2024-13-01\""},
        {"since after until",
         site,
         {"--since", "1714529000", "--until", "1714528000"},
         2,
         "--since is after --until"},
        {"non-numeric data id", site, {"--data-id", "x"}, 2, "--data-id"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch s;
        const std::string path = s.path("site.db");
        c.make(path);
        std::vector<std::string> args = c.args;
        if (!c.own_args) {
            const std::vector<std::string> base{"--db", path, "--output", s.path("r.html")};
            args.insert(args.begin(), base.begin(), base.end());
        }
        const ReportRun r = run_report(s, args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(std::ifstream(s.path("r.html")).good());
    }
}

TEST_F(Report, OutputIsNeverTheDatabaseAndAFailedWriteLeavesNoFile) {
    SiteDb(db()).add_run(SiteScript());
    const std::string before = read_file(db());
    ReportRun r = run_report(scratch, {"--db", db(), "--output", db()});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--output names the same file as --db"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(db()), before);

    r = run_report(scratch, {"--db", db(), "--output", scratch.path("missing/r.html")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot write"), std::string::npos) << r.err;
    // A folder in the way: the page is written beside it and not renamed.
    ASSERT_EQ(::mkdir(scratch.path("dir.html").c_str(), 0755), 0);
    r = run_report(scratch, {"--db", db(), "--output", scratch.path("dir.html")});
    EXPECT_EQ(r.status, 1);
    int left = 0;
    for (const auto& e : std::filesystem::directory_iterator(scratch.dir()))
        left += e.path().filename().string().rfind("dir.html.", 0) == 0;
    EXPECT_EQ(left, 0);
}

TEST_F(Report, ReadsWhileDevhostIsWriting) {
    SiteDb(db()).add_run(SiteScript());
    // A writer in the middle of a round, as the store writes one: its rows
    // are not committed. (A connection of the test's own, so that no
    // checkpoint of the store's runs while the file is compared.)
    sqlite::Db writer = sqlite::Db::open(db(), sqlite::Db::Mode::ReadWrite);
    sqlite::Transaction round(writer);
    writer.exec(
        "INSERT INTO history(data_id, t, round, source, record) "
        "SELECT data_id, t + 3600, round + 900, source, record FROM history");
    const std::string db_before = read_file(db());
    const ReportRun r = report();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(db()), db_before);  // the report wrote nothing
    EXPECT_NE(read_file(out()).find("899 polled, 1 loaded from the cache"), std::string::npos);
    round.commit();
}

}  // namespace
}  // namespace report_test
