// SPDX-License-Identifier: Apache-2.0
// Temporary files and folders in $TMPDIR (else /tmp), removed when the
// object goes: on every way out of a scope, and early with remove().
#pragma once

#include <string>

namespace sys {

// $TMPDIR, or /tmp when it is not set.
std::string temp_root();

class TempFile {
public:
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() { remove(); }

    // A new file STEM-XXXXXX SUFFIX holding `content`.
    bool create(const std::string& stem, const std::string& suffix, const std::string& content,
                std::string& error);
    const std::string& path() const { return path_; }
    void remove();

private:
    std::string path_;
};

// A folder whose files (one level) go with it.
class TempDir {
public:
    TempDir() = default;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() { remove(); }

    bool create(const std::string& stem, std::string& error);
    const std::string& path() const { return path_; }
    std::string path(const std::string& name) const { return path_ + "/" + name; }
    // Writes NAME in the folder; its path.
    std::string file(const std::string& name, const std::string& content) const;
    void remove();

private:
    std::string path_;
};

}  // namespace sys
