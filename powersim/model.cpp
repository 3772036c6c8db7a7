// SPDX-License-Identifier: Apache-2.0
#include "powersim/model.h"

#include <cstdlib>

namespace powersim {

// Fields not set here keep the defaults of their structs: alarm bytes are 0, modules are on and in
// float charge, and the fuse lists are empty, so a number as a fuse index does not resolve on
// these values.
Values default_values() {
    Values v;
    AcInput in;
    in.a = in.b = in.c = 220.0f;
    in.f = 50.0f;
    v.ac.inputs = {in, in};
    v.ac.common[0] = v.ac.common[1] = v.ac.common[2] = 10.0f;
    v.ac.switches = {0, 0};
    v.rect.common = 53.5f;
    Module m;
    m.value = 12.5f;
    v.rect.modules.assign(4, m);
    DcGroup g;
    g.voltage = 53.5f;
    // The figures agree with each other: four modules of 12.5 give 50, and m (25 + 25) and n (10 +
    // 15 + 25) each add up to 50 too.
    g.current = 50.0f;
    g.m = {Reading(25.0f), Reading(25.0f)};
    g.n = {Reading(10.0f), Reading(15.0f), Reading(25.0f)};
    v.dc = {g};
    return v;
}

namespace {

// Keeps empty parts: an empty path gives one empty part, and "ac..a" gives three, the middle one
// empty. An empty part matches no name and is refused as an index.
std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (;;) {
        const auto dot = path.find('.', start);
        parts.push_back(path.substr(start, dot - start));
        if (dot == std::string::npos) return parts;
        start = dot + 1;
    }
}

// Walks a path part by part, collecting error text in one place.
class Walker {
public:
    Walker(const std::string& path, std::vector<Slot>& slots, std::string& error)
        : path_(path), parts_(split(path)), slots_(slots), error_(error) {}

    std::size_t size() const { return parts_.size(); }
    // A path that is too short gets false here, so it falls through to unknown() instead of
    // reading past parts_.
    bool is(std::size_t i, const char* name) const { return i < parts_.size() && parts_[i] == name; }
    bool last(std::size_t i) const { return i + 1 == parts_.size(); }

    // The indices part i names in a list of n, or false.
    bool indices(std::size_t i, std::size_t n, std::vector<std::size_t>& out) {
        out.clear();
        if (i >= parts_.size()) return fail("an index is missing");
        const std::string& p = parts_[i];
        if (p == "*") {
            for (std::size_t k = 0; k < n; ++k) out.push_back(k);
            return true;
        }
        char* end = nullptr;
        const unsigned long k = p.empty() ? 0 : std::strtoul(p.c_str(), &end, 10);
        // strtoul would take a sign and wrap "-1" to a huge number, so signs are refused; "1x"
        // leaves `end` on the x. The empty part is tested first because `end` is still null then.
        // A number too large for the type comes back as the largest one and fails the range check
        // below.
        if (p.empty() || *end != '\0' || p[0] == '-' || p[0] == '+')
            return fail("'" + p + "' is not an index");
        if (k >= n) return fail("index " + p + " is out of range (" + std::to_string(n) + " there)");
        out.push_back(k);
        return true;
    }

    bool reading(std::size_t i, Reading& r) {
        // Refuses parts left over after the value, as in "rect.common.0".
        if (!last(i)) return unknown();
        slots_.push_back(Slot{&r, nullptr});
        return true;
    }
    bool byte(std::size_t i, uint8_t& b) {
        if (!last(i)) return unknown();
        slots_.push_back(Slot{nullptr, &b});
        return true;
    }

    // An entry of a list (bytes or readings) addressed by the index at part i.
    template <class T>
    bool entries(std::size_t i, T* list, std::size_t n, bool (Walker::*one)(std::size_t, T&)) {
        // `one` gets the same part number as the index, so its last() check makes the index the
        // end of the path: in "rect.modules.*.state.0" that is part 4.
        std::vector<std::size_t> ks;
        if (!indices(i, n, ks)) return false;
        for (std::size_t k : ks)
            if (!(this->*one)(i, list[k])) return false;
        return true;
    }
    bool bytes(std::size_t i, uint8_t* list, std::size_t n) {
        return entries(i, list, n, &Walker::byte);
    }
    bool readings(std::size_t i, Reading* list, std::size_t n) {
        return entries(i, list, n, &Walker::reading);
    }

    // Every entry of a list that the index at part i names, handed to `leaf`.
    template <class T, class Leaf>
    bool each(std::size_t i, std::vector<T>& list, Leaf leaf) {
        // `leaf` checks the rest of the path again for each entry, since entries may differ: with
        // "ac.inputs.*.fuses.2", one input with only two fuse bytes fails the whole path.
        std::vector<std::size_t> ks;
        if (!indices(i, list.size(), ks)) return false;
        for (std::size_t k : ks)
            if (!leaf(list[k])) return false;
        return true;
    }

    bool unknown() { return fail("no such value"); }
    bool fail(const std::string& why) {
        error_ = "path '" + path_ + "': " + why;
        // Slots found before the failure are dropped, so the caller is never left with only some
        // of the entries "*" stands for.
        slots_.clear();
        return false;
    }

private:
    const std::string& path_;
    std::vector<std::string> parts_;
    std::vector<Slot>& slots_;
    std::string& error_;
};

bool resolve_ac(Walker& w, AcState& ac) {
    if (w.is(1, "common")) return w.readings(2, ac.common, 3);
    if (w.is(1, "switches")) return w.bytes(2, ac.switches.data(), ac.switches.size());
    if (w.is(1, "common_alarm")) return w.bytes(2, ac.common_alarm, 3);
    if (!w.is(1, "inputs")) return w.unknown();
    return w.each(2, ac.inputs, [&w](AcInput& in) {
        // A single value passes its own part number, which must be the last; a list passes the
        // next one, where its index stands.
        if (w.is(3, "a")) return w.reading(3, in.a);
        if (w.is(3, "b")) return w.reading(3, in.b);
        if (w.is(3, "c")) return w.reading(3, in.c);
        if (w.is(3, "f")) return w.reading(3, in.f);
        if (w.is(3, "alarm")) return w.bytes(4, in.alarm, 4);
        if (w.is(3, "fuses")) return w.bytes(4, in.fuses.data(), in.fuses.size());
        return w.unknown();
    });
}

bool resolve_rect(Walker& w, RectState& rect) {
    if (w.is(1, "common")) return w.reading(1, rect.common);
    if (!w.is(1, "modules")) return w.unknown();
    return w.each(2, rect.modules, [&w](Module& m) {
        if (w.is(3, "value")) return w.reading(3, m.value);
        if (w.is(3, "alarm")) return w.byte(3, m.alarm);
        if (w.is(3, "state")) return w.bytes(4, m.state, 3);
        return w.unknown();
    });
}

bool resolve_dc(Walker& w, std::vector<DcGroup>& dc) {
    if (!w.is(1, "groups")) return w.unknown();
    return w.each(2, dc, [&w](DcGroup& g) {
        if (w.is(3, "voltage")) return w.reading(3, g.voltage);
        if (w.is(3, "current")) return w.reading(3, g.current);
        if (w.is(3, "alarm")) return w.byte(3, g.alarm);
        if (w.is(3, "m")) return w.readings(4, g.m.data(), g.m.size());
        if (w.is(3, "n")) return w.readings(4, g.n.data(), g.n.size());
        if (w.is(3, "fuses")) return w.bytes(4, g.fuses.data(), g.fuses.size());
        return w.unknown();
    });
}

void append(std::vector<uint8_t>& out, const uint8_t* p, std::size_t n) {
    out.insert(out.end(), p, p + n);
}

}  // namespace

// The slots point into `values` itself, so they hold only while its lists are not resized or
// replaced. On success `error` is left as it was.
bool resolve(Values& values, const std::string& path, std::vector<Slot>& slots,
             std::string& error) {
    slots.clear();
    Walker w(path, slots, error);
    if (w.is(0, "ac")) return resolve_ac(w, values.ac);
    if (w.is(0, "rect")) return resolve_rect(w, values.rect);
    if (w.is(0, "dc")) return resolve_dc(w, values.dc);
    return w.unknown();
}

std::vector<uint8_t> switch_states(const Values& values, uint8_t group) {
    std::vector<uint8_t> out;
    if (group == kAcGroup) {
        out = values.ac.switches;
    } else if (group == kRectGroup) {
        // Three bytes a module, in list order: the current limit byte of module 2 is at 2 * 3 + 1
        // = 7.
        for (const Module& m : values.rect.modules) append(out, m.state, 3);
    }
    // The DC group has no switch states.
    return out;
}

// With two inputs and no fuse bytes the AC group gives 2 * 4 + 3 = 11 bytes. Positions match
// between two calls only while the list sizes stay the same, as a longer fuse list shifts what
// follows it. An unknown group gives an empty list.
std::vector<uint8_t> alarm_states(const Values& values, uint8_t group) {
    std::vector<uint8_t> out;
    if (group == kAcGroup) {
        for (const AcInput& in : values.ac.inputs) {
            append(out, in.alarm, 4);
            out.insert(out.end(), in.fuses.begin(), in.fuses.end());
        }
        append(out, values.ac.common_alarm, 3);
    } else if (group == kRectGroup) {
        for (const Module& m : values.rect.modules) out.push_back(m.alarm);
    } else if (group == kDcGroup) {
        for (const DcGroup& g : values.dc) {
            out.push_back(g.alarm);
            out.insert(out.end(), g.fuses.begin(), g.fuses.end());
        }
    }
    return out;
}

}  // namespace powersim
