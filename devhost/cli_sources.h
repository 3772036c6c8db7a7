// Files devhost reads: settings, captures for --replay, cache images.
#pragma once

#include <string>
#include <vector>

namespace cli {

// The whole of a file. False with `error` "cannot read <what> PATH: reason".
bool read_file(const std::string& path, const std::string& what, std::string& content,
               std::string& error);

// What a capture answers to one command: its frames in order (a frame that
// was not the reply first), nothing for a time-out, and the last frame
// perhaps without its CR (it was cut off).
struct CaptureEntry {
    int unit = -1;  // the unit (0-based) and address the command was for;
    int adr = -1;   // -1 when the capture does not say (any command)
    std::vector<std::string> frames;
    bool cut = false;
};

// A capture: one frame per line, CR optional, blank lines skipped, lines
// starting with '#' are comments except these markers that --capture
// writes:
//   #! unit U adr 0xAA CC/DD   the entries that follow answer unit U's command
//   #! stray                   the next frame came before the reply (same command)
//   #! cut                     the next frame goes without its CR
//   #! none                    this command got no reply
// Without markers every frame answers one command.
std::vector<CaptureEntry> parse_capture(const std::string& text);
// Reads a capture; false with `error` set when it cannot be read or holds
// no entry.
bool load_capture(const std::string& path, std::vector<CaptureEntry>& entries, std::string& error);

}  // namespace cli
