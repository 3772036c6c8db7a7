// SPDX-License-Identifier: Apache-2.0
#include "sys/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sys {

namespace {

// Why a file of this type is not read; nullptr for the types that are.
const char* unreadable_kind(mode_t mode) {
    if (S_ISREG(mode) || S_ISFIFO(mode)) return nullptr;
    if (S_ISDIR(mode)) return "it is a directory";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "it is a device, not a file";
    if (S_ISSOCK(mode)) return "it is a socket, not a file";
    return "it is not a regular file";
}

}  // namespace

bool read_file(const std::string& path, const std::string& what, std::size_t limit,
               std::string& content, std::string& error) {
    content.clear();
    const std::string name = what + path;
    auto cannot = [&](const std::string& why) {
        error = "cannot read " + name + ": " + why;
        return false;
    };
    auto too_large = [&]() {
        content.clear();
        error = name + " is larger than " + std::to_string(limit) + " bytes";
        return false;
    };
    // Judged before opening: opening a tty would already act on the line.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return cannot(std::strerror(errno));
    if (const char* kind = unreadable_kind(st.st_mode)) return cannot(kind);
    if (S_ISREG(st.st_mode) && std::size_t(st.st_size) > limit) return too_large();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return cannot(std::strerror(errno));
    // The name may have been pointed elsewhere in between.
    if (::fstat(fd, &st) == 0)
        if (const char* kind = unreadable_kind(st.st_mode)) {
            ::close(fd);
            return cannot(kind);
        }
    char buf[64 * 1024];
    for (;;) {
        // One byte past the bound tells a file of exactly `limit` bytes from
        // a longer one.
        const std::size_t want = std::min(sizeof buf, limit + 1 - content.size());
        const ssize_t n = ::read(fd, buf, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            content.clear();
            return cannot(std::strerror(err));
        }
        if (n == 0) break;
        content.append(buf, std::size_t(n));
        if (content.size() > limit) {
            ::close(fd);
            return too_large();
        }
    }
    ::close(fd);
    return true;
}

}  // namespace sys
