// SPDX-License-Identifier: Apache-2.0
// The report as a browser shows it: devhost records a real run against
// powersim (an AC failure with the DC bus sagging below its low threshold,
// the mains returning, a rectifier fault, a spell of error replies) into a
// site database, `devhost report` makes the page of it, and Debian's
// chromium, headless, loads it from the file; the test checks the
// screenshot (not blank, the colours of the alarm, fault and missing-round
// bars), the DOM (plots, one timeline bar per alarm occurrence of the run,
// the states and line lanes, the broken bus line, identical series told
// apart, the English names, legends and units) and that the console stayed
// quiet; `devhost report --pdf` prints the same page through chromium, and
// the PDF holds its title and site. The report, the screenshot and the PDF
// are kept under the build folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include "devhost/report/text.h"
#include "devhost/store/sqlite_db.h"
#include "report/png_pixels.h"
#include "report/report_support.h"

namespace report_test {
namespace {

std::string find_chromium() {
    for (const char* name : {"chromium", "chromium-browser"}) {
        const char* path = std::getenv("PATH");
        std::string dirs = path ? path : "/usr/bin:/bin";
        std::size_t from = 0;
        while (from <= dirs.size()) {
            const std::size_t to = std::min(dirs.find(':', from), dirs.size());
            const std::string candidate = dirs.substr(from, to - from) + "/" + name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
            from = to + 1;
        }
    }
    return {};
}

struct Child {
    int status = -1;
    bool timed_out = false;
    std::string out, err;
};

// Runs `argv` in a process group of its own with HOME, the XDG folders and
// TMPDIR in `scratch` (chromium and devhost write there, not into the user's
// home); the group
// is killed by its id if it outlives `limit_s`.
Child run(const Scratch& scratch, const std::vector<std::string>& argv, int limit_s = 120) {
    const std::string out = scratch.path("child.out"), err = scratch.path("child.err");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        std::freopen(out.c_str(), "w", stdout);
        std::freopen(err.c_str(), "w", stderr);
        std::freopen("/dev/null", "r", stdin);
        for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME",
                                "XDG_STATE_HOME", "TMPDIR"})
            ::setenv(var, scratch.path("home").c_str(), 1);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        std::_Exit(127);
    }
    Child c;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
    int st = 0;
    while (::waitpid(pid, &st, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &st, 0);
            c.timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    c.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    c.out = read_file(out);
    c.err = read_file(err);
    return c;
}

class Browser : public ::testing::Test {
protected:
    void SetUp() override {
        pin_local_time();
        chromium_ = find_chromium();
        ASSERT_FALSE(chromium_.empty())
            << "chromium is not installed (scripts/deps.sh test installs it)";
        ::mkdir(scratch.path("home").c_str(), 0700);
    }
    // chromium, headless, with a scratch profile and nothing from the network.
    Child browse(const std::string& url, const std::vector<std::string>& what) {
        std::vector<std::string> argv{chromium_,
                                      "--headless",
                                      "--disable-gpu",
                                      "--no-first-run",
                                      "--disable-background-networking",
                                      "--disable-component-update",
                                      "--disable-sync",
                                      "--hide-scrollbars",
                                      "--force-device-scale-factor=1",
                                      "--user-data-dir=" + scratch.path("profile"),
                                      "--enable-logging=stderr",
                                      "--v=0"};
        if (::geteuid() == 0) argv.push_back("--no-sandbox");
        argv.insert(argv.end(), what.begin(), what.end());
        argv.push_back(url);
        return run(scratch, argv);
    }
    static std::string console_lines(const std::string& err) {
        std::string lines;
        std::size_t from = 0;
        while (from < err.size()) {
            const std::size_t to = std::min(err.find('\n', from), err.size());
            const std::string line = err.substr(from, to - from);
            if (line.find(":CONSOLE") != std::string::npos) lines += line + "\n";
            from = to + 1;
        }
        return lines;
    }
    Scratch scratch;
    std::string chromium_;
};

// The console check is real: a page with an SVG error is caught.
TEST_F(Browser, ConsoleErrorsAreSeen) {
    const std::string page = scratch.path("broken.html");
    std::ofstream(page) << "<!DOCTYPE html><svg><path d=\"M0 0L1 x\"/></svg>";
    const Child c = browse("file://" + page, {"--dump-dom"});
    ASSERT_FALSE(c.timed_out);
    EXPECT_NE(console_lines(c.err).find("attribute d"), std::string::npos) << c.err;
}

// One recorded run for all the checks on its page, since the line is paced
// and the run takes the scenario's 16 s: devhost polls powersim through
// data/ac_failure.json in alarm mode 2 with the host thresholds of
// data/ac_failure_settings.json, recording into a site database, and
// `devhost report` writes the page of it.
struct RecordedRun {
    Scratch scratch;
    std::string db = scratch.path("site.db");
    std::string html = std::string(MIRVAK_REPORT_ARTEFACTS) + "/report.html";
    std::string pdf = std::string(MIRVAK_REPORT_ARTEFACTS) + "/report.pdf";
    std::string notes = scratch.path("notes.txt");
    Child devhost, report;
    int alarm_starts = 0;                // in devhost's jsonl
    int64_t occurrences = 0, ended = 0;  // in the database
};

const char kTitle[] = "Acceptance test, rectifier room";
const char kSite[] = "Station 7 \xE7\xAB\x99";  // the site's own name, as CJK text

class RecordedReport : public Browser {
protected:
    static void SetUpTestSuite() {
        pin_local_time();
        run_ = new RecordedRun;
        RecordedRun& r = *run_;
        ::mkdir(r.scratch.path("home").c_str(), 0700);
        std::remove(r.html.c_str());
        std::remove(r.pdf.c_str());
        // Notes as an engineer writes them, with a line break and markup
        // that must show as text.
        std::ofstream(r.notes) << "Mains cut at the breaker for the test.\r\n"
                                  "Module 2 <replaced> & checked.\r\n";
        const std::string data = MIRVAK_REPORT_DATA;
        r.devhost = run(r.scratch, {MIRVAK_REPORT_DEVHOST, "--simulate", data + "/ac_failure.json",
                                    "--settings", data + "/ac_failure_settings.json", "--db", r.db,
                                    "--powersim", MIRVAK_REPORT_POWERSIM, "--format", "jsonl",
                                    "--plugin-log", r.scratch.path("plugin.log")});
        if (r.devhost.status != 0) return;
        r.alarm_starts = count(r.devhost.out, "\"started\":true");
        sqlite::Db db = sqlite::Db::open(r.db, sqlite::Db::Mode::ReadOnly);
        r.occurrences = db.query_int("SELECT count(*) FROM alarms");
        r.ended = db.query_int("SELECT count(*) FROM alarms WHERE ended IS NOT NULL");
        r.report = run(r.scratch, {MIRVAK_REPORT_DEVHOST, "report", "--db", r.db, "--output",
                                   r.html, "--pdf", r.pdf, "--title", kTitle, "--site", kSite,
                                   "--engineer", "Li Wei", "--notes", r.notes});
    }
    static void TearDownTestSuite() {
        delete run_;
        run_ = nullptr;
    }
    void SetUp() override {
        Browser::SetUp();
        ASSERT_FALSE(run_->devhost.timed_out);
        ASSERT_EQ(run_->devhost.status, 0) << run_->devhost.err;
        ASSERT_EQ(run_->report.status, 0) << run_->report.err;
    }
    static RecordedRun* run_;
};
RecordedRun* RecordedReport::run_ = nullptr;

TEST_F(RecordedReport, TheRunHadBothAlarmsFromStartToEnd) {
    // What the page is checked against: the power cut and the bus-low alarm,
    // each started and ended once, as devhost reported and recorded them.
    EXPECT_EQ(run_->alarm_starts, 2) << run_->devhost.out;
    EXPECT_EQ(run_->occurrences, 2);
    EXPECT_EQ(run_->ended, 2);
}

TEST_F(RecordedReport, DomHasEveryPlotAndABarPerAlarmOccurrence) {
    const Child dom = browse("file://" + run_->html, {"--dump-dom"});
    ASSERT_FALSE(dom.timed_out);
    ASSERT_EQ(dom.status, 0) << dom.err;
    // The bus, load, batteries, branches, AC voltages, frequencies, modules.
    EXPECT_EQ(count(dom.out, "<svg class=\"plot\""), 7);
    EXPECT_EQ(count(dom.out, "<path class=\"series"), 1 + 1 + 2 + 3 + 6 + 2 + 4);
    EXPECT_EQ(count(dom.out, "<svg class=\"timeline\""), 1);
    EXPECT_EQ(count(dom.out, "<rect class=\"alarm-bar"), run_->occurrences);
    EXPECT_EQ(count(dom.out, "<rect class=\"alarm-bar open"), 0);
    // The rectifier fault on the states lane, the error replies as missing
    // rounds and line errors, and the bus line broken there.
    EXPECT_EQ(count(dom.out, "<svg class=\"states\""), 1);
    EXPECT_EQ(count(dom.out, "<rect class=\"state-bar state-fault"), 1);
    EXPECT_NE(dom.out.find("<title>module 2: fault, "), std::string::npos);
    EXPECT_EQ(count(dom.out, "<svg class=\"line-lane\""), 1);
    EXPECT_NE(dom.out.find("<title>no round for "), std::string::npos);
    // The error replies in plain words, the recorded reason kept as a note.
    EXPECT_NE(dom.out.find("the unit refused the command (invalid data) when asked for"),
              std::string::npos);
    EXPECT_NE(dom.out.find("<li>[1] unit returned RTN 0x06 (invalid data) to command "),
              std::string::npos);
    const std::size_t bus = dom.out.find("id=\"u101-dc-voltage\"");
    ASSERT_NE(bus, std::string::npos);
    const std::size_t d = dom.out.find(" d=\"", bus);
    EXPECT_EQ(count(dom.out.substr(d, dom.out.find('"', d + 4) - d), "M"), 2);
    // Identical series told apart: battery 2, five AC phases, input 2's
    // frequency and modules 2 to 4 are each the same as the first of theirs.
    EXPECT_EQ(count(dom.out, "class=\"same-as\">(same as "), 1 + 5 + 1 + 3);
    EXPECT_EQ(count(dom.out, "style=\"stroke-dasharray:"), 1 + 5 + 1 + 3);
    // Fixed-point battery currents are said to be unsigned, beside the plot
    // and in the summary.
    EXPECT_EQ(count(dom.out, "a discharge reads as 0 A"), 1 + 2);
    EXPECT_NE(dom.out.find("<th>rounds published</th>"), std::string::npos);
    // Descriptions in the alarm table in shortest form: the bus alarm's end
    // as the plug-in printed it (nine digits) reads back as a short number.
    sqlite::Db db = sqlite::Db::open(run_->db, sqlite::Db::Mode::ReadOnly);
    sqlite::Statement s =
        db.prepare("SELECT description_end FROM alarms WHERE alarm_id = '210600320010'");
    ASSERT_TRUE(s.step());
    const std::string printed = s.column_text(0);
    // (The DOM dump writes the no-break space before the unit as a reference.)
    std::string shown = report::shortest_numbers(printed, "V");
    shown.replace(shown.find("\xC2\xA0"), 2, "&nbsp;");
    EXPECT_NE(dom.out.find("<td>" + shown + "</td>"), std::string::npos) << printed;
    EXPECT_NE(dom.out.find("001#48V直流系统交流输入停电告警"), std::string::npos);
    EXPECT_NE(dom.out.find("48V直流系统直流总电压过低告警"), std::string::npos);
    EXPECT_EQ(console_lines(dom.err), "");
}

TEST_F(RecordedReport, PageSaysWhatItIsAndWhatItsColoursMean) {
    const Child dom = browse("file://" + run_->html, {"--dump-dom"});
    ASSERT_EQ(dom.status, 0) << dom.err;
    // The page's own words, the notes escaped and their lines kept.
    for (const std::string& shown :
         {"<h1>" + std::string(kTitle) + "</h1>", "<th>site</th><td>" + std::string(kSite),
          std::string("<th>engineer</th><td>Li Wei</td>"),
          std::string("for the test.\nModule 2 &lt;replaced&gt; &amp; checked.</div>")})
        EXPECT_NE(dom.out.find(shown), std::string::npos) << shown;
    EXPECT_EQ(dom.out.find("<replaced>"), std::string::npos);
    // English names beside the plug-in's in the timeline and the table.
    EXPECT_NE(dom.out.find("AC input power cut \xC2\xB7 001#48V"), std::string::npos);
    EXPECT_NE(dom.out.find("<td>DC bus voltage low<br><span class=\"zh\""), std::string::npos);
    // A legend under each lane block: the alarms' levels, the fault, the
    // missing rounds and the line errors.
    EXPECT_EQ(count(dom.out, "<ul class=\"legend lane-legend\">"), 3);
    for (const char* key : {"alarm of level 1, critical", "alarm of level 2, major",
                            "fault (the module reports an alarm)", "missing rounds: no round for",
                            "line errors: from the first"})
        EXPECT_NE(dom.out.find(key), std::string::npos) << key;
    // Units on the axes and the thresholds.
    EXPECT_NE(dom.out.find("text-anchor=\"end\">50 V</text>"), std::string::npos);
    EXPECT_NE(dom.out.find(">low 47 V</text>"), std::string::npos);
}

// The PDF chromium printed: a PDF of A4 pages that holds the title, the
// site and the English alarm names (pdftotext, where poppler-utils is
// installed, reads it back).
TEST_F(RecordedReport, PdfIsPrintedWithTheTitle) {
    EXPECT_NE(run_->report.err.find("wrote " + run_->pdf + " (PDF, "), std::string::npos)
        << run_->report.err;
    const std::string pdf = read_file(run_->pdf);
    ASSERT_EQ(pdf.compare(0, 5, "%PDF-"), 0) << "no PDF at " << run_->pdf;
    if (::access("/usr/bin/pdftotext", X_OK) != 0)
        GTEST_SKIP() << "pdftotext is not installed (scripts/deps.sh test installs poppler-utils)";
    const std::string text = scratch.path("report.txt");
    const Child c = run(scratch, {"/usr/bin/pdftotext", "-layout", run_->pdf, text});
    ASSERT_EQ(c.status, 0) << c.err;
    const std::string words = read_file(text);
    for (const std::string& shown : {std::string(kTitle), std::string(kSite),
                                     std::string("AC input power cut"), std::string("50 V")})
        EXPECT_NE(words.find(shown), std::string::npos) << shown;
    const Child info = run(scratch, {"/usr/bin/pdfinfo", run_->pdf});
    EXPECT_NE(info.out.find("(A4)"), std::string::npos) << info.out;
}

TEST_F(RecordedReport, ScreenshotIsDrawnWithAlarmFaultAndGapBars) {
    const std::string shot = std::string(MIRVAK_REPORT_ARTEFACTS) + "/report.png";
    std::remove(shot.c_str());
    const Child pic =
        browse("file://" + run_->html, {"--screenshot=" + shot, "--window-size=1280,2400"});
    ASSERT_FALSE(pic.timed_out);
    ASSERT_EQ(pic.status, 0) << pic.err;
    EXPECT_EQ(console_lines(pic.err), "");
    Pixels px;
    std::string error;
    ASSERT_TRUE(decode_png(read_file(shot), px, error)) << error;
    EXPECT_EQ(px.width, 1280);
    EXPECT_EQ(px.height, 2400);
    std::set<uint32_t> colours;
    std::size_t not_white = 0, critical = 0, major = 0, missing = 0, errors = 0;
    for (uint32_t c : px.rgb) {
        colours.insert(c);
        not_white += c != 0xFFFFFF;
        critical += c == 0xD62728;
        major += c == 0xFF7F0E;
        missing += c == 0xAFB8C1;
        errors += c == 0xBC4C00;
    }
    EXPECT_GE(colours.size(), 32u);
    EXPECT_GE(not_white, px.rgb.size() / 20);
    EXPECT_GE(critical, 1000u);  // the power-cut and the module fault bars, 12 px high
    EXPECT_GE(major, 500u);      // the bus-low bar
    EXPECT_GE(missing, 500u);    // the missing rounds
    EXPECT_GE(errors, 500u);     // the error replies
}

// Without chromium --pdf says what it needs, and writes neither file.
TEST_F(RecordedReport, PdfWithoutChromiumNamesIt) {
    const char* path = std::getenv("PATH");
    const std::string saved = path ? path : "";
    ::mkdir(scratch.path("bin").c_str(), 0700);
    ::setenv("PATH", scratch.path("bin").c_str(), 1);
    const ReportRun r = run_report(scratch, {"--db", run_->db, "--output", scratch.path("r.html"),
                                             "--pdf", scratch.path("r.pdf")});
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("--pdf needs chromium"), std::string::npos) << r.err;
    EXPECT_NE(::access(scratch.path("r.html").c_str(), F_OK), 0);
    EXPECT_NE(::access(scratch.path("r.pdf").c_str(), F_OK), 0);
}

// A CJK font is there for the alarm names (a missing one draws boxes).
TEST_F(Browser, ACjkFontIsInstalled) {
    const Child c = run(scratch, {"/usr/bin/fc-list", ":lang=zh", "family"});
    EXPECT_EQ(c.status, 0);
    EXPECT_FALSE(c.out.empty()) << "no CJK font (scripts/deps.sh test installs fonts-wqy-microhei)";
}

}  // namespace
}  // namespace report_test
