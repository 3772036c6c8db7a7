// SPDX-License-Identifier: Apache-2.0
#include "devhost/output/table_view.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "devhost/output/json.h"
#include "record/fields.h"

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

// A NaN is shown as "nan" whatever its sign bit: the sign means nothing here,
// and a single's NaN does not keep it when widened on every target (MIPS).
std::string fmt(const char* format, double v) {
    if (std::isnan(v)) v = std::numeric_limits<double>::quiet_NaN();
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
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

// "1: 12.0 A" for each value, the numbers right-aligned; `marks` (when
// given) adds "!" after the values it flags.
std::vector<std::string> numbered(const std::vector<std::string>& values, const char* unit,
                                  const std::vector<bool>* marks = nullptr) {
    const std::vector<std::string> v = aligned(values);
    const unsigned index_width = unsigned(std::to_string(v.size()).size());
    std::vector<std::string> cells;
    for (std::size_t i = 0; i < v.size(); ++i) {
        std::string c = right(std::to_string(i + 1), index_width) + ": " + v[i] + " " + unit;
        if (marks != nullptr && (*marks)[i]) c += "!";
        cells.push_back(c);
    }
    return cells;
}

// The values of a counted f32 array of a DC group, as the table shows them:
// a count beyond the capacity means the decoder skipped them (the slots keep
// older values), so none are shown.
std::string dc_values(const unsigned char* record, const rec::Place& array, const char* label,
                      unsigned width) {
    const unsigned count = record[array.count_at];
    if (count == 0) return "";
    if (count > array.count)
        return pad_to(label, kLabel) + std::to_string(count) + " reported; the record holds " +
               std::to_string(array.count) + "\n";
    std::vector<std::string> values;
    for (unsigned k = 0; k < rec::stored(record, array); ++k)
        values.push_back(fmt("%.1f", double(rec::f32_at(record, array, k))));
    return grid(label, numbered(values, "A"), width);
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

std::string record_table(const unsigned char* record, unsigned width) {
    constexpr rec::Place kChannels = rec::find("ac.acChannel");
    constexpr rec::Place kModules = rec::find("rc.rcChannel");
    constexpr rec::Place kGroups[2] = {rec::find("dc"), rec::find("dc2")};
    auto f32 = [record](const rec::Place& p) { return double(rec::f32_at(record, p)); };
    std::string out;

    // AC inputs: as many as the unit reported, of the two the record holds.
    const unsigned inputs = rec::uint_at(record, rec::find("ac.channel_count"));
    const unsigned shown = std::min(inputs, unsigned(kChannels.count));
    std::vector<std::string> phases;
    for (unsigned i = 0; i < shown; ++i)
        for (const char* m : {"a", "b", "c"})
            phases.push_back(fmt("%.1f", f32(kChannels.element(i).member(m))));
    phases = aligned(phases);
    std::vector<std::string> freqs;
    for (unsigned i = 0; i < shown; ++i)
        freqs.push_back(fmt("%.2f", f32(kChannels.element(i).member("f"))));
    freqs = aligned(freqs);
    for (unsigned i = 0; i < shown; ++i)
        out += grid("  AC input " + std::to_string(i + 1),
                    {"A " + phases[3 * i] + " V", "B " + phases[3 * i + 1] + " V",
                     "C " + phases[3 * i + 2] + " V", freqs[i] + " Hz"},
                    width);
    if (inputs == 0) out += pad_to("  AC", kLabel) + "no input reported\n";
    if (inputs > kChannels.count)
        out += pad_to("  AC", kLabel) + std::to_string(inputs) +
               " inputs reported; the record holds " + std::to_string(kChannels.count) + "\n";

    // Rectifiers: their common output voltage and the modules reported.
    const unsigned modules = rec::uint_at(record, rec::find("rc.channel_count"));
    std::string rect = fmt("%.1f V, ", f32(rec::find("rc.common")));
    if (modules == 0) rect += "no module reported";
    if (modules > 0) rect += std::to_string(modules) + (modules == 1 ? " module" : " modules");
    if (modules > kModules.count)
        rect += " reported; the record holds " + std::to_string(kModules.count);
    std::vector<std::string> currents;
    std::vector<bool> alarmed;
    bool any_alarm = false;
    for (unsigned i = 0; i < rec::stored(record, kModules); ++i) {
        const rec::Place m = kModules.element(i);
        currents.push_back(fmt("%.1f", f32(m.member("value"))));
        alarmed.push_back(rec::uint_at(record, m.member("alarm")) != 0);
        any_alarm = any_alarm || alarmed.back();
    }
    if (any_alarm) rect += " (! alarm byte set)";
    out += pad_to("  rectifiers", kLabel) + rect + "\n";
    if (!currents.empty()) out += grid("    modules", numbered(currents, "A", &alarmed), width);

    // DC groups: the first always, the second once the unit reported one.
    for (unsigned i = 0; i < 2; ++i) {
        const rec::Place& g = kGroups[i];
        if (i == 1 && !any_byte_set(record, g)) continue;
        out += pad_to("  DC " + std::to_string(i + 1), kLabel) +
               fmt("%.2f V", f32(g.member("out_v"))) + fmt("   %.2f A", f32(g.member("out_i"))) +
               "\n";
        out += dc_values(record, g.member("m_value"), "    batteries", width);
        out += dc_values(record, g.member("n_value"), "    branches", width);
    }
    return out;
}

}  // namespace devhost
