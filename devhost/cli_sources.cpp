/*
 * Turns capture text into a list of entries, one per command, and reads whole files into strings.
 * The parser walks the text line by line: marker lines set state that applies to later lines, and
 * frame lines collect in one open entry until a reply, a none marker, a new unit marker or the end
 * of the text closes it. Loading a capture chains the two and rejects a result without entries.
 */
#include "devhost/cli_sources.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace cli {

bool read_file(const std::string& path, const std::string& what, std::string& content,
               std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + what + path + ": " + std::strerror(errno);
        return false;
    }
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

std::vector<CaptureEntry> parse_capture(const std::string& text) {
    std::vector<CaptureEntry> entries;
    std::istringstream in(text);
    std::string line;
    int unit = -1, adr = -1;
    CaptureEntry open;  // strays of a command not yet answered
    bool stray = false, cut = false, have_open = false;
    // With `none` true an entry is pushed even without frames, which stands for a time-out;
    // otherwise an empty one is skipped.
    auto close = [&](bool none) {
        if (!have_open && !none) return;
        open.unit = unit;
        open.adr = adr;
        entries.push_back(open);
        open = CaptureEntry();
        have_open = false;
    };
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        std::size_t start = 0;
        while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
        if (start == line.size()) continue;
        if (line.compare(start, 2, "#!") == 0) {
            std::istringstream words(line.substr(start + 2));
            std::string word;
            words >> word;
            if (word == "unit") {
                // A new command: what came for the last one and ended nothing
                // is a time-out.
                if (have_open) close(true);
                std::string adr_word, adr_text;
                int u = -1;
                if (words >> u >> adr_word >> adr_text && adr_word == "adr") {
                    // Changed only after the close above, which stamps leftover strays with the
                    // previous unit and address. A malformed marker keeps the old values.
                    unit = u;
                    // Base 16 accepts an optional 0x prefix: "0x1A" and "1A" both give 26.
                    adr = int(std::strtol(adr_text.c_str(), nullptr, 16));
                }
            } else if (word == "stray") {
                stray = true;
            } else if (word == "cut") {
                cut = true;
            } else if (word == "none") {
                close(true);
            }
            continue;
        }
        if (line[start] == '#') continue;
        // Trailing blanks are editing noise; blanks inside a frame are a
        // unit's missing values and stay.
        std::size_t end = line.size();
        while (end > start && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
        open.frames.push_back(line.substr(start, end - start));
        have_open = true;
        // A stray leaves the entry open, so the reply joins it: stray marker, A, B gives one entry
        // with frames A and B.
        if (stray) {
            stray = false;
            continue;
        }
        open.cut = cut;
        cut = false;
        close(false);
    }
    if (have_open) close(true);
    return entries;
}

bool load_capture(const std::string& path, std::vector<CaptureEntry>& entries, std::string& error) {
    std::string text;
    if (!read_file(path, "the replay file ", text, error)) return false;
    entries = parse_capture(text);
    // A lone none marker passes, as it yields an entry without frames.
    if (entries.empty()) {
        error = "the replay file " + path + " holds no frame";
        return false;
    }
    return true;
}

}  // namespace cli
