#include "devhost/cli_sources.h"

#include <cerrno>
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

std::vector<std::string> parse_capture(const std::string& text) {
    std::vector<std::string> frames;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        std::size_t start = 0;
        while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
        if (start == line.size() || line[start] == '#') continue;
        // Trailing blanks are editing noise; blanks inside a frame are a
        // unit's missing values and stay.
        std::size_t end = line.size();
        while (end > start && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
        frames.push_back(line.substr(start, end - start));
    }
    return frames;
}

bool load_capture(const std::string& path, std::vector<std::string>& frames, std::string& error) {
    std::string text;
    if (!read_file(path, "the replay file ", text, error)) return false;
    frames = parse_capture(text);
    if (frames.empty()) {
        error = "the replay file " + path + " holds no frame";
        return false;
    }
    return true;
}

}  // namespace cli
