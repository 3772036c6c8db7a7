// SPDX-License-Identifier: Apache-2.0
// The frame layer's error reasons in plain words for the report's reader,
// with the protocol detail kept beside them: "the unit refused the command
// (invalid data) when asked for the AC distribution's readings" for "unit
// returned RTN 0x06 (invalid data) to command 40/42". Pure.
#pragma once

#include <string>

namespace report {

struct LineWords {
    std::string plain;   // what happened, in plain words
    std::string detail;  // the reason as recorded, or "" when `plain` is it
};

// A reason the frame layer recorded; one it does not know is kept as it is.
LineWords line_words(const std::string& reason);

}  // namespace report
