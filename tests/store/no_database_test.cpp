// SPDX-License-Identifier: Apache-2.0
// A build without SQLite: the store refuses every path, saying why, and
// creates nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "devhost/store/store.h"
#include "store/scratch.h"

TEST(NoDatabase, OpenRefusesSayingSo) {
    ScratchDir scratch;
    const std::string path = scratch.path("site.db");
    try {
        store::Store::open(path);
        FAIL() << "a store opened without database support";
    } catch (const store::StoreError& e) {
        EXPECT_STREQ(e.what(), "this devhost was built without database support (no SQLite)");
    }
    struct stat st {};
    EXPECT_NE(::stat(path.c_str(), &st), 0);
    EXPECT_NE(::stat((path + ".lock").c_str(), &st), 0);
}
