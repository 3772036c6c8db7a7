// SPDX-License-Identifier: Apache-2.0
// The wall clock of a run: what every event carries as its "time", and what
// the plug-in reads through time(). devhost itself provides time() to the
// plug-in (the executable's symbol comes first), so that a replay can move
// the plug-in's clock on faster than real time: the device waits two whole
// seconds of its clock between rounds, which would make a replay last as
// long as the visit. Outside a replay the clock is the system's.
#pragma once

namespace devhost::wall_clock {

// Unix seconds now, with the fraction.
double now();

// From here on the clock is a replay's: it starts at `start` (Unix seconds;
// negative: the system's time now) and runs `speed` times as fast as the
// system's (speed 0: at the system's pace, moved on by skip_second()).
void start_replay(double start, double speed);
// At full speed: the loop may move the clock on rather than sleep.
bool skipping();
// The clock reads `t` or later from now on; it never goes back.
void at_least(double t);
// The clock moves on to just past its next whole second.
void skip_second();
// Real milliseconds until just past the clock's next whole second, as the
// device's gate counts them (a little slack, so the second has turned for
// a coarse time()).
int ms_to_next_second();

}  // namespace devhost::wall_clock
