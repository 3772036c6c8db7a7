// SPDX-License-Identifier: Apache-2.0
// devhost's capture reader (the file of a --replay) from arbitrary text.
//
// Checked: it never throws; a refused capture names a line that is longer
// than any frame or a "#! hex" marker; an accepted one gives frames none
// longer than the frame layer reads, plain lines without the comment and
// marker lines, blank lines and edge blanks; and its frames, each written
// as the capture writer writes it, read back as the same frames, one an
// entry.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "devhost/capture/reader.h"
#include "fuzz/harness.h"
#include "protocol/yd1363.h"

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<devhost::CaptureEntry> entries;
    std::string error;
    const std::string origin = "the replay file c";
    if (!devhost::parse_capture(text, origin, entries, error)) {
        FUZZ_CHECK(entries.empty());
        const std::string lead = origin + ", line ";
        FUZZ_CHECK(error.rfind(lead, 0) == 0 && error.find('\n') == std::string::npos);
        const unsigned long number = std::strtoul(error.c_str() + lead.size(), nullptr, 10);
        FUZZ_CHECK(number >= 1);
        std::istringstream in(text);
        std::string line;
        for (unsigned long i = 0; i < number; ++i) FUZZ_CHECK(bool(std::getline(in, line)));
        const bool hex = line.find("#!") != std::string::npos &&
                         line.find("hex") != std::string::npos;
        FUZZ_CHECK(hex || line.size() > yd::kMaxFrameRead);
        return 0;
    }
    std::vector<std::string> frames;
    std::string again;
    for (const devhost::CaptureEntry& e : entries)
        for (const std::string& f : e.frames) {
            FUZZ_CHECK(!f.empty() && f.size() <= yd::kMaxFrameRead);
            const std::string line = devhost::capture_frame_line(f);
            // A frame that could stand as a plain line was one.
            if (line == f)
                FUZZ_CHECK(f[0] != '#' && !blank(f[0]) && !blank(f.back()) &&
                           f.find_first_of("\r\n") == std::string::npos);
            frames.push_back(f);
            again += line + "\r\n";
        }
    std::vector<devhost::CaptureEntry> back;
    FUZZ_CHECK(devhost::parse_capture(again, origin, back, error) && back.size() == frames.size());
    for (std::size_t i = 0; i < back.size(); ++i)
        FUZZ_CHECK(back[i].frames.size() == 1 && back[i].frames[0] == frames[i]);
    return 0;
}
