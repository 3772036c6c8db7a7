// SPDX-License-Identifier: Apache-2.0
#include "sys/wait_set.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

namespace sys {

namespace {

std::atomic<unsigned long> g_opened{0};

unsigned to_epoll(short events) {
    unsigned e = 0;
    if (events & POLLIN) e |= EPOLLIN;
    if (events & POLLOUT) e |= EPOLLOUT;
    if (events & POLLPRI) e |= EPOLLPRI;
    return e;
}

short to_poll(unsigned events) {
    short r = 0;
    if (events & EPOLLIN) r |= POLLIN;
    if (events & EPOLLOUT) r |= POLLOUT;
    if (events & EPOLLPRI) r |= POLLPRI;
    if (events & EPOLLERR) r |= POLLERR;
    if (events & EPOLLHUP) r |= POLLHUP;
    return r;
}

}  // namespace

unsigned long descriptors_opened() { return g_opened.load(std::memory_order_relaxed); }
void count_descriptor_opened() { g_opened.fetch_add(1, std::memory_order_relaxed); }

WaitSet::~WaitSet() {
    if (ep_ >= 0) ::close(ep_);
}

bool WaitSet::open(std::string& error) {
    if (ep_ >= 0) return true;
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) {
        error = std::string("epoll_create1: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool WaitSet::control(int op, int fd, unsigned events) {
    ++changes_;
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    return ::epoll_ctl(ep_, op, fd, &ev) == 0;
}

void WaitSet::sync(const std::vector<pollfd>& fds) {
    ++pass_;
    // Something was opened since the last wait: a number in the list may
    // now stand for another file, whose registration the kernel never had
    // (closing a file drops its registration by itself).
    const unsigned long opened = descriptors_opened();
    const bool recheck = opened != opened_seen_;
    opened_seen_ = opened;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        const int fd = fds[i].fd;
        if (fd < 0) continue;
        if (std::size_t(fd) >= slots_.size()) slots_.resize(std::size_t(fd) + 1);
        Slot& s = slots_[std::size_t(fd)];
        s.pass = pass_;
        s.index = i;
        const unsigned want = to_epoll(fds[i].events);
        if (!s.registered) {
            add(fd, s, want);
            continue;
        }
        // Added again when the kernel no longer has it (EEXIST: it has);
        // a number that now stands for a plain file is ready at once.
        if (recheck && control(EPOLL_CTL_ADD, fd, want)) {
            s.events = want;
            continue;
        }
        if (recheck && errno == EPERM) {
            drop(fd, s);
            s.always = true;
            continue;
        }
        if (s.events != want) modify(fd, s, want);
    }
    // Descriptors not wanted this time keep their registration with no
    // interest: a port left out of a wait or two (while a reply cannot be
    // whole) comes back with one change, not a removal and an addition. One
    // already closed has lost its registration; the change then fails.
    std::size_t kept = 0;
    for (const int fd : registered_) {
        Slot& s = slots_[std::size_t(fd)];
        if (s.pass != pass_ && s.events != 0) {
            s.events = 0;
            s.registered = control(EPOLL_CTL_MOD, fd, 0);
        }
        if (s.registered) registered_[kept++] = fd;
    }
    registered_.resize(kept);
}

void WaitSet::add(int fd, Slot& s, unsigned want) {
    s.always = false;
    if (control(EPOLL_CTL_ADD, fd, want) || (errno == EEXIST && control(EPOLL_CTL_MOD, fd, want))) {
        s.registered = true;
        s.events = want;
        registered_.push_back(fd);
    } else if (errno == EPERM) {
        s.always = true;
    }
}

// A registration's interest changed. One the kernel no longer has (the
// number closed and opened again since, for a file it takes or refuses) is
// made afresh.
void WaitSet::modify(int fd, Slot& s, unsigned want) {
    if (control(EPOLL_CTL_MOD, fd, want)) {
        s.events = want;
        return;
    }
    drop(fd, s);
    add(fd, s, want);
}

void WaitSet::drop(int fd, Slot& s) {
    s.registered = false;
    s.events = 0;
    registered_.erase(std::remove(registered_.begin(), registered_.end(), fd), registered_.end());
}

int WaitSet::wait(std::vector<pollfd>& fds, int timeout_ms) {
    for (pollfd& p : fds) p.revents = 0;
    sync(fds);
    int count = 0;
    for (pollfd& p : fds) {
        if (p.fd < 0 || std::size_t(p.fd) >= slots_.size()) continue;
        const Slot& s = slots_[std::size_t(p.fd)];
        if (!s.always || s.registered) continue;
        p.revents = short(p.events & (POLLIN | POLLOUT));
        if (p.revents != 0) ++count;
    }
    if (count > 0) timeout_ms = 0;
    ready_.resize(std::max<std::size_t>(fds.size(), 1));
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const int n = ::epoll_wait(ep_, ready_.data(), int(ready_.size()), timeout_ms);
        if (n < 0) return count > 0 ? count : n;
        bool only_dropped = n > 0;
        for (int i = 0; i < n; ++i)
            only_dropped = take(ready_[std::size_t(i)], fds, count) && only_dropped;
        // Woken only by descriptors no longer wanted: the wait goes on for
        // the rest of its time.
        if (!only_dropped || count > 0) return count;
        if (timeout_ms > 0) {
            const auto left = until - std::chrono::steady_clock::now();
            timeout_ms = int(std::max<std::int64_t>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
        }
    }
}

// One event of the wait into `fds`; true when it was a descriptor kept with
// no interest, which is dropped.
bool WaitSet::take(const epoll_event& ev, std::vector<pollfd>& fds, int& count) {
    const int fd = ev.data.fd;
    if (fd < 0 || std::size_t(fd) >= slots_.size()) return false;
    Slot& s = slots_[std::size_t(fd)];
    if (s.pass != pass_ && s.registered) {
        // Kept with no interest, it reports an error or a hang-up, as it
        // would at every wait: dropped until it is wanted again.
        control(EPOLL_CTL_DEL, fd, 0);
        drop(fd, s);
        return true;
    }
    if (s.pass != pass_ || s.index >= fds.size() || fds[s.index].fd != fd) return false;
    const short r = short(to_poll(ev.events) & (fds[s.index].events | POLLERR | POLLHUP));
    if (r == 0) return false;
    if (fds[s.index].revents == 0) ++count;
    fds[s.index].revents |= r;
    return false;
}

}  // namespace sys
