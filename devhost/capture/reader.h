// SPDX-License-Identifier: Apache-2.0
// The capture format's reader: the file of a --replay, and how its entries
// are given to the units of the settings.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace devhost {

// Upper bound of a capture: far above any real one, low enough that an
// endless input (a FIFO fed without end) cannot exhaust memory.
constexpr std::size_t kCaptureFileMax = std::size_t(64) << 20;

// What a capture answers to one command: its frames in order (a frame that
// was not the reply first), nothing for a time-out, and the last frame
// perhaps without its CR (it was cut off).
struct CaptureEntry {
    int unit = -1;           // the unit (0-based) and address the command was for;
    int adr = -1;            // -1 when the capture does not say (any command)
    long long data_id = -1;  // the unit's data id, when the capture says
    double time = -1;        // Unix seconds the command went out, when the capture says
    std::vector<std::string> frames;
    bool cut = false;
};

// A capture: one frame per line, CR optional, blank lines skipped, lines
// starting with '#' are comments except these markers that --capture
// writes:
//   #! at TIME                 the next unit marker's command went out at TIME
//                              (ISO 8601 with its offset)
//   #! unit U adr 0xAA CC/DD [data_id N]
//                              the entries that follow answer unit U's command
//   #! stray                   the next frame came before the reply (same command)
//   #! cut                     the next frame goes without its CR
//   #! none                    this command got no reply
//   #! hex 7E3230...           a frame, as the hex of its bytes: one that would
//                              not read back the same as a line of its own
//                              (a newline in it, blanks at its end)
// Without markers every frame answers one command. A frame line longer than
// the longest frame, or a hex frame that is not hex or too long, is refused
// with `origin` and its line number in `error`.
bool parse_capture(const std::string& text, const std::string& origin,
                   std::vector<CaptureEntry>& entries, std::string& error);
// The line a capture holds for `frame`: the frame itself, or its "#! hex"
// marker when the frame would not read back the same from a line.
std::string capture_frame_line(const std::string& frame);
// Reads a capture (at most kCaptureFileMax bytes); false with `error` set
// when it cannot be read, is refused or holds no entry.
bool load_capture(const std::string& path, std::vector<CaptureEntry>& entries, std::string& error);

// A unit of the settings, as a capture's markers name one.
struct ReplayUnit {
    unsigned char address = 0;
    unsigned data_id = 0;
};
// Gives the entries of a capture with markers to the units of the settings
// (entry.unit becomes the unit's index), so that units listed in another
// order than at the capture still get their own frames. A unit of the
// capture is the settings' unit at its address; among several at one
// address, the one with its data id, else the next in order. A capture
// with entries for any command (no markers) serves every unit as it is.
// A unit of the settings with no part in the capture, and a unit of the
// capture that is none of the settings', are named in `warnings` (the
// latter's entries are dropped). False with `error` naming `origin` when
// no unit of the settings has a part in the capture.
bool match_capture_units(std::vector<CaptureEntry>& entries, const std::vector<ReplayUnit>& units,
                         const std::string& origin, std::vector<std::string>& warnings,
                         std::string& error);

}  // namespace devhost
