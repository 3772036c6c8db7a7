// SPDX-License-Identifier: Apache-2.0
#include "devhost/output/wall_clock.h"

#include <time.h>

#include <cmath>

namespace devhost::wall_clock {

namespace {

// The system's clock, read without time() (which is ours below).
double system_now() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The clock reads origin + (system - system_origin) * pace + ahead.
struct State {
    double origin = 0;
    double system_origin = 0;
    double pace = 1;
    double ahead = 0;  // added by at_least() and skip_second()
    bool replaying = false;
    bool skipping = false;
};
State state;

}  // namespace

double now() {
    const State& s = state;
    if (!s.replaying) return system_now();
    return s.origin + (system_now() - s.system_origin) * s.pace + s.ahead;
}

void start_replay(double start, double speed) {
    State s;
    s.system_origin = system_now();
    s.origin = start >= 0 ? start : s.system_origin;
    s.pace = speed > 0 ? speed : 1;
    s.replaying = true;
    s.skipping = !(speed > 0);
    state = s;
}

bool skipping() { return state.skipping; }

void at_least(double t) {
    const double n = now();
    if (std::isfinite(t) && t > n) state.ahead += t - n;
}

// A millisecond past the second, so that time() has turned to it.
void skip_second() { at_least(std::floor(now()) + 1.001); }

int ms_to_next_second() {
    const double n = now();
    const double left = (std::floor(n) + 1 - n) / state.pace;
    return int(left * 1000) + 20;
}

}  // namespace devhost::wall_clock

// The plug-in's time(): the run's clock in whole seconds.
extern "C" time_t time(time_t* out) noexcept {
    const time_t s = time_t(std::floor(devhost::wall_clock::now()));
    if (out != nullptr) *out = s;
    return s;
}
