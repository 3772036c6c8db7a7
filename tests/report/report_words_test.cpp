// SPDX-License-Identifier: Apache-2.0
// The report's own words: the title, site, engineer and notes a user gives,
// shown as text, and the refusals of what cannot be shown or would clash
// with a file read or written.
#include <gtest/gtest.h>

#include "report/report_support.h"
#include "report/site_db.h"

namespace report_test {
namespace {

class PageWords : public ::testing::Test {
protected:
    void SetUp() override {
        pin_local_time();
        SiteDb(db()).add_run(SiteScript());
    }
    std::string db() const { return scratch.path("site.db"); }
    std::string out() const { return scratch.path("report.html"); }
    Scratch scratch;
};

TEST_F(PageWords, TitleSiteEngineerAndNotesAreShownAsText) {
    const std::string notes = scratch.path("notes.txt");
    std::ofstream(notes) << "Battery <b>string 2</b> & fuse checked.\r\n\r\nSee \"log\" 3.\r\n\n";
    const ReportRun r = run_report(
        scratch, {"--db", db(), "--output", out(), "--title", "Visit <1>", "--site",
                  "\xE5\x8C\x97\xE4\xBA\xAC 3", "--engineer", "A & B", "--notes", notes});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string page = read_file(out());
    for (const char* shown :
         {"<title>Visit &lt;1&gt; \xC2\xB7 \xE5\x8C\x97\xE4\xBA\xAC 3</title>",
          "<h1>Visit &lt;1&gt;</h1>", "<th>site</th><td>\xE5\x8C\x97\xE4\xBA\xAC 3</td>",
          "<th>engineer</th><td>A &amp; B</td>",
          // Line breaks kept, CR LF read as LF, the blank lines at the end dropped.
          "<div class=\"notes\">Battery &lt;b&gt;string 2&lt;/b&gt; &amp; fuse checked.\n\nSee "
          "&quot;log&quot; 3.</div>"})
        EXPECT_NE(page.find(shown), std::string::npos) << shown;
    EXPECT_EQ(page.find("<b>"), std::string::npos);

    // Without them: the usual title, and no empty rows.
    ASSERT_EQ(run_report(scratch, {"--db", db(), "--output", out()}).status, 0);
    const std::string plain = read_file(out());
    EXPECT_NE(plain.find("<h1>Site report</h1>"), std::string::npos);
    for (const char* absent : {"<th>site</th>", "<th>engineer</th>", "class=\"notes\""})
        EXPECT_EQ(plain.find(absent), std::string::npos) << absent;
}

TEST_F(PageWords, RefusalsSayWhyAndWriteNothing) {
    const std::string big = scratch.path("big.txt"), nul = scratch.path("nul.txt");
    std::ofstream(big) << std::string(32 * 1024 + 1, 'x');
    std::ofstream(nul) << std::string("a\0b", 3);
    const std::string pdf = scratch.path("r.pdf");
    struct Case {
        const char* name;
        std::vector<std::string> args;  // after --db
        const char* message;
    };
    const Case cases[] = {
        {"notes too large", {"--output", out(), "--notes", big}, "larger than 32768 bytes"},
        {"notes not text", {"--output", out(), "--notes", nul}, "not text"},
        {"no notes file", {"--output", out(), "--notes", scratch.path("none")}, "cannot read"},
        {"notes a folder", {"--output", out(), "--notes", scratch.dir()}, "--notes"},
        {"title too long",
         {"--output", out(), "--title", std::string(201, 't')},
         "--title: longer than 200 characters"},
        {"output is the notes", {"--output", big, "--notes", big}, "same file as --notes"},
        {"pdf is the database", {"--pdf", db()}, "--pdf names the same file as --db"},
        {"pdf is the output", {"--output", out(), "--pdf", out()}, "same file as --output"},
    };
    const std::string before = read_file(big);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"--db", db()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ReportRun r = run_report(scratch, args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(std::ifstream(out()).good());
        EXPECT_FALSE(std::ifstream(pdf).good());
    }
    EXPECT_EQ(read_file(big), before);
}

}  // namespace
}  // namespace report_test
