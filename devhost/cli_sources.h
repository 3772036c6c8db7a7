// Files devhost reads: settings, captures for --replay, cache images.
#pragma once

#include <string>
#include <vector>

namespace cli {

// The whole of a file. False with `error` "cannot read <what> PATH: reason".
bool read_file(const std::string& path, const std::string& what, std::string& content,
               std::string& error);

// A capture's frames: one per line, CR optional, '#' starts a comment line,
// blank lines are skipped.
std::vector<std::string> parse_capture(const std::string& text);
// Reads a capture; false with `error` set when it cannot be read or holds
// no frame.
bool load_capture(const std::string& path, std::vector<std::string>& frames, std::string& error);

}  // namespace cli
