// What a unit's port is connected to when it is not a real unit: powersim on
// a pseudo-terminal, or a capture replayed through one.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace cli {

// A powersim child process serving a pseudo-terminal. Stopped by its own
// process id, never by name.
class Simulator {
public:
    Simulator() = default;
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;
    ~Simulator() { stop(); }

    // Starts `binary --pty --scenario FILE` and waits for the line that names
    // the pty. False with `error` set when it cannot.
    bool start(const std::string& binary, const std::string& scenario_file, std::string& error);
    const std::string& pty() const { return pty_; }
    pid_t pid() const { return pid_; }
    // powersim's further standard output, forwarded to standard error.
    int output_fd() const { return out_fd_; }
    void forward_output();
    // True once the process has ended (reaped here).
    bool exited();
    void stop();

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::string pty_;
    std::string pending_;
};

// Replays a capture: a pseudo-terminal whose far end answers each command
// frame, in order, with the next reply frame of the file.
class Replay {
public:
    Replay() = default;
    Replay(const Replay&) = delete;
    Replay& operator=(const Replay&) = delete;
    ~Replay();

    // Reads the frames: one per line, CR optional, '#' starts a comment
    // line, blank lines are skipped.
    static bool load(const std::string& path, std::vector<std::string>& frames,
                     std::string& error);
    static std::vector<std::string> parse(const std::string& text);

    bool open(const std::vector<std::string>& frames, std::string& error);
    const std::string& pty() const { return pty_; }
    int fd() const { return master_; }
    // Reads what the device wrote and answers each complete command.
    void serve();
    // Every frame has been sent.
    bool used_up() const { return next_ >= frames_.size(); }
    // A command came after the last frame had been sent.
    bool asked_beyond() const { return asked_beyond_; }
    std::size_t served() const { return next_; }

private:
    std::vector<std::string> frames_;
    std::size_t next_ = 0;
    bool asked_beyond_ = false;
    int master_ = -1;
    int slave_ = -1;  // held open so the master never sees a hang-up
    std::string pty_;
    std::string command_;
};

// The whole of a file. False with `error` "cannot read <what> PATH: reason".
bool read_file(const std::string& path, const std::string& what, std::string& content,
               std::string& error);

// A file that is removed when the object goes.
class TempFile {
public:
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();
    bool write(const std::string& stem, const std::string& suffix, const std::string& content,
               std::string& error);
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace cli
