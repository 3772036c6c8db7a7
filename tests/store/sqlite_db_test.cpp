// SPDX-License-Identifier: Apache-2.0
// The SQLite wrapper: values survive a round trip through a reused statement,
// errors carry SQLite's code and text and leave the statement usable,
// and transactions roll back unless committed.
#include "devhost/store/sqlite_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "store/scratch.h"

namespace {

using sqlite::Db;

// One prepared INSERT runs twice, with a fresh set of values each time, and a second statement
// reads both rows back. The five columns cover each SQLite storage class: integer, real, text,
// blob and null.
TEST(SqliteDb, ValuesRoundTripThroughAReusedStatement) {
    ScratchDir scratch;
    Db db = Db::open(scratch.path("t.db"), Db::Mode::Create);
    db.exec("CREATE TABLE t(i INTEGER, r REAL, s TEXT, b BLOB, n INTEGER)");
    sqlite::Statement ins = db.prepare("INSERT INTO t VALUES(?,?,?,?,?)");
    // Zero bytes at the start and in the middle make a length taken from a terminator, not from
    // the size passed, show up as a shortened blob.
    const std::vector<unsigned char> blob = {0x00, 0xff, 0x00, 0x7e};
    const std::string text("a\0b", 3);  // an embedded NUL survives
    // 1 << 40 is 1099511627776, too big for 32 bits, so a narrowed bind or read would change it.
    // 1.5 times either value is exact in a double, which lets the check below use plain equality.
    for (int64_t i : {int64_t(1), int64_t(1) << 40}) {
        // Parameters count from 1 as in SQLite's bind calls, while the columns read below count
        // from 0.
        ins.bind(1, i).bind(2, 1.5 * double(i)).bind(3, text);
        ins.bind_blob(4, blob.data(), blob.size()).bind_null(5);
        ins.run();
        EXPECT_EQ(db.last_insert_rowid(), db.query_int("SELECT max(rowid) FROM t"));
    }
    sqlite::Statement sel = db.prepare("SELECT i, r, s, b, n FROM t ORDER BY i");
    std::vector<int64_t> seen;
    while (sel.step()) {
        seen.push_back(sel.column_int(0));
        EXPECT_EQ(sel.column_double(1), 1.5 * double(sel.column_int(0)));
        EXPECT_EQ(sel.column_text(2), text);
        EXPECT_EQ(sel.column_blob(3), blob);
        EXPECT_TRUE(sel.column_is_null(4));
        EXPECT_FALSE(sel.column_is_null(0));
    }
    // Also proves that the loop ran twice; with no rows the checks inside it would pass unseen.
    EXPECT_EQ(seen, (std::vector<int64_t>{1, int64_t(1) << 40}));
}

TEST(SqliteDb, ErrorsCarryCodeAndTextAndLeaveTheStatementUsable) {
    ScratchDir scratch;
    Db db = Db::open(scratch.path("t.db"), Db::Mode::Create);
    db.exec("CREATE TABLE t(v INTEGER CHECK(v > 0))");
    sqlite::Statement ins = db.prepare("INSERT INTO t VALUES(?)");
    try {
        ins.bind(1, -1).run();
        FAIL() << "a CHECK violation was stored";
    } catch (const sqlite::Error& e) {
        // The primary code is the low byte of the extended one: SQLITE_CONSTRAINT_CHECK is 275,
        // and 275 & 0xff is 19, SQLITE_CONSTRAINT.
        EXPECT_EQ(e.primary(), SQLITE_CONSTRAINT);
        EXPECT_EQ(e.code(), SQLITE_CONSTRAINT_CHECK);
        EXPECT_NE(std::string(e.what()).find("CHECK"), std::string::npos) << e.what();
    }
    // SQLite refuses to bind to a statement that has not been reset since its last step, so this
    // works only if the failed run reset it. The count of 1 shows that -1 was not stored.
    ins.bind(1, 2).run();
    EXPECT_EQ(db.query_int("SELECT count(*) FROM t"), 1);

    EXPECT_THROW(db.prepare("SELECT nothing FROM nowhere"), sqlite::Error);

    // Opening is lazy: a file that is not a database fails at the first read.
    const std::string junk = scratch.file("junk.db", std::string(4096, 'x'));
    Db notdb = Db::open(junk, Db::Mode::ReadWrite);
    try {
        notdb.query_int("PRAGMA user_version");
        FAIL() << "junk read as a database";
    } catch (const sqlite::Error& e) {
        EXPECT_EQ(e.primary(), SQLITE_NOTADB) << e.what();
    }
    try {
        Db::open(scratch.path("missing.db"), Db::Mode::ReadWrite);
        FAIL() << "a missing file opened without Create";
    } catch (const sqlite::Error& e) {
        EXPECT_EQ(e.primary(), SQLITE_CANTOPEN) << e.what();
    }

    Db ro = Db::open(scratch.path("t.db"), Db::Mode::ReadOnly);
    EXPECT_TRUE(ro.read_only());
    EXPECT_FALSE(db.read_only());
    try {
        // 3 satisfies the CHECK, so only the read-only mode can refuse it.
        ro.exec("INSERT INTO t VALUES(3)");
        FAIL() << "a read-only connection wrote";
    } catch (const sqlite::Error& e) {
        EXPECT_EQ(e.primary(), SQLITE_READONLY) << e.what();
    }
}

TEST(SqliteDb, TransactionsRollBackUnlessCommitted) {
    ScratchDir scratch;
    Db db = Db::open(scratch.path("t.db"), Db::Mode::Create);
    db.exec("CREATE TABLE t(v INTEGER)");
    {
        sqlite::Transaction tx(db);
        EXPECT_TRUE(db.in_transaction());
        db.exec("INSERT INTO t VALUES(1)");
    }  // dropped: rolled back
    EXPECT_FALSE(db.in_transaction());
    {
        sqlite::Transaction tx(db);
        db.exec("INSERT INTO t VALUES(2)");
        tx.commit();
    }
    {
        sqlite::Transaction tx(db);
        db.exec("INSERT INTO t VALUES(3)");
        db.exec("ROLLBACK");  // ended behind the transaction's back, as SQLite may do
        // A plain ROLLBACK is an error in SQLite when no transaction is active, so rollback() has
        // to cope with one that has already ended.
        tx.rollback();
    }
    EXPECT_EQ(db.query_text("SELECT group_concat(v) FROM t"), "2");
}

}  // namespace
