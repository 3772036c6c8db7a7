// SPDX-License-Identifier: Apache-2.0
// Only in a build with SQLite (see CMakeLists.txt).
#include "devhost/store/reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include "devhost/store/store.h"
#include "sys/out_path.h"

namespace store {

namespace {

// Whether a file made beside `path` now would be one a writer can use: the
// file carries write permission and both it and its folder can be written.
// Root passes access() whatever the mode, so the mode is asked too.
bool beside_usable(const std::string& path, const struct stat& st) {
    const std::string target = sys::judge_path(path).target;
    const std::size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    return (st.st_mode & 0222) != 0 && ::access(target.c_str(), W_OK) == 0 &&
           ::access(folder.c_str(), W_OK) == 0;
}

// The size of a file beside the database, -1 when there is none.
long long size_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (long long)(st.st_size) : -1;
}

sqlite::Db open_as_found(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || beside_usable(path, st))
        return sqlite::Db::open(path, sqlite::Db::Mode::ReadOnly);
    const std::string target = sys::judge_path(path).target;
    const long long log = size_of(target + "-wal");
    // Log and shared memory there already: SQLite makes nothing new.
    if (log >= 0 && size_of(target + "-shm") >= 0)
        return sqlite::Db::open(path, sqlite::Db::Mode::ReadOnly);
    if (log <= 0) return sqlite::Db::open(path, sqlite::Db::Mode::Immutable);
    throw StoreError(
        "it is write-protected and its log '" + target +
        "-wal' holds writes not yet in it, which cannot be read without making files beside "
        "it; make it writable (chmod u+w '" +
        target + "') and read it again");
}

}  // namespace

sqlite::Db open_for_reading(const std::string& path, int busy_ms) {
    const std::string links = links_problem(path);
    if (!links.empty()) throw StoreError(links);
    sqlite::Db db = open_as_found(path);
    db.busy_timeout(busy_ms);
    const std::string unreadable = version_problem(db.query_int("PRAGMA user_version"), true);
    if (!unreadable.empty()) throw StoreError(unreadable);
    return db;
}

}  // namespace store
