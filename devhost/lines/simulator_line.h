// SPDX-License-Identifier: Apache-2.0
// The far end that is powersim, started as a child.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "devhost/lines/line.h"
#include "sys/child.h"
#include "sys/signals.h"

namespace devhost {

// powersim started as a child on its own pseudo-terminal. Its end is seen
// by SIGCHLD (and EOF on its output); its further output is passed on to
// standard error.
class SimulatorLine : public Line {
public:
    // Starts `binary --pty --scenario FILE [more...]`, sending at the pace of
    // a line of `pace_baud` (0: as fast as the pty takes it), and waits for
    // the line naming the pty, or for a stop signal (then false with
    // `stopped` set). False with `error` set when it cannot.
    bool start(const std::string& binary, const std::string& scenario, long pace_baud,
               const std::vector<std::string>& more, sys::SignalPipe& signals, bool& stopped,
               std::string& error);
    const std::string& port() const override { return pty_; }
    std::string describe() const override;
    pid_t pid() const { return child_.pid(); }

    void watch(std::vector<pollfd>& fds) const override;
    void ready(const pollfd& p) override;
    void children_changed() override;
    bool hangup_is_end() const override { return true; }
    // Stopped by its pid: SIGTERM, then SIGKILL after a grace time.
    void stop();

private:
    void forward_output();
    sys::Child child_;
    std::string pty_;
    std::string pid_text_;
};

}  // namespace devhost
