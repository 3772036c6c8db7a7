// SPDX-License-Identifier: Apache-2.0
#include "devhost/output/table_view.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "devhost/output/json.h"
#include "devhost/output/record_json.h"
#include "devhost/output/utf8.h"
#include "devhost/store/store.h"
#include "protocol/hex.h"
#include "record/fields.h"
#include "sys/number_text.h"
#include "sys/signals.h"
#include "sys/time_text.h"

namespace devhost {

unsigned code_point_width(uint32_t c) {
    struct Range {
        uint32_t first, last;
    };
    // Combining marks and zero-width characters.
    static constexpr Range kZero[] = {
        {0x0300, 0x036F},   {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
        {0x0E31, 0x0E31},   {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1160, 0x11FF}, {0x1AB0, 0x1AFF},
        {0x1DC0, 0x1DFF},   {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x2064}, {0x20D0, 0x20FF},
        {0x302A, 0x302D},   {0x3099, 0x309A}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF},
        {0xE0100, 0xE01EF},
    };
    // East Asian wide and fullwidth: Hangul Jamo, CJK symbols and
    // ideographs, kana, Hangul syllables, compatibility ideographs, vertical
    // and small forms, fullwidth forms, emoji, the supplementary ideographs.
    static constexpr Range kWide[] = {
        {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
        {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
        {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
        {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
        {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
        {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
        {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},
        {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
        {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x3029},
        {0x302E, 0x303E},   {0x3041, 0x3098},   {0x309B, 0x33FF},   {0x3400, 0x4DBF},
        {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7A3},
        {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},
        {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4}, {0x17000, 0x18CFF}, {0x1B000, 0x1B2FF},
        {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A},
        {0x1F200, 0x1F202}, {0x1F210, 0x1F23B}, {0x1F240, 0x1F248}, {0x1F250, 0x1F251},
        {0x1F260, 0x1F265}, {0x1F300, 0x1F320}, {0x1F32D, 0x1F335}, {0x1F337, 0x1F37C},
        {0x1F37E, 0x1F393}, {0x1F3A0, 0x1F3CA}, {0x1F3CF, 0x1F3D3}, {0x1F3E0, 0x1F3F0},
        {0x1F3F4, 0x1F3F4}, {0x1F3F8, 0x1F43E}, {0x1F440, 0x1F440}, {0x1F442, 0x1F4FC},
        {0x1F4FF, 0x1F53D}, {0x1F54B, 0x1F54E}, {0x1F550, 0x1F567}, {0x1F57A, 0x1F57A},
        {0x1F595, 0x1F596}, {0x1F5A4, 0x1F5A4}, {0x1F5FB, 0x1F64F}, {0x1F680, 0x1F6C5},
        {0x1F6CC, 0x1F6CC}, {0x1F6D0, 0x1F6D2}, {0x1F6D5, 0x1F6D7}, {0x1F6EB, 0x1F6EC},
        {0x1F6F4, 0x1F6FC}, {0x1F7E0, 0x1F7EB}, {0x1F90C, 0x1F93A}, {0x1F93C, 0x1F945},
        {0x1F947, 0x1F9FF}, {0x1FA70, 0x1FAFF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
    };
    auto in = [c](const Range* r, std::size_t n) {
        std::size_t lo = 0, hi = n;  // ranges in order: a binary search
        while (lo < hi) {
            const std::size_t mid = (lo + hi) / 2;
            if (c > r[mid].last)
                lo = mid + 1;
            else if (c < r[mid].first)
                hi = mid;
            else
                return true;
        }
        return false;
    };
    if (c < 0x300) return 1;
    if (in(kZero, sizeof kZero / sizeof kZero[0])) return 0;
    return in(kWide, sizeof kWide / sizeof kWide[0]) ? 2 : 1;
}

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Calls each(code, bytes) for every code point of well-formed UTF-8 `text`
// (terminal_text's output), with the bytes it takes.
template <typename Each>
void each_code_point(const std::string& text, Each each) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        uint32_t code = s[i];
        std::size_t taken = 1;
        std::size_t len = code < 0x80 ? 1 : utf8_sequence(s, i, text.size(), taken, code);
        if (len == 0) {
            code = 0xFFFD;
            len = taken;
        }
        each(code, i, len);
        i += len;
    }
}

std::string right(const std::string& s, unsigned columns) {
    const unsigned w = display_width(s);
    return w >= columns ? s : std::string(columns - w, ' ') + s;
}

// The texts right-aligned to the widest of them.
std::vector<std::string> aligned(std::vector<std::string> texts) {
    unsigned widest = 0;
    for (const std::string& t : texts) widest = std::max(widest, display_width(t));
    for (std::string& t : texts) t = right(t, widest);
    return texts;
}

constexpr unsigned kLabel = 16;  // the label column, its indent included
constexpr unsigned kGap = 3;     // between cells

// `label` and then the cells, all as wide as the widest, as many on a line
// as fit in `width`; the lines after the first leave the label column empty.
std::string grid(const std::string& label, const std::vector<std::string>& cells, unsigned width) {
    unsigned cell = 0;
    for (const std::string& c : cells) cell = std::max(cell, display_width(c));
    std::size_t per_line = 1;
    if (width > kLabel + cell) per_line = std::max(1u, (width - kLabel + kGap) / (cell + kGap));
    std::string out = pad_to(label, kLabel);
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i > 0 && i % per_line == 0)
            out += "\n" + std::string(kLabel, ' ');
        else if (i > 0)
            out += std::string(kGap, ' ');
        const bool ends_line = (i + 1) % per_line == 0 || i + 1 == cells.size();
        out += ends_line ? cells[i] : pad_to(cells[i], cell);
    }
    return out + "\n";
}

// "1: 12.5 A" for each value, the numbers right-aligned, and after each the
// words `after` gives it (when given), lined up.
std::vector<std::string> numbered(const std::vector<std::string>& values, const char* unit,
                                  const std::vector<std::string>* after = nullptr) {
    const std::vector<std::string> v = aligned(values);
    const unsigned index_width = unsigned(std::to_string(v.size()).size());
    std::vector<std::string> cells;
    for (std::size_t i = 0; i < v.size(); ++i) {
        std::string c = right(std::to_string(i + 1), index_width) + ": " + v[i] + " " + unit;
        if (after != nullptr && !(*after)[i].empty()) c += " " + (*after)[i];
        cells.push_back(c);
    }
    return cells;
}

std::string hex_byte(unsigned b) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", b & 0xFFu);
    return buf;
}

// A rectifier module's switch-state bytes (on/off, current limit, charge
// mode) and its alarm byte, as states. Units differ on which value of the
// current-limit byte means limiting: it is shown as a byte, when set.
std::string module_states(const unsigned char* record, const rec::Place& module) {
    const rec::Place state = module.member("state");
    const unsigned on = rec::uint_at(record, state, 0);
    const unsigned limit = rec::uint_at(record, state, 1);
    const unsigned charge = rec::uint_at(record, state, 2);
    const unsigned alarm = rec::uint_at(record, module.member("alarm"));
    std::string s = on == 0 ? "on" : on == 1 ? "off" : "on/off " + hex_byte(on);
    if (limit != 0) s += ", current limit " + hex_byte(limit);
    s += charge == 0   ? ", float"
         : charge == 1 ? ", equalise"
         : charge == 2 ? ", test"
                       : ", charge mode " + hex_byte(charge);
    s += alarm == 0 ? ", normal" : alarm == 1 ? ", fault" : ", alarm " + hex_byte(alarm);
    return s;
}

// Battery currents of the fixed-point DC reply, which a mirvak_419 asks for,
// are unsigned: a discharge comes as 0 (or as what the unit makes of a
// negative number), so a 0 says so.
constexpr char kBatteryNote[] = "(fixed-point: a discharge reads 0)";

// The values of a counted f32 array of a DC group, as the table shows them:
// a count beyond the capacity means the decoder skipped them (the slots keep
// older values), so none are shown. Batteries' zeros carry kBatteryNote.
std::string dc_values(const unsigned char* record, const rec::Place& array, const char* label,
                      bool batteries, unsigned width) {
    const unsigned count = record[array.count_at];
    if (count == 0) return "";
    if (count > array.count)
        return pad_to(label, kLabel) + std::to_string(count) + " reported; the record holds " +
               std::to_string(array.count) + "\n";
    std::vector<std::string> values, notes;
    for (unsigned k = 0; k < rec::stored(record, array); ++k) {
        const float v = rec::f32_at(record, array, k);
        values.push_back(sys::shortest(v));
        notes.push_back(batteries && v == 0.0f ? kBatteryNote : "");
    }
    return grid(label, numbered(values, "A", &notes), width);
}

bool any_byte_set(const unsigned char* record, const rec::Place& block) {
    for (unsigned i = 0; i < block.size(); ++i)
        if (record[block.offset + i] != 0) return true;
    return false;
}

}  // namespace

std::string terminal_text(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    each_code_point(text, [&](uint32_t code, std::size_t at, std::size_t len) {
        const bool control = code < 0x20 || (code >= 0x7F && code <= 0x9F);
        if (control || code == 0xFFFD)
            out += kReplacement;
        else
            out.append(text, at, len);
    });
    return out;
}

unsigned display_width(const std::string& text) {
    unsigned w = 0;
    each_code_point(text,
                    [&w](uint32_t code, std::size_t, std::size_t) { w += code_point_width(code); });
    return w;
}

std::string pad_to(const std::string& text, unsigned columns) {
    const unsigned w = display_width(text);
    return w >= columns ? text : text + std::string(columns - w, ' ');
}

std::string clip_to(const std::string& text, unsigned columns) {
    if (display_width(text) <= columns) return text;
    if (columns == 0) return "";
    std::string out;
    unsigned w = 0;
    bool full = false;
    each_code_point(text, [&](uint32_t code, std::size_t at, std::size_t len) {
        const unsigned cw = code_point_width(code);
        if (full || w + cw > columns - 1) {
            full = true;
            return;
        }
        w += cw;
        out.append(text, at, len);
    });
    return out + "\xE2\x80\xA6";  // …
}

std::string record_table(const unsigned char* record, unsigned width) {
    constexpr rec::Place kChannels = rec::find("ac.acChannel");
    constexpr rec::Place kModules = rec::find("rc.rcChannel");
    constexpr rec::Place kGroups[2] = {rec::find("dc"), rec::find("dc2")};
    auto shown = [record](const rec::Place& p) { return sys::shortest(rec::f32_at(record, p)); };
    std::string out;

    // AC inputs: as many as the unit reported, of the two the record holds.
    const unsigned inputs = rec::uint_at(record, rec::find("ac.channel_count"));
    const unsigned listed = std::min(inputs, unsigned(kChannels.count));
    std::vector<std::string> phases;
    for (unsigned i = 0; i < listed; ++i)
        for (const char* m : {"a", "b", "c"})
            phases.push_back(shown(kChannels.element(i).member(m)));
    phases = aligned(phases);
    std::vector<std::string> freqs;
    for (unsigned i = 0; i < listed; ++i) freqs.push_back(shown(kChannels.element(i).member("f")));
    freqs = aligned(freqs);
    for (unsigned i = 0; i < listed; ++i)
        out += grid("  AC input " + std::to_string(i + 1),
                    {"A " + phases[3 * i] + " V", "B " + phases[3 * i + 1] + " V",
                     "C " + phases[3 * i + 2] + " V", freqs[i] + " Hz"},
                    width);
    if (inputs == 0) out += pad_to("  AC", kLabel) + "no input reported\n";
    if (inputs > kChannels.count)
        out += pad_to("  AC", kLabel) + std::to_string(inputs) +
               " inputs reported; the record holds " + std::to_string(kChannels.count) + "\n";

    // Rectifiers: their common output voltage and the modules reported, the
    // modules' states said once when they all share them.
    const unsigned modules = rec::uint_at(record, rec::find("rc.channel_count"));
    std::string rect = shown(rec::find("rc.common")) + " V, ";
    if (modules == 0) rect += "no module reported";
    if (modules > 0) rect += std::to_string(modules) + (modules == 1 ? " module" : " modules");
    if (modules > kModules.count)
        rect += " reported; the record holds " + std::to_string(kModules.count);
    std::vector<std::string> currents, states;
    for (unsigned i = 0; i < rec::stored(record, kModules); ++i) {
        const rec::Place m = kModules.element(i);
        currents.push_back(shown(m.member("value")));
        states.push_back(module_states(record, m));
    }
    // The states most modules share are said once; a module that differs
    // shows its own.
    std::string usual;
    std::size_t most = 0;
    for (const std::string& st : states) {
        const auto n = std::size_t(std::count(states.begin(), states.end(), st));
        if (n > most) {
            most = n;
            usual = st;
        }
    }
    if (!states.empty() && (most == states.size() || most >= 2)) {
        rect += most == states.size() ? (most == 1 ? ": " : ", all ") + usual
                                      : "; unless shown: " + usual;
        for (std::string& st : states)
            if (st == usual) st.clear();
    }
    out += pad_to("  rectifiers", kLabel) + rect + "\n";
    if (!currents.empty()) out += grid("    modules", numbered(currents, "A", &states), width);

    // DC groups: the first always, the second once the unit reported one.
    for (unsigned i = 0; i < 2; ++i) {
        const rec::Place& g = kGroups[i];
        if (i == 1 && !any_byte_set(record, g)) continue;
        out += pad_to("  DC " + std::to_string(i + 1), kLabel) + shown(g.member("out_v")) +
               " V   " + shown(g.member("out_i")) + " A\n";
        out += dc_values(record, g.member("m_value"), "    batteries", true, width);
        out += dc_values(record, g.member("n_value"), "    branches", false, width);
    }
    return out;
}

std::string level_text(int level) { return sys::level_text(level); }

std::string shortest_numbers(const std::string& text) {
    const auto digit = [&text](std::size_t i) {
        return i < text.size() && text[i] >= '0' && text[i] <= '9';
    };
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        // A number starts at a digit that does not go on from a word or
        // another number; it is decimal when a point and a digit follow.
        const bool starts = digit(i) && (i == 0 || (!digit(i - 1) && text[i - 1] != '.' &&
                                                    !std::isalpha((unsigned char)text[i - 1])));
        std::size_t end = i;
        while (starts && digit(end)) ++end;
        if (!starts || end >= text.size() || text[end] != '.' || !digit(end + 1)) {
            out += text[i++];
            continue;
        }
        for (++end; digit(end);) ++end;
        out += sys::shortest(std::strtof(text.substr(i, end - i).c_str(), nullptr));
        i = end;
    }
    return out;
}

bool colour_wanted(int fd) {
    const char* no_colour = std::getenv("NO_COLOR");
    if (no_colour != nullptr && no_colour[0] != '\0') return false;
    const char* term = std::getenv("TERM");
    if (term == nullptr || term[0] == '\0' || std::strcmp(term, "dumb") == 0) return false;
    return ::isatty(fd) == 1;
}

unsigned terminal_width(int fd) {
    winsize ws{};
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 40) return ws.ws_col;
    return 80;
}

namespace {

std::string unit_name(const EventHead& e) { return "unit " + std::to_string(e.unit + 1); }

// The wire frame without its CR, for people.
std::string printable_wire(const std::string& wire) {
    std::string s = wire;
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
    return s;
}

// The lines of `text`, without their newlines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        out.push_back(text.substr(at, nl - at));
    if (at < text.size()) out.push_back(text.substr(at));
    return out;
}

// Alternate screen and hidden cursor; the way back.
constexpr char kEnterScreen[] = "\x1b[?1049h\x1b[?25l";
constexpr char kLeaveScreen[] = "\x1b[?25h\x1b[?1049l";
// Story lines a redrawn screen keeps, to show again when it is left.
constexpr std::size_t kStoryLines = 2000;

}  // namespace

TableSink::~TableSink() { end(); }

std::string TableSink::paint(const char* sgr, const std::string& s) const {
    return look_.colour && sgr != nullptr ? "\x1b[" + std::string(sgr) + "m" + s + "\x1b[0m" : s;
}

void TableSink::write(const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), out_);
    std::fflush(out_);
}

void TableSink::text(const std::string& s) { write(s.empty() || s.back() != '\n' ? s + "\n" : s); }

// The latest event's time; its wall clock sets what the run's seconds show
// (in a replay, the time the capture recorded).
void TableSink::at(const EventHead& e) {
    now_ = std::max(now_, e.t);
    if (e.wall != 0) look_.wall_start = e.wall - e.t;
}

std::string TableSink::clock(double t) const {
    return sys::local_clock(look_.wall_start + t, true);
}

void TableSink::note(const std::string& line, const char* sgr) {
    if (!look_.redraw) {
        text(paint(sgr, line));
        return;
    }
    story_.push_back({line, sgr});
    if (story_.size() > kStoryLines) {
        story_.pop_front();
        ++story_dropped_;
    }
    redraw();
}

std::string TableSink::heard_line(const UnitView& u, bool relative) const {
    if (u.heard < 0) return "  not heard yet";
    if (!relative) return "  last heard " + clock(u.heard);
    return "  last heard " + sys::duration(now_ - u.heard) + " ago (" + clock(u.heard) + ")";
}

// One line an alarm start or end, in columns: the name padded to a common
// display width so that the descriptions line up whatever its script.
void TableSink::alarm(const AlarmEvent& e) {
    at(e);
    const AlarmReport& r = e.report;
    if (!r.started && !r.ended) return;
    const auto key = std::make_pair(e.unit, r.key);
    if (r.started)
        levels_[key] = r.level;
    else
        levels_.erase(key);
    constexpr unsigned kNameColumns = 36;
    note(clock(e.t) + "  " + (r.started ? "ALARM START  " : "ALARM END    ") +
             pad_to(unit_name(e), 8) + pad_to(level_text(r.level), 20) + terminal_text(r.id) +
             "  " + pad_to(terminal_text(r.name), kNameColumns) + "  " +
             terminal_text(shortest_numbers(r.description)),
         r.started ? "1;31" : "1;32");
}

std::vector<TableSink::Note> TableSink::active_alarms(const HistoryEvent& e) const {
    std::vector<Note> out;
    if (e.active.empty()) out.push_back({"  alarms active: none", nullptr});
    if (!e.active.empty()) out.push_back({"  alarms active:", nullptr});
    for (const auto& a : e.active) {
        const auto level = levels_.find(std::make_pair(e.unit, a.first));
        std::string line = "    " + terminal_text(a.first) + "  ";
        line += pad_to(level != levels_.end() ? level_text(level->second) : "", 18);
        out.push_back({line + "  " + terminal_text(a.second), "31"});
    }
    return out;
}

// The round as a whole, now that its alarms have been evaluated.
void TableSink::history(const HistoryEvent& e) {
    at(e);
    flush_repeats(e);
    const bool full = e.record.size() == store::kRecordBytes;
    UnitView& u = units_[e.unit];
    u.head = unit_name(e) + " (data id " + std::to_string(e.data_id) + ")  ";
    const auto where = where_.find(e.unit);
    if (where != where_.end()) u.head += where->second + "  ";
    u.head += e.from_cache ? "record from cache" : "round " + std::to_string(e.round);
    if (!e.from_cache) u.rounds = e.round;
    if (full) u.head += "  " + record_time(e.record.data());
    u.body = full ? record_table(e.record.data(), size().first) : "";
    u.alarms = active_alarms(e);
    if (!e.from_cache) u.heard = e.t;
    char buf[128];
    std::snprintf(buf, sizeof buf, "round %ld, %d exchanges in %.0f ms", e.round, e.exchanges,
                  e.round_ms);
    if (!e.from_cache) u.round = buf;
    if (look_.redraw) {
        redraw();
        return;
    }
    std::string block = paint("1", u.head) + "\n" + heard_line(u, false) + "\n" + u.body;
    for (const Note& n : u.alarms) block += paint(n.sgr, n.text) + "\n";
    text(block);
    if (!e.from_cache)
        std::fprintf(progress_, "devhost: unit %d (data id %u): %s\n", e.unit + 1, e.data_id, buf);
}

void TableSink::query(const QueryEvent& e) {
    at(e);
    note(clock(e.t) + "  " + unit_name(e) + " query " + terminal_text(e.name) + ": " +
             (e.answered ? sys::shortest(e.value) : "refused: " + terminal_text(e.refusal)),
         nullptr);
}

void TableSink::control(const ControlEvent& e) {
    at(e);
    std::string s = clock(e.t) + "  " + unit_name(e) + " control " + std::to_string(e.code) + ":" +
                    terminal_text(e.request) + " -> result " + std::to_string(e.result) +
                    (e.sent ? ", sent" : ", nothing sent");
    if (e.sent) s += e.answered ? ", answered" : ", no answer";
    s += ", read back " + std::to_string(e.readback);
    note(s, nullptr);
}

void TableSink::error_line(const EventHead& e, const std::string& reason, long repeats) {
    std::string s = clock(e.t) + "  " + unit_name(e) + " error: " + terminal_text(reason);
    if (repeats > 0)
        s += " (repeated " + std::to_string(repeats) + (repeats == 1 ? " time" : " times") +
             " in the last minute)";
    note(s, "33");
}

void TableSink::flush_repeats(const EventHead& e) {
    const auto r = repeats_.find(e.unit);
    if (r == repeats_.end()) return;
    if (r->second.count > 0) error_line(e, r->second.reason, r->second.count);
    repeats_.erase(r);
}

void TableSink::error(const ErrorEvent& e) {
    at(e);
    constexpr double kWindowSeconds = 60;
    const auto r = repeats_.find(e.unit);
    if (r != repeats_.end() && r->second.reason == e.reason) {
        ++r->second.count;
        if (e.t - r->second.shown_at < kWindowSeconds) {
            if (look_.redraw) redraw();  // the time moves on, and when the unit was heard
            return;
        }
        // The minute is over: its count, and a new minute from here.
        error_line(e, e.reason, r->second.count);
        r->second = Repeats{e.reason, e.t, 0};
        return;
    }
    flush_repeats(e);
    error_line(e, e.reason, 0);
    repeats_[e.unit] = Repeats{e.reason, e.t, 0};
}

void TableSink::command(const CommandEvent& e) {
    at(e);
    if (trace_)
        note("  > " + yd::hex2(e.cid1) + "/" + yd::hex2(e.cid2) + " " + yd::hex(e.info) + "  " +
                 printable_wire(e.wire),
             nullptr);
}

void TableSink::reply(const ReplyEvent& e) {
    at(e);
    units_[e.unit].heard = e.t;
    if (trace_)
        note("  < " + yd::hex2(e.cid1) + " rtn " + yd::hex2(e.rtn) + " " + yd::hex(e.info),
             nullptr);
}

void TableSink::progress(const ProgressEvent& e) {
    at(e);
    if (look_.redraw)
        note(clock(e.t) + "  devhost: " + terminal_text(e.text), nullptr);
    else
        std::fprintf(progress_, "devhost: %s\n", e.text.c_str());
}

std::string TableSink::screen_head() const {
    std::string head = "devhost  " + clock(now_) + "  " + std::to_string(units_.size()) +
                       (units_.size() == 1 ? " unit" : " units");
    if (look_.recording) head += "  \u25CF rec";
    // Past some three years, no limit worth a count down.
    if (look_.seconds > 0 && look_.seconds < 1e8)
        head += "  " + sys::duration(std::ceil(look_.seconds - now_)) + " left";
    if (look_.rounds > 0) {
        long least = units_.empty() ? 0 : units_.begin()->second.rounds;
        for (const auto& [index, u] : units_) least = std::min(least, u.rounds);
        head += "  " + std::to_string(least) + " of " + std::to_string(look_.rounds) +
                (look_.rounds == 1 ? " round" : " rounds");
    }
    return keys_raw_ ? head + "  (q quits)" : head;
}

std::vector<TableSink::Note> TableSink::screen(unsigned columns, unsigned rows) const {
    std::vector<Note> top;
    top.push_back({screen_head(), "1"});
    for (const auto& [index, u] : units_) {
        if (u.head.empty()) {  // heard, no round yet
            const auto where = where_.find(index);
            top.push_back({"unit " + std::to_string(index + 1) + "  " +
                               (where != where_.end() ? where->second + "  " : "") + "no round yet",
                           "1"});
            top.push_back({heard_line(u, true), nullptr});
            continue;
        }
        top.push_back({u.head, "1"});
        top.push_back({heard_line(u, true) + (u.round.empty() ? "" : "; " + u.round), nullptr});
        for (const std::string& l : lines_of(u.body)) top.push_back({l, nullptr});
        top.insert(top.end(), u.alarms.begin(), u.alarms.end());
    }
    std::vector<Note> out;
    if (rows == 0) return out;
    // The units first; what does not fit, counted on the last row.
    if (top.size() > rows) {
        out.assign(top.begin(), top.begin() + (rows - 1));
        out.push_back({"+" + std::to_string(top.size() - (rows - 1)) +
                           " more lines (a taller terminal shows them)",
                       "7"});
    } else {
        out = top;
        // Below them, the latest of the story that fit after a title.
        const std::size_t room = rows - out.size();
        if (room >= 2 && !story_.empty()) {
            const std::size_t shown = std::min(room - 1, story_.size());
            const std::size_t hidden = story_.size() - shown + std::size_t(story_dropped_);
            out.push_back(
                {hidden > 0 ? "events (+" + std::to_string(hidden) + " more before)" : "events",
                 "1"});
            out.insert(out.end(), story_.end() - long(shown), story_.end());
        }
    }
    for (Note& n : out) n.text = clip_to(n.text, columns);
    return out;
}

std::pair<unsigned, unsigned> TableSink::size() const {
    winsize ws{};
    if (look_.redraw && look_.terminal >= 0 && ::ioctl(look_.terminal, TIOCGWINSZ, &ws) == 0 &&
        ws.ws_col > 0 && ws.ws_row > 0)
        return {ws.ws_col, ws.ws_row};
    return {look_.width, look_.height};
}

void TableSink::redraw() {
    if (!on_screen_) begin();
    take_stderr();
    const auto [columns, rows] = size();
    // Home, each line cleared to its end, the rest of the screen cleared;
    // no newline after the last row, which would scroll.
    std::string s = "\x1b[H";
    const std::vector<Note> lines = screen(columns, rows);
    for (std::size_t i = 0; i < lines.size(); ++i)
        s += paint(lines[i].sgr, lines[i].text) + "\x1b[K" + (i + 1 < lines.size() ? "\n" : "");
    write(s + "\x1b[J");
}

void TableSink::describe_unit(int unit, unsigned address, const std::string& port) {
    where_[unit] = "address " + std::to_string(address) + ", " + terminal_text(port);
    units_[unit];  // shown from the start, not heard yet
}

void TableSink::keys_raw() {
    if (look_.keys < 0 || ::tcgetattr(look_.keys, &keys_saved_) != 0) return;
    // Each key as it is pressed, unechoed; ^C still stops the run. A read
    // never waits: the loop reads only what its wait found.
    termios raw = keys_saved_;
    raw.c_lflag &= tcflag_t(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    keys_raw_ = ::tcsetattr(look_.keys, TCSANOW, &raw) == 0;
}

void TableSink::keys_back() {
    if (!keys_raw_) return;
    ::tcsetattr(look_.keys, TCSANOW, &keys_saved_);
    keys_raw_ = false;
}

bool TableSink::read_keys() {
    if (!keys_raw_) return false;
    char buf[64];
    const ssize_t n = ::read(look_.keys, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return false;
    if (n <= 0) {  // hung up: nothing more to read, and nothing to put back
        keys_raw_ = false;
        return false;
    }
    return std::find_if(buf, buf + n, [](char c) { return c == 'q' || c == 'Q'; }) != buf + n;
}

void TableSink::begin() {
    on_screen_ = true;
    write(kEnterScreen);
    keys_raw();
    if (look_.terminal < 0) return;
    sys::set_last_words(look_.terminal, kLeaveScreen, kEnterScreen);
    // Standard error (and the plug-in's standard output) on this same
    // terminal would be wiped by the next redraw: they go to a pipe read at
    // each redraw instead.
    struct stat term {};
    if (::fstat(look_.terminal, &term) != 0) return;
    auto same_terminal = [&term](int fd) {
        struct stat st {};
        return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == term.st_rdev;
    };
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        if (fd == look_.terminal || !same_terminal(fd)) continue;
        const int saved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (saved < 0) continue;
        if (::dup2(p[1], fd) < 0) {
            ::close(saved);
            continue;
        }
        saved_[fd] = saved;
    }
    ::close(p[1]);
    if (saved_[STDOUT_FILENO] < 0 && saved_[STDERR_FILENO] < 0)
        ::close(p[0]);
    else
        stderr_pipe_ = p[0];
}

void TableSink::take_stderr() {
    if (stderr_pipe_ < 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(stderr_pipe_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        stderr_rest_.append(buf, std::size_t(n));
    }
    for (std::size_t nl; (nl = stderr_rest_.find('\n')) != std::string::npos;) {
        story_.push_back({clock(now_) + "  " + terminal_text(stderr_rest_.substr(0, nl)), nullptr});
        stderr_rest_.erase(0, nl + 1);
    }
    while (story_.size() > kStoryLines) {
        story_.pop_front();
        ++story_dropped_;
    }
}

void TableSink::end() {
    if (!on_screen_) return;
    take_stderr();  // flushes both streams too
    if (!stderr_rest_.empty())
        story_.push_back({clock(now_) + "  " + terminal_text(stderr_rest_), nullptr});
    stderr_rest_.clear();
    if (stderr_pipe_ >= 0) {
        for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
            if (saved_[fd] < 0) continue;
            ::dup2(saved_[fd], fd);
            ::close(saved_[fd]);
            saved_[fd] = -1;
        }
        ::close(stderr_pipe_);
        stderr_pipe_ = -1;
    }
    sys::set_last_words(-1, nullptr);
    keys_back();
    on_screen_ = false;
    // Back on the terminal's own screen: the units as last drawn and the
    // story kept.
    std::string s = kLeaveScreen;
    for (const auto& [index, u] : units_) {
        if (u.head.empty()) continue;
        s += paint("1", u.head) + "\n" + heard_line(u, false) + "\n" + u.body;
        for (const Note& n : u.alarms) s += paint(n.sgr, n.text) + "\n";
    }
    if (story_dropped_ > 0)
        s += "(" + std::to_string(story_dropped_) + " earlier event lines not kept)\n";
    for (const Note& n : story_) s += paint(n.sgr, n.text) + "\n";
    write(s);
}

}  // namespace devhost
