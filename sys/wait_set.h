// SPDX-License-Identifier: Apache-2.0
// The descriptors a loop waits on, kept registered with epoll between
// waits. poll() asks every descriptor again on every call (for a tty that
// is a walk through its driver), which at many lines costs more than the
// loop's own work; here the kernel keeps the interest and a wait costs
// only what is ready.
//
// The caller still says, before each wait, what it wants as a list of
// pollfd (POLLIN, POLLOUT) and gets revents back in it as poll() gives
// them (POLLERR and POLLHUP unasked); only differences from the previous
// wait reach the kernel. A descriptor left out of a wait keeps its
// registration with no interest, so that it comes back with one change (a
// port left out while a reply cannot be whole). A descriptor closed and
// opened again under the same number is not visible in such a list: every
// call that opens a descriptor here (sys::open_line, sys::Pty, sys::Child,
// sys::SignalPipe) counts itself in descriptors_opened(), and after a
// change of that count every registration is checked once again. A
// descriptor epoll refuses (a plain file) is ready at once, as poll()
// reports it.
#pragma once

#include <poll.h>
#include <sys/epoll.h>

#include <string>
#include <vector>

namespace sys {

// How many descriptors sys has opened in this process so far.
unsigned long descriptors_opened();
void count_descriptor_opened();

class WaitSet {
public:
    WaitSet() = default;
    WaitSet(const WaitSet&) = delete;
    WaitSet& operator=(const WaitSet&) = delete;
    ~WaitSet();

    // False with `error` set when no epoll instance can be made.
    bool open(std::string& error);
    // As poll(fds, n, timeout_ms): the count of entries with revents set,
    // 0 on time-out, -1 with errno on failure (EINTR included). Each fd at
    // most once in `fds`.
    int wait(std::vector<pollfd>& fds, int timeout_ms);
    // epoll_ctl calls so far (registrations changed).
    long changes() const { return changes_; }

private:
    struct Slot {
        bool registered = false;
        bool always = false;     // a file epoll refuses (a plain file): always ready
        unsigned events = 0;     // as registered (epoll bits)
        unsigned long pass = 0;  // the last wait that wanted it
        std::size_t index = 0;   // its entry in that wait's list
    };
    void sync(const std::vector<pollfd>& fds);
    void add(int fd, Slot& s, unsigned want);
    void modify(int fd, Slot& s, unsigned want);
    void drop(int fd, Slot& s);
    bool take(const epoll_event& ev, std::vector<pollfd>& fds, int& count);
    bool control(int op, int fd, unsigned events);

    int ep_ = -1;
    std::vector<Slot> slots_;      // by descriptor number
    std::vector<int> registered_;  // descriptors with a registration
    unsigned long pass_ = 0;
    unsigned long opened_seen_ = 0;
    long changes_ = 0;
    std::vector<epoll_event> ready_;
};

}  // namespace sys
