// SPDX-License-Identifier: Apache-2.0
#include "devhost/lines/replay_line.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devhost/output/wall_clock.h"
#include "sys/io.h"

namespace devhost {

// Capture entries are filed into queues by unit address, and each command that arrives on the
// pseudo-terminal takes the next entry from a queue. ready() cuts the incoming bytes into
// commands, answer() appends the chosen frames to out_, and flush() writes as much of out_ as the
// terminal takes. What is left stays in out_, and watch() asks for writability until it is gone.
// open() has to come first, since it fills the queues and makes the terminal.
bool ReplayLine::open(const std::vector<CaptureEntry>& entries,
                      const std::map<int, unsigned char>& units, std::string& error) {
    for (const CaptureEntry& e : entries) {
        // Entries that name a unit are this line's when the unit is on it.
        int key = -1;
        if (e.unit >= 0) {
            const auto it = units.find(e.unit);
            if (it == units.end()) continue;
            key = it->second;
        }
        // The index is taken before the push, so it is the place the entry is about to get in
        // entries_.
        queues_[key].push_back(entries_.size());
        entries_.push_back(e);
    }
    if (!pty_.open(error)) {
        error = "cannot make a pseudo-terminal for the replay: " + error;
        return false;
    }
    return true;
}

void ReplayLine::watch(std::vector<pollfd>& fds) const {
    // POLLOUT is asked for only while bytes wait; otherwise an idle but writable terminal would
    // wake the loop again and again.
    fds.push_back({pty_.master(), short(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0});
}

void ReplayLine::ready(const pollfd& p) {
    if (p.fd != pty_.master()) return;
    // Bounded, so that a device that never stops writing cannot hold up the
    // loop; the rest is read when the loop comes back.
    char buf[4096];
    for (int i = 0; i < 16 && (p.revents & POLLIN); ++i) {
        const ssize_t n = ::read(pty_.master(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t k = 0; k < n; ++k) {
            // A new start character drops whatever half command came before it.
            if (buf[k] == '~') command_.clear();
            if (buf[k] != '\r') {
                if (command_.size() < 64) command_.push_back(buf[k]);
                continue;
            }
            // The command's ADR: the two characters after SOI and VER.
            int adr = -1;
            // For "~2001" followed by more, characters 3 and 4 are "01", giving address 1. With
            // "0G" the parse stops early and adr stays -1, which only the shared queue can answer.
            if (command_.size() >= 5 && command_[0] == '~') {
                char* end = nullptr;
                const std::string text = command_.substr(3, 2);
                const long v = std::strtol(text.c_str(), &end, 16);
                if (end == text.c_str() + 2) adr = int(v);
            }
            command_.clear();
            answer(adr);
        }
    }
    flush();
}

void ReplayLine::answer(int adr) {
    std::deque<std::size_t>* q = nullptr;
    auto own = queues_.find(adr);
    if (adr >= 0 && own != queues_.end() && !own->second.empty()) q = &own->second;
    auto any = queues_.find(-1);
    if (q == nullptr && any != queues_.end() && !any->second.empty()) q = &any->second;
    if (q == nullptr) {
        asked_beyond_.insert(adr);
        return;
    }
    const CaptureEntry& e = entries_[q->front()];
    q->pop_front();
    // The plug-in's clock, and the events, at the time the capture recorded.
    if (e.time >= 0) wall_clock::at_least(e.time);
    for (std::size_t i = 0; i < e.frames.size(); ++i) {
        out_ += e.frames[i];
        if (!(e.cut && i + 1 == e.frames.size())) out_ += "\r";
        ++frames_sent_;
    }
}

bool ReplayLine::exhausted(unsigned char adr) const {
    // Bytes still waiting count as something to send, even when the queues are empty.
    if (!out_.empty()) return false;
    for (int key : {int(adr), -1}) {
        const auto it = queues_.find(key);
        if (it != queues_.end() && !it->second.empty()) return false;
    }
    return true;
}

void ReplayLine::flush() {
    std::string error;
    while (!out_.empty()) {
        const long n = sys::write_some(pty_.master(), out_.data(), out_.size(), error);
        if (n <= 0) return;  // full: the loop waits until it is writable
        out_.erase(0, std::size_t(n));
    }
}

std::string ReplayLine::exhausted_text() const {
    return "the capture is used up (" + std::to_string(frames_sent_) + " frames)";
}

}  // namespace devhost
