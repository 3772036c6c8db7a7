// SPDX-License-Identifier: Apache-2.0
// Output paths judged before anything is written to them: what a path names
// (through its links), whether two paths name one file, and a way to write
// each kind that never replaces, truncates or waits on what it should not.
//
// - `-` is standard output.
// - A regular file, or a path that does not exist yet, is written through a
//   temporary file beside the link's final target and renamed over it (a
//   whole file), or opened once and written as a run goes (a stream; truncated
//   only once it is seen to be the regular file judged).
// - A FIFO or a character device is opened for writing without waiting
//   (a FIFO nobody reads is refused) and written directly.
// - A directory, a block device, a socket, a link that names nothing, and a
//   path whose folders cannot be searched are refused.
// - A terminal other than the process's controlling terminal is refused
//   (standard output too): the end of a line is a terminal.
// - A staged file (named TARGET.PID.HEX~) is removed on every way out that
//   runs code (see guard_staged_files); one that a killed process left is
//   removed by the next writer of that target.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace sys {

enum class PathKind {
    Missing,  // nothing there yet: `target` is where the file would be made
    Regular,
    Directory,
    CharDevice,
    BlockDevice,
    Fifo,
    Socket,
    Other,
    Unreachable,  // cannot be judged: `error` says why
};

struct PathInfo {
    std::string given;   // as named
    std::string target;  // absolute, its links followed ("-" for standard output)
    PathKind kind = PathKind::Unreachable;
    bool standard_output = false;
    bool linked = false;  // `given` is a symbolic link
    // Identity of what exists, in fixed widths: users of this header may
    // see another ino_t than the library (large-file interfaces).
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::uint64_t rdev = 0;     // of a device node: the device it opens
    bool terminal = false;      // a terminal (a serial port, a pty's either end, ...)
    bool own_terminal = false;  // the process's controlling terminal
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string error;  // for Unreachable
};

// Judges `path` without opening it ("-": standard output, by its descriptor).
PathInfo judge_path(const std::string& path);

// "a directory", "a FIFO", ...
const char* kind_text(PathKind kind);

// True when `a` and `b` are one file: the same device and inode, device
// nodes of the same device, or the same place where neither exists yet.
bool same_file(const PathInfo& a, const PathInfo& b);

// A path a command reads or writes, under the name the user knows it by.
struct NamedPath {
    std::string role;  // "--output", "--db", "standard output", ...
    PathInfo path;
    // An output only: the role of an input it may name, because that input is
    // read whole before the run and the output replaces it whole after it.
    std::string may_replace;
};

// The first output that is a terminal other than the process's own, or one
// file with an input or with another output: false with `error` naming both
// ("--output x names the same file as --db (x)"). Commands that open ports
// list them as inputs and standard output as an output, so that nothing is
// written onto a line. Two outputs on one character device do not clash: a
// device keeps nothing that two streams could spoil.
bool distinct_outputs(const std::vector<NamedPath>& outputs, const std::vector<NamedPath>& inputs,
                      std::string& error);

// Whether `p` can be written at all; false with `why` (without the path).
bool writable(const PathInfo& p, std::string& why);

// How long a stream's write waits for a FIFO's or a device's reader to take
// something before the stream is given up.
constexpr int kStreamWaitMs = 5000;

class OutFile {
public:
    enum class Use {
        Stream,  // opened now, written as the run goes
        Whole,   // written once, at the end (write_whole)
        Staged,  // written as it goes into a file beside, put in place by commit
    };

    OutFile() = default;
    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;
    ~OutFile();

    // Opens what must be open before the run: a stream, and for a whole file
    // a FIFO, a device or standard output (a regular file is made at the
    // end). A file made anew gets `new_mode` less the umask. False with
    // `error` (without the path) when it is refused or cannot be opened.
    bool open(const PathInfo& path, Use use, std::string& error, mode_t new_mode = 0666);

    // A stream's descriptor, handed over to the caller.
    int take_fd();
    // A stream as stdio, owning the descriptor. On a FIFO or a device a
    // write waits for room at most `wait_ms`, then fails, as do all later
    // ones: a reader that stops never stops the run.
    std::FILE* take_stream(int wait_ms, std::string& error);

    // A whole file: `content` written, then renamed over the target (its mode
    // and owner kept), or written directly into a FIFO or device, waiting for
    // room at most `wait_ms`. False with `error`.
    bool write_whole(const std::string& content, int wait_ms, std::string& error);

    // A staged file, once its stream is closed: with `ok`, renamed over the
    // target (as write_whole does); without, removed, the target as it was.
    // A FIFO, a device or standard output was written directly: nothing to
    // do. False with `error`.
    bool commit(bool ok, std::string& error);

private:
    // The target still the file judged (or still missing); false with
    // `error` when something else is there now.
    bool target_as_judged(std::string& error) const;
    // A new file beside the target, with the target's owner and mode; its
    // descriptor, or -1 with `error`.
    int make_beside(std::string& error);
    // The file beside put in place of the target, or removed when !ok.
    bool put_in_place(bool ok, std::string& error);
    // The file beside given the target's name, replacing only the file
    // judged (or nothing, where nothing was); false with `error`, the file
    // beside left to be removed.
    bool swap_in(std::string& error);
    // The file beside removed, if the name is still ours.
    void drop_beside();

    PathInfo path_;
    std::string beside_;  // the file beside, while it is not yet in place
    std::uint64_t beside_dev_ = 0, beside_ino_ = 0;
    int beside_slot_ = -1;  // its place among the staged files
    Use use_ = Use::Stream;
    mode_t new_mode_ = 0666;
    int fd_ = -1;
};

}  // namespace sys
