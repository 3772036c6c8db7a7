// SPDX-License-Identifier: Apache-2.0
// A devhost built without SQLite: `devhost report` refuses with status 2
// and says why, writing nothing.
#include <gtest/gtest.h>

#include "report/report_support.h"

namespace report_test {
namespace {

TEST(ReportWithoutDatabase, RefusesSayingWhy) {
    Scratch s;
    const ReportRun r = run_report(s, {"--db", s.path("site.db"), "--output", s.path("r.html")});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("built without database support"), std::string::npos) << r.err;
    EXPECT_FALSE(std::ifstream(s.path("r.html")).good());
}

}  // namespace
}  // namespace report_test
