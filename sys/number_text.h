// SPDX-License-Identifier: Apache-2.0
// Numbers for people: a single-precision value in the fewest digits that
// read back as the same value ("46.92", not "46.9199982"; "220", not
// "220.0"), so that a view shows what the unit sent and no more.
#pragma once

#include <string>

namespace sys {

// The shortest decimal text that reads back (strtof) to exactly `v`:
// plain notation, or exponent notation where that is shorter ("1e+06").
// Whole values have no fraction ("53", "-0"); NaN is "nan" whatever its
// sign bit; infinities are "inf" and "-inf".
std::string shortest(float v);

// An alarm level as people read it: "level 1 (critical)", "level 2
// (major)", "level 3 (minor)", else "level N".
std::string level_text(long long level);

}  // namespace sys
