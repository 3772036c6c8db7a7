// SPDX-License-Identifier: Apache-2.0
#include "sys/out_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "sys/io.h"
#include "sys/signals.h"

namespace sys {

namespace {

// Judges where an output would go before anything is changed, then writes it while checking that
// the file is still the one judged. judge_path() records kind, device and inode in a PathInfo;
// same_file(), distinct_outputs() and writable() decide from it, and OutFile::open() takes it.
// Standard output, FIFOs and character devices get a descriptor at once. A file with Use::Whole
// stays untouched until write_whole() renames a finished copy into place; with another use it is
// emptied or created in open(). take_fd() and take_stream() hand the descriptor on.
PathKind kind_of(mode_t m) {
    if (S_ISREG(m)) return PathKind::Regular;
    if (S_ISDIR(m)) return PathKind::Directory;
    if (S_ISCHR(m)) return PathKind::CharDevice;
    if (S_ISBLK(m)) return PathKind::BlockDevice;
    if (S_ISFIFO(m)) return PathKind::Fifo;
    if (S_ISSOCK(m)) return PathKind::Socket;
    return PathKind::Other;
}

// `fd` is the process's controlling terminal: the foreground process group
// is told only of that one (a pty's master end, which tells its slave's, is
// another terminal).
bool ours_by_descriptor(int fd, std::uint64_t& rdev) {
    struct stat st {};
    if (!::isatty(fd) || ::tcgetpgrp(fd) < 0 || ::fstat(fd, &st) != 0 ||
        st.st_rdev == makedev(5, 2) || major(st.st_rdev) == 2 ||
        (major(st.st_rdev) >= 128 && major(st.st_rdev) <= 135))
        return false;
    rdev = st.st_rdev;
    return true;
}

// The device of the process's controlling terminal (0: none, or it cannot
// be told), from the kernel's own account: nothing is opened to find it.
std::uint64_t controlling_terminal() {
    char buf[1024] = {};
    const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    const ssize_t n = fd >= 0 ? ::read(fd, buf, sizeof buf - 1) : -1;
    if (fd >= 0) ::close(fd);
    const char* end_of_name = n > 0 ? std::strrchr(buf, ')') : nullptr;
    unsigned tty_nr = 0;
    // 0 says none, or comes from an emulator's account (qemu-user writes
    // only a few fields): then the standard descriptors tell.
    if (end_of_name != nullptr &&
        std::sscanf(end_of_name + 1, " %*c %*d %*d %*d %u", &tty_nr) == 1 && tty_nr != 0)
        return makedev((tty_nr >> 8) & 0xfff, (tty_nr & 0xff) | ((tty_nr >> 12) & 0xfff00));
    // A terminal of ours among the standard descriptors.
    for (int std_fd = 0; std_fd <= 2; ++std_fd)
        if (std::uint64_t rdev = 0; ours_by_descriptor(std_fd, rdev)) return rdev;
    return 0;
}

// A character device that is a terminal, by the kernel's table of terminal
// drivers (or, without /proc, their usual major numbers): told without
// opening it, since opening a serial port raises its modem lines.
bool terminal_device(std::uint64_t rdev) {
    const unsigned maj = major(rdev), min = minor(rdev);
    if (std::FILE* drivers = std::fopen("/proc/tty/drivers", "re")) {
        char line[256];
        bool found = false;
        while (!found && std::fgets(line, sizeof line, drivers) != nullptr) {
            unsigned m = 0, lo = 0, hi = 0;
            const int got = std::sscanf(line, "%*s %*s %u %u-%u", &m, &lo, &hi);
            if (got == 2) hi = lo;
            found = got >= 2 && m == maj && lo <= min && min <= hi;
        }
        std::fclose(drivers);
        return found;
    }
    for (unsigned m : {3u, 4u, 5u, 166u, 188u, 204u})
        if (maj == m) return true;
    return maj >= 136 && maj <= 143;  // pseudo-terminals' slaves
}

bool own_terminal(std::uint64_t rdev) {
    const std::uint64_t ours = controlling_terminal();
    return rdev == makedev(5, 0) || (ours != 0 && rdev == ours);  // /dev/tty is always ours
}

void fill(PathInfo& p, const struct stat& st) {
    p.kind = kind_of(st.st_mode);
    p.dev = st.st_dev;
    p.ino = st.st_ino;
    p.mode = st.st_mode;
    p.uid = st.st_uid;
    p.gid = st.st_gid;
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) p.rdev = st.st_rdev;
    p.terminal = S_ISCHR(st.st_mode) && terminal_device(st.st_rdev);
    p.own_terminal = p.terminal && own_terminal(st.st_rdev);
}

// "a" gives ".", "/a" gives "/", "/b/a" gives "/b".
std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Only puts the working directory in front: links and ".." stay, and so does the whole path when
// getcwd fails.
std::string absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char cwd[PATH_MAX];
    return ::getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) + "/" + path : path;
}

// Where a path that does not exist would be made: its folder with the links
// followed, and its name. A folder that is missing too stays as written.
std::string place_of(const std::string& path) {
    char buf[PATH_MAX];
    // same_file() compares this result as text, so two spellings of one place must come out alike:
    // with l a link to /d, both l/x and /d/x give /d/x. "." and ".." are no names to append, and
    // for the root (buf[1] is the end) no second slash is added.
    const std::string name = name_of(path);
    if (name != "." && name != ".." && ::realpath(folder_of(path).c_str(), buf) != nullptr)
        return std::string(buf) + (buf[1] == '\0' ? "" : "/") + name;
    return absolute(path);
}

// These are written through a descriptor and never replaced by a rename, even when standard output
// is a regular file.
bool is_direct(const PathInfo& p) {
    return p.standard_output || p.kind == PathKind::Fifo || p.kind == PathKind::CharDevice;
}

// The descriptor is the file judged: nothing was swapped in meanwhile.
bool still_judged(int fd, const PathInfo& p, std::string& error) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || std::uint64_t(st.st_dev) != p.dev ||
        std::uint64_t(st.st_ino) != p.ino || kind_of(st.st_mode) != p.kind ||
        (S_ISCHR(st.st_mode) && std::uint64_t(st.st_rdev) != p.rdev)) {
        error = "it changed since it was judged";
        return false;
    }
    return true;
}

// Writes of a stream on a FIFO or a device: bounded waits for room; after
// one has failed every later one fails at once.
struct Bounded {
    // The stream closes this in bounded_close(), which also frees the struct.
    int fd;
    int wait_ms;
    // Without it the flush in fclose would wait the full time again on a reader that already took
    // nothing.
    bool failed;
};

ssize_t bounded_write(void* cookie, const char* buf, size_t size) {
    auto* b = static_cast<Bounded*>(cookie);
    if (b->failed) {
        errno = EIO;
        // A cookie's write function reports an error as 0 or a short count, never as a negative
        // number.
        return 0;
    }
    std::size_t written = 0;
    std::string error;
    const WriteStatus s = write_all(b->fd, buf, size, b->wait_ms, written, error);
    // Kept before anything else can change errno.
    const int err = errno;
    if (s == WriteStatus::Done) return ssize_t(size);
    b->failed = true;
    // A timeout has no errno of its own, so it gets EAGAIN; otherwise it is what the failed call
    // left.
    errno = s == WriteStatus::TimedOut ? EAGAIN : err;
    return ssize_t(written);
}

int bounded_close(void* cookie) {
    auto* b = static_cast<Bounded*>(cookie);
    const int r = ::close(b->fd);
    delete b;
    return r;
}

// `name` is (not through a link) the file of that identity.
bool is_at(const std::string& name, std::uint64_t dev, std::uint64_t ino) {
    struct stat st {};
    return ::lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           std::uint64_t(st.st_dev) == dev && std::uint64_t(st.st_ino) == ino;
}

// Where the file system can neither exchange nor refuse to replace: the
// target checked, then renamed over (a short window remains).
bool plain_rename(const char* tmp, const char* target, std::string& error) {
    if (::rename(tmp, target) == 0) return true;
    error = std::strerror(errno);
    return false;
}

// A staged file of `p` that a process left when it was killed: NAME.PID.HEX~
// beside it, PID no longer alive, a regular file with one link, owned by us
// or by the target's owner (whom a staged file is given).
bool left_behind(const std::string& name, const std::string& entry, int dir, uid_t owner) {
    if (entry.size() <= name.size() + 1 || entry.compare(0, name.size() + 1, name + ".") != 0 ||
        entry.back() != '~')
        return false;
    const char* rest = entry.c_str() + name.size() + 1;
    char* end = nullptr;
    errno = 0;
    const long pid = std::strtol(rest, &end, 10);
    if (errno != 0 || end == rest || *end != '.' || pid <= 0 || pid == long(::getpid()))
        return false;
    const char* hex = end + 1;
    const std::size_t hex_length = entry.size() - std::size_t(hex - entry.c_str()) - 1;
    if (hex_length == 0 || std::strspn(hex, "0123456789abcdef") != hex_length) return false;
    if (::kill(pid_t(pid), 0) == 0 || errno != ESRCH) return false;
    struct stat st {};
    return ::fstatat(dir, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
           st.st_nlink == 1 && (st.st_uid == ::geteuid() || st.st_uid == owner);
}

void clear_left_behind(const PathInfo& p) {
    const std::string folder = folder_of(p.target), name = name_of(p.target);
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr) return;
    const uid_t owner = p.kind == PathKind::Regular ? p.uid : ::geteuid();
    while (const dirent* e = ::readdir(d))
        if (left_behind(name, e->d_name, ::dirfd(d), owner)) ::unlinkat(::dirfd(d), e->d_name, 0);
    ::closedir(d);
}

// An output on a terminal not the process's own: the end of a line, maybe.
std::string foreign_terminal(const NamedPath& out) {
    std::string who = out.role;
    if (out.path.standard_output) {
        char name[PATH_MAX];
        if (::ttyname_r(STDOUT_FILENO, name, sizeof name) == 0)
            who += " (" + std::string(name) + ")";
    } else if (out.role != out.path.given) {
        who += " " + out.path.given;
    }
    return who + " is a terminal other than this command's own; refused, as it may be a line";
}

}  // namespace

PathInfo judge_path(const std::string& path) {
    PathInfo p;
    p.given = path;
    struct stat st {};
    if (path == "-") {
        p.standard_output = true;
        p.target = "-";
        if (::fstat(STDOUT_FILENO, &st) != 0) {
            p.error = std::string("standard output: ") + std::strerror(errno);
            return p;
        }
        fill(p, st);
        // By the descriptor itself: a pty's master end is a terminal too.
        p.terminal = ::isatty(STDOUT_FILENO) != 0;
        std::uint64_t rdev = 0;
        p.own_terminal =
            p.terminal && (own_terminal(st.st_rdev) || ours_by_descriptor(STDOUT_FILENO, rdev));
        return p;
    }
    if (path.empty()) {
        p.error = "an empty path";
        return p;
    }
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            p.error = std::strerror(errno);
            return p;
        }
        p.kind = PathKind::Missing;
        p.target = place_of(path);
        return p;
    }
    p.linked = S_ISLNK(st.st_mode);
    if (p.linked && ::stat(path.c_str(), &st) != 0) {
        // Made through a link only when someone can tell where it goes.
        p.error = errno == ENOENT ? "it is a symbolic link to nothing" : std::strerror(errno);
        return p;
    }
    fill(p, st);
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf) != nullptr) {
        p.target = buf;
    } else if (p.kind == PathKind::Regular) {
        // A file is replaced by its name: a name its links do not lead to
        // would be the wrong one.
        p.error = std::string("its links cannot be followed: ") + std::strerror(errno);
        p.kind = PathKind::Unreachable;
    } else {
        p.target = absolute(path);  // opened by the given name
    }
    return p;
}

const char* kind_text(PathKind kind) {
    // No default, so that the compiler can warn when a new kind has no text. writable() puts these
    // words after "it is ".
    switch (kind) {
        case PathKind::Missing:
            return "not there yet";
        case PathKind::Regular:
            return "a regular file";
        case PathKind::Directory:
            return "a directory";
        case PathKind::CharDevice:
            return "a character device";
        case PathKind::BlockDevice:
            return "a block device";
        case PathKind::Fifo:
            return "a FIFO";
        case PathKind::Socket:
            return "a socket";
        case PathKind::Other:
            return "neither a file, a FIFO nor a device";
        case PathKind::Unreachable:
            break;
    }
    return "not to be judged";
}

bool same_file(const PathInfo& a, const PathInfo& b) {
    const auto exists = [](const PathInfo& p) {
        return p.kind != PathKind::Missing && p.kind != PathKind::Unreachable;
    };
    if (exists(a) && exists(b))
        return (a.dev == b.dev && a.ino == b.ino) ||
               (a.kind == b.kind &&
                (a.kind == PathKind::CharDevice || a.kind == PathKind::BlockDevice) &&
                a.rdev == b.rdev);
    return a.kind == PathKind::Missing && b.kind == PathKind::Missing && a.target == b.target;
}

bool distinct_outputs(const std::vector<NamedPath>& outputs, const std::vector<NamedPath>& inputs,
                      std::string& error) {
    const auto what = [](const NamedPath& n) {
        return n.path.standard_output ? std::string("standard output") : n.path.given;
    };
    const auto clash = [&](const NamedPath& out, const NamedPath& other) {
        const bool named_alike = what(out) == what(other) || out.role == what(out);
        error = out.role + (named_alike ? "" : " " + what(out)) + " names the same file as " +
                other.role + (other.role == what(other) ? "" : " (" + what(other) + ")");
        return false;
    };
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const NamedPath& out = outputs[i];
        for (const NamedPath& in : inputs)
            if (in.role != out.may_replace && same_file(out.path, in.path)) return clash(out, in);
        if (out.path.terminal && !out.path.own_terminal) {
            error = foreign_terminal(out);
            return false;
        }
        for (std::size_t j = 0; j < i; ++j)
            if (same_file(out.path, outputs[j].path) &&
                !(out.path.kind == PathKind::CharDevice &&
                  outputs[j].path.kind == PathKind::CharDevice))
                return clash(out, outputs[j]);
    }
    return true;
}

bool writable(const PathInfo& p, std::string& why) {
    switch (p.kind) {
        case PathKind::Unreachable:
            why = p.error;
            return false;
        case PathKind::Directory:
        case PathKind::BlockDevice:
        case PathKind::Socket:
        case PathKind::Other:
            why = std::string("it is ") + kind_text(p.kind);
            return false;
        // Making a name in a folder takes both write and search permission on it.
        case PathKind::Missing: {
            // The folder named, for the message; the one resolved, for the test.
            if (::access(folder_of(p.target).c_str(), W_OK | X_OK) == 0) return true;
            why = "no file can be made in " + folder_of(p.given) + ": " + std::strerror(errno);
            return false;
        }
        case PathKind::Regular:
        case PathKind::CharDevice:
        case PathKind::Fifo:
            // Standard output is open already and its target is "-", which access() would take for
            // a file of that name.
            if (p.standard_output || ::access(p.target.c_str(), W_OK) == 0) return true;
            why = std::strerror(errno);
            return false;
    }
    return false;
}

OutFile::~OutFile() {
    if (fd_ >= 0) ::close(fd_);
    drop_beside();  // never committed
}

bool OutFile::open(const PathInfo& path, Use use, std::string& error, mode_t new_mode) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    path_ = path;
    use_ = use;
    new_mode_ = new_mode;
    if (!writable(path, error)) return false;
    if (path.terminal && !path.own_terminal) {
        error = "it is a terminal other than this command's own (it may be a line)";
        return false;
    }
    if (path.standard_output) {
        fd_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        if (fd_ < 0) error = std::strerror(errno);
        return fd_ >= 0;
    }
    if (is_direct(path)) {
        // By the name given: the kernel follows its links (a /proc link to a
        // pipe too). Never waits, for a reader or for a carrier.
        fd_ = ::open(path.given.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) {
            error = errno == ENXIO && path.kind == PathKind::Fifo ? "it is a FIFO nobody reads"
                                                                  : std::strerror(errno);
            return false;
        }
        if (!still_judged(fd_, path, error)) {
            ::close(fd_);
            fd_ = -1;
            return false;
        }
        return true;
    }
    if (use == Use::Whole) return true;  // made at the end
    if (use == Use::Staged) {
        fd_ = make_beside(error);
        return fd_ >= 0;
    }
    if (path.kind == PathKind::Missing) {
        fd_ = ::open(path.target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     new_mode);
        if (fd_ < 0)
            error = errno == EEXIST ? "it appeared since it was judged" : std::strerror(errno);
        return fd_ >= 0;
    }
    // A regular file: emptied only once the descriptor is seen to be it.
    fd_ = ::open(path.target.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) {
        error = std::strerror(errno);
        return false;
    }
    if (!still_judged(fd_, path, error) || ::ftruncate(fd_, 0) != 0) {
        if (error.empty()) error = std::strerror(errno);
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    return true;
}

// The caller now owns the descriptor, and the destructor leaves it alone.
int OutFile::take_fd() { return std::exchange(fd_, -1); }

std::FILE* OutFile::take_stream(int wait_ms, std::string& error) {
    if (fd_ < 0) {
        error = "not open";
        return nullptr;
    }
    std::FILE* f = nullptr;
    if (is_direct(path_) && !path_.standard_output) {
        auto* b = new Bounded{fd_, wait_ms, false};
        f = ::fopencookie(b, "w",
                          cookie_io_functions_t{nullptr, bounded_write, nullptr, bounded_close});
        if (f == nullptr) delete b;
    } else {
        f = ::fdopen(fd_, "w");
    }
    if (f == nullptr) {
        error = std::strerror(errno);
        ::close(fd_);
    }
    fd_ = -1;
    return f;
}

bool OutFile::write_whole(const std::string& content, int wait_ms, std::string& error) {
    std::size_t written = 0;
    if (fd_ >= 0) {
        const WriteStatus s =
            write_all(fd_, content.data(), content.size(), wait_ms, written, error);
        if (s == WriteStatus::TimedOut)
            error = "it took no more for " + std::to_string(wait_ms / 1000) + " s";
        const bool closed = ::close(fd_) == 0;
        fd_ = -1;
        if (s == WriteStatus::Done && !closed) error = std::strerror(errno);
        return s == WriteStatus::Done && closed;
    }
    if (path_.kind != PathKind::Regular && path_.kind != PathKind::Missing) {
        error = "not open";
        return false;
    }
    const int fd = make_beside(error);
    if (fd < 0) return false;
    const WriteStatus s = write_all(fd, content.data(), content.size(), wait_ms, written, error);
    bool ok = s == WriteStatus::Done;
    if (s == WriteStatus::TimedOut) error = "the file took no more";
    if (ok && ::fsync(fd) != 0) {
        error = std::strerror(errno);
        ok = false;
    }
    if (::close(fd) != 0 && ok) {
        error = std::strerror(errno);
        ok = false;
    }
    return put_in_place(ok, error);
}

bool OutFile::commit(bool ok, std::string& error) {
    if (use_ != Use::Staged || beside_.empty()) return ok;
    if (ok) {
        // What the stream wrote is on disk before it takes the target's name.
        const int fd = ::open(beside_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 || ::fsync(fd) != 0) {
            error = std::strerror(errno);
            ok = false;
        }
        if (fd >= 0) ::close(fd);
    }
    return put_in_place(ok, error);
}

bool OutFile::target_as_judged(std::string& error) const {
    // Still what was judged: the file (or nothing) and not, now, a link or
    // a FIFO that the rename would replace.
    struct stat st {};
    const bool there = ::lstat(path_.target.c_str(), &st) == 0;
    if (path_.kind == PathKind::Missing
            ? there
            : !there || !S_ISREG(st.st_mode) || std::uint64_t(st.st_dev) != path_.dev ||
                  std::uint64_t(st.st_ino) != path_.ino) {
        error = "it changed since it was judged";
        return false;
    }
    return true;
}

int OutFile::make_beside(std::string& error) {
    if (!target_as_judged(error)) return -1;
    clear_left_behind(path_);
    // A new name beside the target; made with O_EXCL, so it is ours.
    std::string tmp;
    int fd = -1;
    for (unsigned n = 0; fd < 0 && n < 100; ++n) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        char tail[48];
        std::snprintf(tail, sizeof tail, ".%ld.%lx~", long(::getpid()),
                      (unsigned long)(now.tv_nsec ^ (long(n) << 20)));
        tmp = path_.target + tail;
        // Held before it exists: a signal between the two finds it.
        beside_slot_ = hold_staged(tmp.c_str());
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    path_.kind == PathKind::Regular ? 0600 : new_mode_);
        if (fd >= 0) break;
        const int err = errno;
        release_staged(std::exchange(beside_slot_, -1));
        errno = err;
        if (err != EEXIST) break;
    }
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        error = "cannot make a file beside it: " + std::string(std::strerror(errno));
        if (fd >= 0) {
            ::close(fd);
            ::unlink(tmp.c_str());
            release_staged(std::exchange(beside_slot_, -1));
        }
        return -1;
    }
    beside_dev_ = st.st_dev;
    beside_ino_ = st.st_ino;
    if (path_.kind == PathKind::Regular) {
        // The replaced file's owner and mode (chown first: it clears set-id
        // bits). Another user's file stays theirs only where we may say so.
        if (::fchown(fd, path_.uid, path_.gid) != 0) {
        }
        if (::fchmod(fd, path_.mode & 07777) != 0) {
        }
    }
    beside_ = tmp;
    return fd;
}

void OutFile::drop_beside() {
    if (beside_.empty()) return;
    if (is_at(beside_, beside_dev_, beside_ino_)) ::unlink(beside_.c_str());
    release_staged(std::exchange(beside_slot_, -1));
    beside_.clear();
}

bool OutFile::swap_in(std::string& error) {
    const char* tmp = beside_.c_str();
    const char* target = path_.target.c_str();
    if (path_.kind == PathKind::Missing) {
        // Only while nothing has the name: what appeared there is not ours.
        int r = ::renameat2(AT_FDCWD, tmp, AT_FDCWD, target, RENAME_NOREPLACE);
        if (r != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without the flag: a hard link never replaces either.
            r = ::link(tmp, target);
            if (r == 0) ::unlink(tmp);
            if (r != 0 && errno != EEXIST) return plain_rename(tmp, target, error);
        }
        if (r == 0) return true;
        error = errno == EEXIST ? "it appeared since it was judged" : std::strerror(errno);
        return false;
    }
    // The two names exchanged: what comes out is what was replaced, and is
    // put back unless it is the file judged.
    if (::renameat2(AT_FDCWD, tmp, AT_FDCWD, target, RENAME_EXCHANGE) != 0) {
        if (errno == EINVAL || errno == ENOSYS) return plain_rename(tmp, target, error);
        error = std::strerror(errno);
        return false;
    }
    if (is_at(beside_, path_.dev, path_.ino)) {
        ::unlink(tmp);
        return true;
    }
    // Something else was there: given back its name, again while the name
    // changes meanwhile, until what comes back is ours (and only that is
    // removed).
    error = "it changed since it was judged";
    for (int tries = 0; tries < 64; ++tries) {
        if (::renameat2(AT_FDCWD, tmp, AT_FDCWD, target, RENAME_EXCHANGE) != 0) break;
        if (is_at(beside_, beside_dev_, beside_ino_)) return false;
    }
    error += "; what took its place is now " + beside_;
    return false;
}

bool OutFile::put_in_place(bool ok, std::string& error) {
    {
        // Held back meanwhile: no signal's clean-up removes the staged name
        // while it names the old file.
        const StopsHeld held;
        if (ok && !target_as_judged(error)) ok = false;
        if (ok && !swap_in(error)) ok = false;
        if (ok) {
            release_staged(std::exchange(beside_slot_, -1));
            beside_.clear();
        }
        drop_beside();
    }
    if (!ok) return false;
    // The rename itself survives a crash once the folder is on disk.
    const int dir = ::open(folder_of(path_.target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

}  // namespace sys
