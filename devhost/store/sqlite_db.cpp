// SPDX-License-Identifier: Apache-2.0
// Compiled only where SQLite is found; the guard keeps a preprocessor pass
// over every devhost source (the target build's check for host headers) off
// the build machine's <sqlite3.h>.
#if MIRVAK_HAVE_DATABASE

#include "devhost/store/sqlite_db.h"

#include <sqlite3.h>

#include <cstring>
#include <utility>

namespace sqlite {

bool Error::not_a_database() const { return primary() == SQLITE_NOTADB; }
bool Error::cannot_open() const { return primary() == SQLITE_CANTOPEN; }

namespace {

// SQLite's message for the connection's last error; for I/O errors with the
// system's reason ("disk I/O error" alone does not say what went wrong).
std::string message_of(sqlite3* db, int rc) {
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (text.empty()) text = sqlite3_errstr(rc);
    if (db) {
        const int err = sqlite3_system_errno(db);
        const int primary = rc & 0xff;
        if (err != 0 && (primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN))
            text += std::string(" (") + std::strerror(err) + ")";
    }
    return text;
}

// A path as a URI's path: unreserved characters and '/' as they are, every
// other byte as %XX.
std::string uri_path(const std::string& path) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace

Db::Db(Db&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Db& Db::operator=(Db&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

Db::~Db() { close(); }

Db Db::open(const std::string& path, Mode mode) {
    int flags = SQLITE_OPEN_NOMUTEX;
    switch (mode) {
        case Mode::ReadOnly:
            flags |= SQLITE_OPEN_READONLY;
            break;
        case Mode::ReadWrite:
            flags |= SQLITE_OPEN_READWRITE;
            break;
        case Mode::Create:
            flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
            break;
        case Mode::Immutable:
            flags |= SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;
            break;
    }
    // Always a path, never a URI or a special name: SQLite (as Debian builds
    // it) takes "file:..." as a URI and ":memory:" as no file at all, so a
    // relative path goes with "./" in front. An immutable file is named by a
    // URI of our own making, every byte of the path escaped but the safe ones.
    std::string name = !path.empty() && path[0] == '/' ? path : "./" + path;
    if (mode == Mode::Immutable) name = "file:" + uri_path(name) + "?immutable=1";
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        const int code = db ? sqlite3_extended_errcode(db) : rc;
        const std::string text = message_of(db, code);
        sqlite3_close_v2(db);
        throw Error(code, text);
    }
    sqlite3_extended_result_codes(db, 1);
    return Db(db);
}

void Db::close() {
    // close_v2 defers the close until the last statement is finalized, so the
    // order in which owners are destroyed does not matter.
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

void Db::check(int rc) const {
    if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) return;
    throw Error(db_ ? sqlite3_extended_errcode(db_) : rc, message_of(db_, rc));
}

void Db::exec(const std::string& sql) {
    check(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr));
}

int64_t Db::query_int(const std::string& sql) {
    Statement s = prepare(sql);
    if (!s.step()) return 0;
    const int64_t v = s.column_int(0);
    s.reset();
    return v;
}

std::string Db::query_text(const std::string& sql) {
    Statement s = prepare(sql);
    if (!s.step()) return std::string();
    std::string v = s.column_text(0);
    s.reset();
    return v;
}

Statement Db::prepare(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    check(sqlite3_prepare_v3(db_, sql.c_str(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                             nullptr));
    return Statement(stmt);
}

void Db::busy_timeout(int ms) { check(sqlite3_busy_timeout(db_, ms)); }

bool Db::read_only() const { return sqlite3_db_readonly(db_, "main") == 1; }

bool Db::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

int64_t Db::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

int Db::changes() const { return sqlite3_changes(db_); }

std::string Db::error_text() const { return db_ ? sqlite3_errmsg(db_) : "no database"; }

Statement::Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(stmt_);
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::check(int rc) const {
    if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) return;
    sqlite3* db = sqlite3_db_handle(stmt_);
    throw Error(db ? sqlite3_extended_errcode(db) : rc, message_of(db, rc));
}

Statement& Statement::bind(int index, int64_t value) {
    check(sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, double value) {
    check(sqlite3_bind_double(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, const std::string& text) {
    check(sqlite3_bind_text(stmt_, index, text.data(), int(text.size()), SQLITE_TRANSIENT));
    return *this;
}

Statement& Statement::bind_blob(int index, const void* data, std::size_t length) {
    // SQLITE_STATIC: the caller's bytes outlive the step that reads them
    // (every use binds, steps and resets in one go).
    check(sqlite3_bind_blob(stmt_, index, data, int(length), SQLITE_STATIC));
    return *this;
}

Statement& Statement::bind_null(int index) {
    check(sqlite3_bind_null(stmt_, index));
    return *this;
}

bool Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) {
        sqlite3_reset(stmt_);
        return false;
    }
    sqlite3* db = sqlite3_db_handle(stmt_);
    const int code = sqlite3_extended_errcode(db);
    const std::string text = message_of(db, rc);
    sqlite3_reset(stmt_);
    throw Error(code, text);
}

void Statement::run() {
    while (step()) {
    }
}

void Statement::reset() { sqlite3_reset(stmt_); }

bool Statement::column_is_null(int index) const {
    return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

int64_t Statement::column_int(int index) const { return sqlite3_column_int64(stmt_, index); }

double Statement::column_double(int index) const { return sqlite3_column_double(stmt_, index); }

std::string Statement::column_text(int index) const {
    const unsigned char* p = sqlite3_column_text(stmt_, index);
    const int n = sqlite3_column_bytes(stmt_, index);
    return p ? std::string(reinterpret_cast<const char*>(p), std::size_t(n)) : std::string();
}

std::vector<unsigned char> Statement::column_blob(int index) const {
    const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, index));
    const int n = sqlite3_column_bytes(stmt_, index);
    return p ? std::vector<unsigned char>(p, p + n) : std::vector<unsigned char>();
}

Transaction::Transaction(Db& db, Kind kind) : db_(db) {
    db_.exec(kind == Kind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN");
}

Transaction::~Transaction() {
    if (open_) rollback();
}

void Transaction::commit() {
    db_.exec("COMMIT");
    open_ = false;
}

void Transaction::rollback() noexcept {
    open_ = false;
    rollback_quietly(db_);
}

void rollback_quietly(Db& db) noexcept {
    if (db.in_transaction()) sqlite3_exec(db.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace sqlite

#endif
