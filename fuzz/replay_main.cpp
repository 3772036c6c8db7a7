// SPDX-License-Identifier: Apache-2.0
// Replays a saved fuzz corpus through a harness as an ordinary test: every
// file below each argument (file or folder) is one input.
// 64-bit directory offsets: a 32-bit target under an emulator on a 64-bit
// file system otherwise fails to list a folder (EOVERFLOW).
#define _FILE_OFFSET_BITS 64
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {
int replay(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
        return -1;
    }
    if (S_ISDIR(st.st_mode)) {
        DIR* dir = opendir(path.c_str());
        if (dir == nullptr) return -1;
        int count = 0;
        errno = 0;
        while (dirent* e = readdir(dir)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            int n = replay(path + "/" + name);
            if (n < 0) {
                closedir(dir);
                return -1;
            }
            count += n;
            errno = 0;
        }
        const int err = errno;
        closedir(dir);
        if (err != 0) {
            std::fprintf(stderr, "replay: cannot list %s: %s\n", path.c_str(), std::strerror(err));
            return -1;
        }
        return count;
    }
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    return 1;
}
}  // namespace

int main(int argc, char** argv) {
    int total = 0;
    for (int i = 1; i < argc; ++i) {
        int n = replay(argv[i]);
        if (n < 0) return 1;
        total += n;
    }
    if (argc > 1 && total == 0) {
        std::fprintf(stderr, "replay: no inputs found\n");
        return 1;
    }
    // The empty input always runs too.
    LLVMFuzzerTestOneInput(nullptr, 0);
    std::fprintf(stderr, "replayed %d inputs\n", total);
    return 0;
}
