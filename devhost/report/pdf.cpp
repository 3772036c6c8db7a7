// SPDX-License-Identifier: Apache-2.0
#include "devhost/report/pdf.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

#include "sys/child.h"
#include "sys/read_file.h"
#include "sys/temp.h"
#include "sys/text.h"

namespace report {

// Each name is looked for along the whole of PATH before the next, so a `chromium` in the last
// directory wins over a `chromium-browser` in the first.
std::string find_chromium() {
    const char* path = std::getenv("PATH");
    const std::string dirs = path && *path ? path : "/usr/bin:/bin";
    for (const char* name : {"chromium", "chromium-browser"}) {
        std::size_t from = 0;
        while (from <= dirs.size()) {
            // The last entry has no colon after it: npos is cut to the length, and `from` then
            // passes the end and stops the loop. "/a:/b" gives 0 to 2, then 3 to 5, then 6.
            const std::size_t to = std::min(dirs.find(':', from), dirs.size());
            const std::string dir = dirs.substr(from, to - from);
            const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
            // An empty PATH entry, which a shell reads as the current directory, is passed over.
            if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
            from = to + 1;
        }
    }
    return {};
}

namespace {

// A folder of our own (mode 0700) and everything chromium leaves in it,
// removed at the end.
class PrivateFolder {
public:
    bool make(std::string& error) {
        std::string tmpl = sys::temp_root() + "/devhost-report-pdf.XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) {
            error = "cannot make a folder in " + sys::temp_root() + ": " + std::strerror(errno);
            return false;
        }
        // mkdtemp has put the real name in place of the X's. The member is set only now, so after
        // a failed make the destructor has nothing to remove.
        dir_ = tmpl;
        return true;
    }
    ~PrivateFolder() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    std::string path(const char* name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

bool write_new(const std::string& path, const std::string& content, std::string& error) {
    // O_EXCL makes an existing file or symbolic link of that name an error instead of writing
    // through it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    // A write may take only part of the data, so it goes on from `done`; an interrupted one is
    // tried again. Empty content leaves an empty file and succeeds.
    for (std::size_t done = 0; ok && done < content.size();) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += std::size_t(n);
    }
    if (!ok) error = "cannot write " + path + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return ok;
}

// Drains the child's output until it ends (the last 4 KiB of its standard
// error kept), or kills its group at the deadline; false then.
bool wait_for(sys::Child& child, int limit_s, std::string& said) {
    // The steady clock keeps the limit right when the system's clock is set during the run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
    std::vector<pollfd> fds;
    for (int fd : {child.out_fd(), child.err_fd()})
        if (fd >= 0) fds.push_back({fd, POLLIN, 0});
    char buf[4096];
    while (!child.reap()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        // The negative pid signals the whole process group, so chromium's helper processes end
        // with it.
        if (left <= 0) {
            ::kill(-child.pid(), SIGKILL);
            child.stop(0);
            return false;
        }
        // Its output may outlast it (a helper of its own still holding the
        // pipe): the wait is a short one, and the child is reaped between.
        for (pollfd& p : fds) p.revents = 0;
        // A timeout or an interrupted poll goes back to reap and the deadline. With both pipes at
        // their end poll still waits out its time, so the loop does not spin.
        if (::poll(fds.data(), fds.size(), int(std::min<long long>(left, 200))) <= 0) continue;
        for (pollfd& p : fds) {
            if (p.fd < 0 || p.revents == 0) continue;
            const ssize_t n = ::read(p.fd, buf, sizeof buf);
            if (n <= 0) {
                p.fd = -1;  // at its end: poll leaves it be
                continue;
            }
            // Standard output is read only to keep the pipe from filling and blocking the child;
            // its bytes are dropped.
            if (p.fd != child.err_fd()) continue;
            said.append(buf, std::size_t(n));
            if (said.size() > 4096) said.erase(0, said.size() - 4096);
        }
    }
    return true;
}

// The last line of what chromium said that is not blank.
std::string last_words(const std::string& said) {
    // Trailing blanks go first, so "a\nb failed\n\n" gives "b failed"; output that is all blank
    // gives "".
    const std::size_t end = said.find_last_not_of("\r\n \t");
    if (end == std::string::npos) return "";
    const std::size_t nl = said.rfind('\n', end);
    const std::size_t from = nl == std::string::npos ? 0 : nl + 1;
    return sys::one_line(said.substr(from, end + 1 - from));
}

}  // namespace

bool print_pdf(const std::string& chromium, const std::string& page, std::string& pdf,
               std::string& error, int limit_s) {
    // Declared before `child` and so destroyed after it: on every return the folder is removed
    // once the child object is gone.
    PrivateFolder folder;
    if (!folder.make(error) || !write_new(folder.path("page.html"), page, error)) return false;
    const std::string home = folder.path("home"), out = folder.path("page.pdf");
    std::vector<std::string> argv{chromium,
                                  "--headless",
                                  "--disable-gpu",
                                  "--no-first-run",
                                  "--no-default-browser-check",
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-extensions",
                                  "--disable-sync",
                                  "--user-data-dir=" + folder.path("profile"),
                                  "--no-pdf-header-footer",
                                  "--print-to-pdf=" + out};
    // chromium refuses to run as root with its sandbox; the page it loads
    // is our own, without script.
    if (::geteuid() == 0) argv.push_back("--no-sandbox");
    argv.push_back("file://" + folder.path("page.html"));
    sys::ChildOptions options;
    options.capture_stderr = true;
    // Whatever chromium keeps under the user's home directories lands in the private folder
    // instead and goes with it.
    for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"})
        options.env.push_back(std::string(var) + "=" + home);
    sys::Child child;
    if (!child.start(argv, error, options)) return false;
    std::string said;
    if (!wait_for(child, limit_s, said)) {
        error = chromium + " did not print the page within " + std::to_string(limit_s) + " s";
        return false;
    }
    // A good exit status is not enough: the file must be there too.
    if (!child.succeeded() || ::access(out.c_str(), F_OK) != 0) {
        const std::string words = last_words(said);
        error = chromium + " did not print the page (it " + child.how_ended() + ")" +
                (words.empty() ? "" : ": " + words);
        return false;
    }
    if (!sys::read_file(out, "chromium's PDF ", kPdfBytes, pdf, error)) return false;
    // A file shorter than five bytes, or an empty one, compares unequal and fails here as well.
    if (pdf.compare(0, 5, "%PDF-") != 0) {
        error = chromium + " wrote no PDF (the file does not start with %PDF-)";
        return false;
    }
    return true;
}

}  // namespace report
