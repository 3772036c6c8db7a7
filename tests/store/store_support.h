// SPDX-License-Identifier: Apache-2.0
// Helpers of the store tests: record images, a reader on the database file,
// and a forked child that reports through a pipe.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "devhost/store/sqlite_db.h"
#include "devhost/store/store.h"

// A record image that says which unit and which round wrote it: the data id
// in its first four bytes (as the device writes it) and `tag` in the next eight.
inline std::vector<unsigned char> record_of(uint32_t data_id, uint64_t tag) {
    std::vector<unsigned char> r(store::kRecordBytes, 0);
    for (int i = 0; i < 4; ++i) r[std::size_t(i)] = uint8_t(data_id >> (8 * i));
    for (int i = 0; i < 8; ++i) r[std::size_t(4 + i)] = uint8_t(tag >> (8 * i));
    r.back() = 0x5a;
    return r;
}

inline uint64_t tag_of(const std::vector<unsigned char>& r) {
    uint64_t tag = 0;
    for (int i = 0; i < 8; ++i) tag |= uint64_t(r[std::size_t(4 + i)]) << (8 * i);
    return tag;
}

// A connection of the test's own on the database, as export reads it.
struct Reader {
    sqlite::Db db;
    explicit Reader(const std::string& path, sqlite::Db::Mode mode = sqlite::Db::Mode::ReadOnly)
        : db(sqlite::Db::open(path, mode)) {}
    int64_t num(const std::string& sql) { return db.query_int(sql); }
    std::string text(const std::string& sql) { return db.query_text(sql); }
    // The first column of every row, as text (a query joins its columns).
    std::vector<std::string> rows(const std::string& sql) {
        std::vector<std::string> out;
        sqlite::Statement s = db.prepare(sql);
        while (s.step()) out.push_back(s.column_text(0));
        return out;
    }
};

// Runs `body` in a forked child; `body` writes what it has to say to the
// file descriptor it is given. The parent gets everything written, up to
// the child's end, and its wait status.
struct ChildResult {
    std::string output;
    int status = 0;
    bool exited_ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

inline ChildResult run_child(const std::function<void(int fd)>& body) {
    ChildResult r;
    int fds[2];
    if (::pipe(fds) != 0) {
        r.output = std::string("pipe: ") + std::strerror(errno);
        r.status = -1;
        return r;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        body(fds[1]);
        ::_exit(0);
    }
    ::close(fds[1]);
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n > 0) {
            r.output.append(buf, std::size_t(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(fds[0]);
    if (pid > 0) ::waitpid(pid, &r.status, 0);
    return r;
}

inline void write_text(int fd, const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
        const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += std::size_t(n);
    }
}
