// SPDX-License-Identifier: Apache-2.0
// devhost's lines on standard error: a line repeated within a minute is
// counted, not shown; notes are left out with --quiet; the journal is told
// by the stream JOURNAL_STREAM names, and there each line carries its
// priority.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "devhost/say.h"
#include "sys/temp.h"

namespace {

// Standard error into a file of the test's own while it lives.
class StderrToFile {
public:
    StderrToFile() {
        std::string error;
        EXPECT_TRUE(dir_.create("say", error)) << error;
        path_ = dir_.path("stderr.txt");
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        std::FILE* f = std::fopen(path_.c_str(), "wx");  // made anew, never over a file
        if (f == nullptr) {
            ADD_FAILURE() << "cannot make " << path_;
            return;
        }
        ::dup2(::fileno(f), STDERR_FILENO);
        std::fclose(f);
    }
    ~StderrToFile() { restore(); }
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    // The lines written, each without the time it may start with.
    std::string lines() {
        restore();
        std::ifstream in(path_);
        std::string all, l;
        while (std::getline(in, l)) {
            const auto at = l.find("devhost: ");
            all += (at == std::string::npos ? l : l.substr(at)) + "\n";
        }
        return all;
    }
    // The bytes written, as they are.
    std::string raw() {
        restore();
        std::ifstream in(path_);
        std::ostringstream all;
        all << in.rdbuf();
        return all.str();
    }

private:
    sys::TempDir dir_;
    std::string path_;
    int saved_ = -1;
};

TEST(Say, RepeatsAreCountedAndNotesLeftOutWhenQuiet) {
    StderrToFile err;
    devhost::say("port lost");
    devhost::say("port lost");
    devhost::say("port lost");
    devhost::note("unit 1 on /dev/ttyUSB0");
    devhost::say_quietly(true);
    devhost::note("plug-in version 1.0.0");
    devhost::say("stopped");
    devhost::say_quietly(false);
    EXPECT_EQ(err.lines(),
              "devhost: port lost\n"
              "devhost: port lost (repeated 2 times in the last minute)\n"
              "devhost: unit 1 on /dev/ttyUSB0\n"
              "devhost: stopped\n");
}

TEST(Say, TheJournalIsTheStreamJournalStreamNames) {
    StderrToFile err;
    struct stat st {};
    ASSERT_EQ(::fstat(STDERR_FILENO, &st), 0);
    const std::string dev = std::to_string((unsigned long long)st.st_dev);
    const std::string mine = dev + ":" + std::to_string((unsigned long long)st.st_ino);
    const std::string other = dev + ":" + std::to_string((unsigned long long)st.st_ino + 1);
    const std::string trailing = mine + "x";
    const struct {
        const char* value;
        bool journal;
    } cases[] = {{mine.c_str(), true}, {other.c_str(), false}, {"", false}, {"12", false},
                 {trailing.c_str(), false}};
    for (const auto& c : cases) {
        ::setenv("JOURNAL_STREAM", c.value, 1);
        EXPECT_EQ(devhost::said::to_journal(), c.journal) << c.value;
    }
    ::unsetenv("JOURNAL_STREAM");
    EXPECT_FALSE(devhost::said::to_journal());
}

// In the journal: sd-daemon's "<N>" before each line, no time; a warning
// is one by its words whoever says it; a repeat count keeps the line's
// priority.
TEST(Say, InTheJournalEachLineCarriesItsPriority) {
    StderrToFile err;
    devhost::said::State& s = devhost::said::state();
    const devhost::said::State saved = s;
    s.journal = true;
    s.stamp = false;
    devhost::say("--port: cannot open /dev/ttyUSB0");
    devhost::say("warning: unit 2: no part in the capture");
    devhost::say_as("scan", "warning: traffic heard");
    devhost::note("unit 1 on /dev/ttyUSB0");
    devhost::note("unit 1 on /dev/ttyUSB0");
    devhost::say_summary("stopped after 3.0 s: 1 round");
    devhost::say_written("devhost: the database is busy\n", false);
    devhost::say_written("devhost: round 4\n", true);
    devhost::said::flush_repeats();
    const std::string out = err.raw();
    s = saved;
    EXPECT_EQ(out,
              "<3>devhost: --port: cannot open /dev/ttyUSB0\n"
              "<4>devhost: warning: unit 2: no part in the capture\n"
              "<4>devhost scan: warning: traffic heard\n"
              "<6>devhost: unit 1 on /dev/ttyUSB0\n"
              "<6>devhost: unit 1 on /dev/ttyUSB0 (repeated 1 time in the last minute)\n"
              "<6>devhost: stopped after 3.0 s: 1 round\n"
              "<3>devhost: the database is busy\n"
              "<6>devhost: round 4\n");
}

}  // namespace
