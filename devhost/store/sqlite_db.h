// SPDX-License-Identifier: Apache-2.0
// A thin RAII wrapper over the SQLite C API: a connection, prepared
// statements with bind/step/column, transactions and error text. No mapping
// layer: callers write their SQL and read columns by index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace sqlite {

// A failed SQLite call: the extended result code and SQLite's own text.
class Error : public std::runtime_error {
public:
    Error(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    // Extended result code (SQLITE_FULL, SQLITE_IOERR_WRITE, ...).
    int code() const { return code_; }
    // Primary result code (the low byte of the extended one).
    int primary() const { return code_ & 0xff; }
    // The file is no SQLite database (SQLITE_NOTADB), or cannot be opened
    // (SQLITE_CANTOPEN): for the callers that do not see sqlite3.h.
    bool not_a_database() const;
    bool cannot_open() const;

private:
    int code_;
};

class Statement;

// One connection. Move-only; closes on destruction.
class Db {
public:
    enum class Mode {
        ReadOnly,   // never writes; fails when the file is missing
        ReadWrite,  // fails when the file is missing
        Create,     // read-write, creating the file when missing
        // Read-only, the file taken as one that nothing changes: SQLite
        // then takes no locks and opens no log or shared memory beside it
        // (a write-ahead log there is not read).
        Immutable,
    };

    Db() = default;
    Db(Db&& other) noexcept;
    Db& operator=(Db&& other) noexcept;
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    ~Db();

    // Opens `path`; throws Error with SQLite's text on failure. SQLite opens
    // lazily: a file that is not a database is found by the first statement.
    static Db open(const std::string& path, Mode mode);

    bool is_open() const { return db_ != nullptr; }
    void close();

    // Runs one or more statements that return no rows.
    void exec(const std::string& sql);
    // Runs a statement and returns the first column of its first row as an
    // integer (0 without a row): for PRAGMAs and counts.
    int64_t query_int(const std::string& sql);
    // The same, as text (empty without a row).
    std::string query_text(const std::string& sql);
    Statement prepare(const std::string& sql);

    void busy_timeout(int ms);
    // True when SQLite opened the main database read-only (for instance a
    // write-protected file opened in ReadWrite mode).
    bool read_only() const;
    // True inside BEGIN ... COMMIT (SQLite may end a transaction by itself
    // after some errors, such as a full disk).
    bool in_transaction() const;
    int64_t last_insert_rowid() const;
    // Rows changed by the last INSERT, UPDATE or DELETE.
    int changes() const;
    // SQLite's text for the last error on this connection.
    std::string error_text() const;

    sqlite3* handle() const { return db_; }

    // Throws Error for a result code other than OK, ROW and DONE.
    void check(int rc) const;

private:
    explicit Db(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

// A prepared statement, kept and reused: bind, step, read columns, reset.
// Parameters and columns count from 1 and 0 respectively, as in SQLite.
class Statement {
public:
    Statement() = default;
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    Statement& bind(int index, int64_t value);
    Statement& bind(int index, int value) { return bind(index, int64_t(value)); }
    Statement& bind(int index, double value);
    Statement& bind(int index, const std::string& text);
    Statement& bind_blob(int index, const void* data, std::size_t length);
    Statement& bind_null(int index);

    // Steps once: true with a row to read, false when done. On done and on
    // error the statement is reset, so it holds no read snapshot afterwards;
    // an error throws Error.
    bool step();
    // Steps until done (a write), then resets. Throws Error.
    void run();
    // Resets for the next use (bindings stay until rebound).
    void reset();

    bool column_is_null(int index) const;
    int64_t column_int(int index) const;
    double column_double(int index) const;
    std::string column_text(int index) const;
    std::vector<unsigned char> column_blob(int index) const;

private:
    friend class Db;
    explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
    void check(int rc) const;
    sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN on construction (IMMEDIATE takes the write lock at once), ROLLBACK
// on destruction unless commit() succeeded.
class Transaction {
public:
    enum class Kind { Deferred, Immediate };
    explicit Transaction(Db& db, Kind kind = Kind::Immediate);
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    void commit();
    // Rolls back now; safe when SQLite already ended the transaction itself.
    void rollback() noexcept;

private:
    Db& db_;
    bool open_ = true;
};

// Rolls back the connection's open transaction, if any, ignoring errors.
void rollback_quietly(Db& db) noexcept;

}  // namespace sqlite
