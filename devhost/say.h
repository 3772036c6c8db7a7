// SPDX-License-Identifier: Apache-2.0
// devhost's own lines on standard error.
#pragma once

#include <cstdio>
#include <string>

#include "sys/text.h"

namespace devhost {

// "devhost: MESSAGE" on one line: what the message quotes from the command
// line, a file or the line (a path, a value) cannot break it.
inline void say(const std::string& message) {
    std::fprintf(stderr, "devhost: %s\n", sys::one_line(message).c_str());
}

// "devhost COMMAND: MESSAGE": a subcommand's own lines, likewise.
inline void say_as(const char* command, const std::string& message) {
    std::fprintf(stderr, "devhost %s: %s\n", command, sys::one_line(message).c_str());
}

}  // namespace devhost
