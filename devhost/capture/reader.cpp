// SPDX-License-Identifier: Apache-2.0
#include "devhost/capture/reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

#include "devhost/output/json.h"
#include "protocol/hex.h"
#include "protocol/yd1363.h"
#include "sys/parse.h"
#include "sys/read_file.h"

namespace devhost {

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string capture_frame_line(const std::string& frame) {
    const bool plain = !frame.empty() && !blank(frame.front()) && frame.front() != '#' &&
                       !blank(frame.back()) && frame.find_first_of("\r\n") == std::string::npos;
    if (plain) return frame;
    return "#! hex " + yd::hex(reinterpret_cast<const unsigned char*>(frame.data()), frame.size());
}

namespace {

// The reader's state between lines: the unit the entries answer, and the
// entry being filled.
class CaptureReader {
public:
    explicit CaptureReader(std::vector<CaptureEntry>& entries) : entries_(entries) {}

    // One "#! ..." marker (the words after "#!"); false with `why` when it
    // is refused.
    bool marker(std::istringstream& words, std::string& why);
    // One frame line, without its trailing blanks and CRs.
    bool frame_line(const std::string& frame, std::string& why);
    void end() {
        if (have_open_) close(true);
    }

private:
    void close(bool none);
    void take(std::string frame);
    void unit_marker(std::istringstream& words);

    std::vector<CaptureEntry>& entries_;
    int unit_ = -1, adr_ = -1;
    long long data_id_ = -1;
    double time_ = -1, next_time_ = -1;  // when the command went out ("#! at")
    CaptureEntry open_;  // strays of a command not yet answered
    bool stray_ = false, cut_ = false, have_open_ = false;
};

void CaptureReader::close(bool none) {
    if (!have_open_ && !none) return;
    open_.unit = unit_;
    open_.adr = adr_;
    open_.data_id = data_id_;
    open_.time = time_;
    entries_.push_back(open_);
    open_ = CaptureEntry();
    have_open_ = false;
}

// A frame line (or a hex frame) taken as the next frame.
void CaptureReader::take(std::string frame) {
    open_.frames.push_back(std::move(frame));
    have_open_ = true;
    if (stray_) {
        stray_ = false;
        return;
    }
    open_.cut = cut_;
    cut_ = false;
    close(false);
}

// "#! unit U adr 0xAA CC/DD [data_id N]": a new command. What came for the
// last one and ended nothing is a time-out.
void CaptureReader::unit_marker(std::istringstream& words) {
    if (have_open_) close(true);
    std::string adr_word, adr_text, command, id_word;
    int u = -1;
    if (words >> u >> adr_word >> adr_text && adr_word == "adr") {
        unit_ = u;
        adr_ = int(std::strtol(adr_text.c_str(), nullptr, 16));
        unsigned long long id = 0;
        data_id_ = words >> command >> id_word >> id && id_word == "data_id" && id <= 0xFFFFFFFFull
                       ? (long long)id
                       : -1;
    }
    time_ = next_time_;
    next_time_ = -1;
}

bool CaptureReader::marker(std::istringstream& words, std::string& why) {
    std::string word;
    words >> word;
    if (word == "unit") {
        unit_marker(words);
    } else if (word == "at") {
        std::string text;
        double t = 0;
        // A time that does not read is no time: the entries still replay.
        next_time_ = words >> text && sys::parse_time(text, t) ? t : -1;
    } else if (word == "stray") {
        stray_ = true;
    } else if (word == "cut") {
        cut_ = true;
    } else if (word == "none") {
        close(true);
    } else if (word == "hex") {
        std::string digits;
        words >> digits;
        if (digits.size() % 2 != 0 || std::any_of(digits.begin(), digits.end(),
                                                  [](char c) { return yd::hex_value(c) < 0; })) {
            why = "a hex frame that is not hex";
            return false;
        }
        if (digits.size() / 2 > yd::kMaxFrameRead || digits.empty()) {
            why = "a hex frame of " + std::to_string(digits.size() / 2) +
                  " bytes (a frame has 1 to " + std::to_string(yd::kMaxFrameRead) + ")";
            return false;
        }
        std::string frame;
        for (std::size_t i = 0; i < digits.size(); i += 2)
            frame.push_back(char(yd::hex_value(digits[i]) << 4 | yd::hex_value(digits[i + 1])));
        take(std::move(frame));
    }
    return true;
}

bool CaptureReader::frame_line(const std::string& frame, std::string& why) {
    // The frame layer reads no more of a frame (its EOI is the CR this line
    // may have had; the last character may be the one that made a frame too
    // long).
    if (frame.size() > yd::kMaxFrameRead) {
        why = std::to_string(frame.size()) + " characters, longer than any frame (" +
              std::to_string(yd::kMaxFrameRead) + " without its CR)";
        return false;
    }
    take(frame);
    return true;
}

}  // namespace

bool parse_capture(const std::string& text, const std::string& origin,
                   std::vector<CaptureEntry>& entries, std::string& error) {
    entries.clear();
    CaptureReader reader(entries);
    std::istringstream in(text);
    std::string line, why;
    for (std::size_t number = 1; std::getline(in, line); ++number) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        std::size_t start = 0;
        while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
        if (start == line.size()) continue;
        bool taken = true;
        if (line.compare(start, 2, "#!") == 0) {
            std::istringstream words(line.substr(start + 2));
            taken = reader.marker(words, why);
        } else if (line[start] != '#') {
            // Trailing blanks and CRs, in any mix, are editing noise; blanks
            // inside a frame are a unit's missing values and stay.
            std::size_t end = line.size();
            while (end > start &&
                   (line[end - 1] == ' ' || line[end - 1] == '\t' || line[end - 1] == '\r'))
                --end;
            if (end > start) taken = reader.frame_line(line.substr(start, end - start), why);
        }
        if (!taken) {
            error = origin + ", line " + std::to_string(number) + ": " + why;
            entries.clear();
            return false;
        }
    }
    reader.end();
    return true;
}

bool load_capture(const std::string& path, std::vector<CaptureEntry>& entries, std::string& error) {
    std::string text;
    if (!sys::read_file(path, "the replay file ", kCaptureFileMax, text, error)) return false;
    if (!parse_capture(text, "the replay file " + path, entries, error)) return false;
    if (entries.empty()) {
        error = "the replay file " + path + " holds no frame";
        return false;
    }
    return true;
}

bool match_capture_units(std::vector<CaptureEntry>& entries, const std::vector<ReplayUnit>& units,
                         const std::string& origin, std::vector<std::string>& warnings,
                         std::string& error) {
    warnings.clear();
    // The capture's units, in the order of their numbers.
    struct Part {
        int unit;
        int adr;
        long long data_id;
        int to;  // the settings' unit it is, -1 for none
    };
    std::vector<Part> parts;
    auto part_of = [&](const CaptureEntry& e) {
        return std::find_if(parts.begin(), parts.end(),
                            [&](const Part& p) { return p.unit == e.unit && p.adr == e.adr; });
    };
    bool any = false;  // entries for any command: they serve every unit
    for (const CaptureEntry& e : entries) {
        if (e.unit < 0) {
            any = true;
            continue;
        }
        const auto it = part_of(e);
        if (it == parts.end())
            parts.push_back(Part{e.unit, e.adr, e.data_id, -1});
        else if (it->data_id < 0)
            it->data_id = e.data_id;
    }
    if (parts.empty()) return true;
    std::stable_sort(parts.begin(), parts.end(),
                     [](const Part& a, const Part& b) { return a.unit < b.unit; });
    // Two passes: address and data id, then the address alone, in order.
    std::vector<bool> taken(units.size(), false);
    for (const bool by_id : {true, false})
        for (std::size_t i = 0; i < units.size(); ++i)
            for (Part& p : parts) {
                if (taken[i] || p.to >= 0 || p.adr != units[i].address ||
                    (by_id && p.data_id != (long long)units[i].data_id))
                    continue;
                p.to = int(i);
                taken[i] = true;
            }
    auto unit_text = [&](std::size_t i) {
        return "unit " + std::to_string(i + 1) + " at address " + std::to_string(units[i].address) +
               " (data id " + std::to_string(units[i].data_id) + ")";
    };
    // Addresses as the settings write them.
    std::set<int> held;
    for (const Part& p : parts) held.insert(p.adr);
    std::string addresses;
    for (int a : held) addresses += (addresses.empty() ? "" : ", ") + std::to_string(a);
    const std::string at = "at address" + std::string(held.size() == 1 ? " " : "es ") + addresses;
    if (!any && std::find(taken.begin(), taken.end(), true) == taken.end()) {
        std::string all;
        for (std::size_t i = 0; i < units.size(); ++i) all += (i == 0 ? "" : ", ") + unit_text(i);
        error = origin + " has no part for " + all + ": its units are " + at;
        return false;
    }
    for (std::size_t i = 0; i < units.size() && !any; ++i)
        if (!taken[i])
            warnings.push_back(origin + " has no part for " + unit_text(i) +
                               ", which ends at its first command (its units are " + at + ")");
    for (const Part& p : parts)
        if (p.to < 0)
            warnings.push_back(origin + ": its unit " + std::to_string(p.unit + 1) + " (address " +
                               std::to_string(p.adr) +
                               ") is no unit of the settings and is not replayed");
    std::vector<CaptureEntry> kept;
    for (CaptureEntry& e : entries) {
        if (e.unit >= 0) {
            const int to = part_of(e)->to;
            if (to < 0) continue;
            e.unit = to;
        }
        kept.push_back(std::move(e));
    }
    entries = std::move(kept);
    return true;
}

}  // namespace devhost
