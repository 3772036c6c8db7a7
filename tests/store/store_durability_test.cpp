// SPDX-License-Identifier: Apache-2.0
// A writer killed with SIGKILL at a random moment loses at most the round it
// was writing: the file passes PRAGMA integrity_check, every round the child
// reported as committed is there whole, and the next writer carries on from
// the stored cache and open alarms.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <sstream>
#include <string>

#include "devhost/store/store.h"
#include "store/scratch.h"
#include "store/store_support.h"

namespace {

using store::Source;
using store::Store;

constexpr double T0 = 1700000040;

// The child: rounds for two units until it is killed, numbered on from the
// round in unit 1's cached record. Each commit is reported ("N\n") before
// the next round starts; a failure is reported as a line of text.
[[noreturn]] void write_rounds(const std::string& path, int fd) {
    try {
        auto st = Store::open(path);
        const auto cached = st->cached_record(1);
        int64_t r = cached ? int64_t(tag_of(cached->record)) : 0;
        for (;;) {
            ++r;
            const double t = T0 + 2 * double(r);
            st->begin_round(t);
            for (uint32_t unit : {1u, 2u}) {
                const auto rec = record_of(unit, uint64_t(r));
                st->unit_seen(unit, {"mirvak_419", std::string("/dev/pts/9"), int(unit)}, t);
                st->add_history(unit, t, r, Source::Poll, rec.data(), rec.size());
                st->set_cache(unit, t, rec.data(), rec.size());
            }
            if (r % 5 == 0) st->alarm_started(1, {"A", "A", 1, "alarm", "on"}, t);
            if (r % 5 == 2) st->alarm_ended(1, "A", "off", t);
            st->add_error(2, t, "timeout");
            const store::RoundResult done = st->commit_round();
            if (!done.stored) {
                write_text(fd, "error " + done.message + "\n");
                ::_exit(1);
            }
            write_text(fd, std::to_string(r) + "\n");
        }
    } catch (const std::exception& e) {
        write_text(fd, std::string("error ") + e.what() + "\n");
        ::_exit(1);
    }
}

// What the file must hold after `reported` rounds were reported committed.
void check_after_kill(const std::string& path, int64_t reported) {
    ASSERT_NO_THROW(Store::open(path)) << "the killed writer's lock outlived it";
    Reader db(path);
    EXPECT_EQ(db.text("PRAGMA integrity_check"), "ok");
    const int64_t m = db.num("SELECT max(round) FROM history");
    EXPECT_TRUE(m == reported || m == reported + 1) << "stored " << m << ", reported " << reported;
    // Every round whole: two history rows, and the rest of it beside them.
    EXPECT_EQ(db.num("SELECT count(DISTINCT round) FROM history"), m);
    EXPECT_EQ(db.num("SELECT min(round) FROM history"), 1);
    EXPECT_EQ(db.num("SELECT count(*) FROM history"), 2 * m);
    const std::string last_t = std::to_string(int64_t(T0) + 2 * m);
    EXPECT_EQ(db.num("SELECT count(*) FROM cache WHERE t = " + last_t), 2);
    EXPECT_EQ(db.num("SELECT count(*) FROM units WHERE last_seen = " + last_t), 2);
    {
        sqlite::Statement s = db.db.prepare("SELECT record FROM cache ORDER BY data_id");
        while (s.step()) EXPECT_EQ(int64_t(tag_of(s.column_blob(0))), m);
    }
    EXPECT_EQ(db.num("SELECT sum(count) FROM errors"), m);
    // An alarm starts every fifth round and ends two rounds later.
    EXPECT_EQ(db.num("SELECT count(*) FROM alarms"), m / 5);
    EXPECT_EQ(db.num("SELECT count(*) FROM alarms WHERE ended IS NULL"),
              (m >= 5 && m % 5 <= 1) ? 1 : 0);
    EXPECT_EQ(db.num("SELECT count(*) FROM alarms WHERE ended IS NOT NULL AND "
                     "ended - started != 4"),
              0);
}

TEST(StoreDurability, SigkillLosesAtMostTheRoundInProgress) {
    ScratchDir scratch;
    const std::string path = scratch.path("site.db");
    const unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    int64_t reported = 0;
    for (int kill = 0; kill < 6; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            write_rounds(path, fds[1]);
        }
        ::close(fds[1]);
        const int64_t wait_for = reported + std::uniform_int_distribution<int64_t>(1, 300)(rng);
        std::string pending;
        std::string failure;
        bool killed = false;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            pending.append(buf, std::size_t(n));
            std::size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                const std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                if (line.rfind("error ", 0) == 0)
                    failure = line;
                else
                    reported = std::stoll(line);
            }
            if (!killed && reported >= wait_for) {
                // Somewhere inside one of the next rounds.
                const long ns = std::uniform_int_distribution<long>(0, 500000)(rng);
                const timespec pause{0, ns};
                ::nanosleep(&pause, nullptr);
                ::kill(pid, SIGKILL);
                killed = true;
            }
        }
        ::close(fds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_EQ(failure, "");
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
        check_after_kill(path, reported);
        if (HasFailure()) return;
    }
}

}  // namespace
