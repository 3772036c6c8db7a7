// SPDX-License-Identifier: Apache-2.0
#include "sys/temp.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "sys/io.h"

namespace sys {

// Creates uniquely named files and folders under one root and deletes them again. TempFile and
// TempDir each own at most one path, an empty one meaning nothing to delete. Their create calls
// remove first, so reusing an object drops what it held before.
std::string temp_root() {
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

bool TempFile::create(const std::string& stem, const std::string& suffix,
                      const std::string& content, std::string& error) {
    remove();
    const std::string pattern = temp_root() + "/" + stem + "-XXXXXX" + suffix;
    // The X's are overwritten in place, so the call needs a writable, null-terminated copy of the
    // pattern.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    // The suffix length tells where the X's end: ".conf" passes 5.
    const int fd = ::mkostemps(buf.data(), int(suffix.size()), O_CLOEXEC);
    if (fd < 0) {
        error = "cannot create a temporary file " + pattern + ": " + std::strerror(errno);
        return false;
    }
    // Stored before the write, so that remove can delete a partly written file on failure.
    path_ = buf.data();
    std::size_t written = 0;
    const WriteStatus s = write_all(fd, content.data(), content.size(), 10000, written, error);
    ::close(fd);
    if (s != WriteStatus::Done) {
        // The right side is built before the assignment, so the old `error` text can be part of
        // the new one.
        error = "cannot write " + path_ + (s == WriteStatus::Lost ? ": " + error : "");
        remove();
        return false;
    }
    return true;
}

void TempFile::remove() {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
}

bool TempDir::create(const std::string& stem, std::string& error) {
    remove();
    const std::string pattern = temp_root() + "/" + stem + "-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) {
        error = "cannot create a temporary folder " + pattern + ": " + std::strerror(errno);
        return false;
    }
    path_ = buf.data();
    return true;
}

std::string TempDir::file(const std::string& name, const std::string& content) const {
    const std::string p = path(name);
    std::ofstream(p, std::ios::binary) << content;
    return p;
}

void TempDir::remove() {
    if (path_.empty()) return;
    // Files go first because rmdir takes only an empty folder.
    if (DIR* d = ::opendir(path_.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") ::unlink(path(name).c_str());
        }
        ::closedir(d);
    }
    ::rmdir(path_.c_str());
    // Clearing the path makes a second remove, such as the destructor's, do nothing.
    path_.clear();
}

}  // namespace sys
