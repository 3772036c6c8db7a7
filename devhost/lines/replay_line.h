// SPDX-License-Identifier: Apache-2.0
// The far end that is a capture, replayed.
#pragma once

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "devhost/capture/reader.h"
#include "devhost/lines/line.h"
#include "sys/tty.h"

namespace devhost {

// A capture answering each command frame, in order, with the next entry of
// the file for that command's unit (see parse_capture). Served on a
// pseudo-terminal whose master devhost holds; what the pty cannot take now
// waits until it is writable, so the loop never blocks.
class ReplayLine : public Line {
public:
    // `units`: the units on this line, by index, with their addresses.
    bool open(const std::vector<CaptureEntry>& entries, const std::map<int, unsigned char>& units,
              std::string& error);
    const std::string& port() const override { return pty_.path(); }
    std::string describe() const override { return pty_.path() + " (replay)"; }

    void watch(std::vector<pollfd>& fds) const override;
    void ready(const pollfd& p) override;
    bool exhausted(unsigned char adr) const override;
    bool unanswerable(unsigned char adr) const override { return asked_beyond_.count(adr) != 0; }
    std::string exhausted_text() const override;

private:
    void answer(int adr);
    void flush();
    std::vector<CaptureEntry> entries_;
    std::map<int, std::deque<std::size_t>> queues_;  // by address; -1: any command
    std::set<int> asked_beyond_;
    std::size_t frames_sent_ = 0;
    sys::Pty pty_;
    std::string command_;
    std::string out_;  // written to the pty as it takes it
};

}  // namespace devhost
