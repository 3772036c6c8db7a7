// SPDX-License-Identifier: Apache-2.0
#include "powersim/scenario.h"

#include <fcntl.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <set>
#include <sstream>

#include "powersim/replies.h"
#include "protocol/yd1363.h"
#include "sys/text.h"

namespace powersim {

namespace {

// Turns the JSON text of a scenario into the start values, settings, events and faults of one unit
// or of a line of several, and writes event assignments into a unit's values. Text goes through
// parse_json to parse_unit or parse_line, which hand each member to a parse function built on
// Reader. These share one error string: the first problem writes its place there and false travels
// back up, so nothing after it is read. Results are built in local objects and moved out on
// success, so a refused scenario leaves the caller's output as it was.
bool is_number(const Json::Value& v) {
    return v.type() == Json::intValue || v.type() == Json::uintValue || v.type() == Json::realValue;
}

// Reads one JSON object member by member, naming the place of every problem.
class Reader {
public:
    // Keeps references to `object` and `error`, so both must outlive the Reader. An empty `where`
    // stands for the top of the scenario.
    Reader(const Json::Value& object, std::string where, std::string& error)
        : object_(object), where_(std::move(where)), error_(error) {}

    // Refuses members other than `known` (a typo would otherwise go unseen).
    bool object(std::initializer_list<const char*> known) {
        // This test comes before any lookup by name: jsoncpp raises an error when a list, a number
        // or a text is asked for a member.
        if (!object_.isObject()) return fail(where_, "is not an object");
        std::set<std::string> names(known.begin(), known.end());
        for (const std::string& name : object_.getMemberNames())
            if (!names.count(name)) return fail(place(name), "is not a known member");
        return true;
    }

    // Needs an object, so object() or an equal check has to come first. A member written as null
    // counts as present, which lets a reading be set to "no value" instead of keeping its default.
    bool has(const char* name) const { return object_.isMember(name); }
    // For an absent member jsoncpp's const lookup gives a null value and adds nothing to the
    // object. That null has size 0 and is neither a list nor an object, which parse_rect and
    // parse_events rely on.
    const Json::Value& operator[](const char* name) const { return object_[name]; }
    // Joins the places with a dot: `value` within "rect.modules[2]" becomes
    // "rect.modules[2].value", while at the top of the scenario the name stands alone.
    std::string place(const std::string& name) const {
        return where_.empty() ? name : where_ + "." + name;
    }

    // An absent member is a success that leaves `out` alone, so a caller puts the default there
    // first. The other readers by name below keep the same rule; a caller that requires a member
    // has to ask has() itself.
    bool number(const char* name, double& out, double min, double max) {
        if (!has(name)) return true;
        return number_value(object_[name], place(name), out, min, max);
    }
    bool integer(const char* name, long long& out, long long min, long long max) {
        if (!has(name)) return true;
        return integer_value(object_[name], place(name), out, min, max);
    }
    bool byte(const char* name, uint8_t& out) {
        if (!has(name)) return true;
        return byte_value(object_[name], place(name), out);
    }
    bool boolean(const char* name, bool& out) {
        if (!has(name)) return true;
        if (!object_[name].isBool()) return fail(place(name), "is not true or false");
        out = object_[name].asBool();
        return true;
    }
    bool text(const char* name, std::string& out) {
        if (!has(name)) return true;
        if (!object_[name].isString()) return fail(place(name), "is not a text");
        out = object_[name].asString();
        return true;
    }
    // Printable ASCII of at most `max` characters.
    bool ascii(const char* name, std::string& out, std::size_t max) {
        // Read into a local, so that a text that fails a check below does not replace the default
        // in `out`.
        std::string s;
        if (!has(name)) return true;
        if (!text(name, s)) return false;
        // Bytes above 0x7F are refused whether char is signed (they are then negative, below 0x20)
        // or not (above 0x7E). After this loop one character is one byte, so the size test below
        // is also a limit in bytes.
        for (char ch : s)
            if (ch < 0x20 || ch > 0x7E) return fail(place(name), "is not printable ASCII");
        if (s.size() > max)
            return fail(place(name), "is longer than " + std::to_string(max) + " characters");
        out = s;
        return true;
    }
    std::string& error() { return error_; }
    bool reading(const char* name, Reading& out) {
        if (!has(name)) return true;
        return reading_value(object_[name], place(name), out);
    }
    // A list of bytes or of values; with `exact` the list must have that many.
    bool bytes(const char* name, std::vector<uint8_t>& out, int exact = -1) {
        // list() does the walking and is given the converter for one entry as a member pointer.
        return list(name, out, exact, &Reader::byte_value);
    }
    bool byte_array(const char* name, uint8_t* out, int n) {
        // `out` must have room for `n` bytes. An absent member leaves this list empty, so the loop
        // copies nothing and the bytes in `out` stay; a present one has exactly `n` entries or is
        // refused.
        std::vector<uint8_t> list;
        if (!bytes(name, list, n)) return false;
        for (std::size_t i = 0; i < list.size(); ++i) out[i] = list[i];
        return true;
    }
    bool readings(const char* name, std::vector<Reading>& out, int exact = -1) {
        return list(name, out, exact, &Reader::reading_value);
    }

    bool number_value(const Json::Value& v, const std::string& at, double& out, double min,
                      double max) {
        if (!is_number(v)) return fail(at, "is not a number");
        const double d = v.asDouble();
        // Written as a negated "inside the range" so that a NaN, for which each comparison is
        // false, is refused as well.
        if (!(d >= min && d <= max))
            return fail(at, "is out of range (" + shortest(min) + " to " + shortest(max) + ")");
        out = d;
        return true;
    }
    bool integer_value(const Json::Value& v, const std::string& at, long long& out, long long min,
                       long long max) {
        // Built up front because two different checks below report it.
        const std::string range =
            "is out of range (" + std::to_string(min) + " to " + std::to_string(max) + ")";
        if (!is_number(v)) return fail(at, "is not a whole number");
        // Whole numbers beyond 64 bits (1e19, 2^64) are out of range, not
        // something to convert.
        if (!v.isInt64()) {
            // Two kinds of number get here. 2.5 differs from its floor and is called not whole;
            // 1e19 equals its floor and is called out of range. A whole number written as 5.0
            // passes isInt64 and never comes here.
            const double d = v.asDouble();
            return fail(at, d == std::floor(d) ? range : "is not a whole number");
        }
        const long long n = v.asInt64();
        if (n < min || n > max) return fail(at, range);
        out = n;
        return true;
    }
    // A byte: 0 to 255, or a text "0x.." in hex.
    bool byte_value(const Json::Value& v, const std::string& at, uint8_t& out) {
        if (v.isString()) {
            const std::string s = v.asString();
            // Only texts with the 0x prefix are taken here: "0x1F" gives 31, while "31" as a text
            // is refused and has to be written as the number 31.
            unsigned long n = 0;
            if (!parse_hex(s, n) || n > 255)
                return fail(at, "is not a byte (\"0x00\" to \"0xFF\")");
            out = uint8_t(n);
            return true;
        }
        long long n;
        if (!integer_value(v, at, n, 0, 255)) return false;
        out = uint8_t(n);
        return true;
    }
    // A number, or null for "no value".
    bool reading_value(const Json::Value& v, const std::string& at, Reading& out) {
        if (v.isNull()) {
            out.reset();
            return true;
        }
        double d;
        // The limits lie well inside what a float can hold (about 3.4e38), so the narrowing below
        // cannot overflow.
        if (!number_value(v, at, d, -1e30, 1e30)) return false;
        out = float(d);
        return true;
    }

    template <class T>
    bool list(const char* name, std::vector<T>& out, int exact,
              bool (Reader::*one)(const Json::Value&, const std::string&, T&)) {
        // `T` and the converter `one` go together: byte_value fills bytes, reading_value fills
        // readings. A negative `exact` means that the number of entries is free.
        if (!has(name)) return true;
        const Json::Value& items = object_[name];
        if (!items.isArray()) return fail(place(name), "is not a list");
        if (exact >= 0 && items.size() != unsigned(exact))
            return fail(place(name), "needs " + std::to_string(exact) + " entries");
        // Info::count puts a count in one byte and holds it at 255, so a longer list could not be
        // announced correctly in a reply.
        if (items.size() > 255) return fail(place(name), "has more than 255 entries");
        // A list in the scenario replaces the default entries as a whole and is not merged with
        // them. If an entry fails, `out` keeps the entries read so far; that does no harm, as the
        // unit being built is then dropped.
        out.clear();
        for (Json::ArrayIndex i = 0; i < items.size(); ++i) {
            T item{};
            // The place carries the index from 0, so the third entry of "dc.groups[0].m" is
            // reported as "dc.groups[0].m[2]".
            if (!(this->*one)(items[i], place(name) + "[" + std::to_string(i) + "]", item))
                return false;
            out.push_back(item);
        }
        return true;
    }

    static bool parse_hex(const std::string& s, unsigned long& out) {
        // At least three characters are needed: for "0x" alone strtoul would stop at once on the
        // terminator, which the test below would take for a complete number.
        if (s.size() < 3 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) return false;
        char* end = nullptr;
        errno = 0;
        out = std::strtoul(s.c_str() + 2, &end, 16);
        // strtoul would itself accept a sign or a space ahead of the digits, so "0x-1" has to be
        // refused by looking at the character after the prefix. errno was cleared above because
        // strtoul sets it on overflow but does not reset it.
        return errno == 0 && *end == '\0' && s[2] != '-' && s[2] != '+' && s[2] != ' ';
    }

    bool fail(const std::string& at, const std::string& why) {
        // Returns false so that a caller can report and leave in one statement. The message reads
        // as a sentence, the place followed by what is wrong with it.
        error_ = (at.empty() ? std::string("the scenario") : at) + " " + why;
        return false;
    }

private:
    static std::string shortest(double d) {
        // A stream prints at most six significant digits and no trailing zeros, so a limit of
        // 60000 shows as "60000" and 1e9 as "1e+09"; std::to_string would add six decimals.
        std::ostringstream s;
        s << d;
        return s.str();
    }

    const Json::Value& object_;
    std::string where_;
    std::string& error_;
};

bool parse_ac_input(const Json::Value& v, const std::string& where, AcInput& in,
                    std::string& error) {
    Reader r(v, where, error);
    // The && chain stops at the first member that fails, so the error names that one. object()
    // must stay first, since the readers after it need an object.
    return r.object({"a", "b", "c", "f", "alarm", "fuses"}) && r.reading("a", in.a) &&
           r.reading("b", in.b) && r.reading("c", in.c) && r.reading("f", in.f) &&
           r.byte_array("alarm", in.alarm, 4) && r.bytes("fuses", in.fuses);
}

// The place of entry `i` of a list.
std::string entry(const std::string& list, Json::ArrayIndex i) {
    // The index counts from 0, as in the paths of the JSON: entry 1 of "units" is "units[1]".
    return list + "[" + std::to_string(i) + "]";
}

bool parse_ac(const Json::Value& v, const std::string& where, AcState& ac, std::string& error) {
    Reader r(v, where, error);
    if (!r.object({"inputs", "common", "switches", "common_alarm"})) return false;
    if (r.has("inputs")) {
        const Json::Value& list = r["inputs"];
        if (!list.isArray() || list.size() < 1 || list.size() > 2)
            return r.fail(r.place("inputs"), "is not a list of one or two inputs");
        // A copy, not a reference: assign() replaces the elements, so its fill value must not live
        // in the same vector. Each listed input starts from this one and changes just the members
        // it gives. `inputs` must hold at least one element on entry.
        const AcInput healthy = ac.inputs[0];
        ac.inputs.assign(list.size(), healthy);
        for (Json::ArrayIndex i = 0; i < list.size(); ++i)
            if (!parse_ac_input(list[i], entry(r.place("inputs"), i), ac.inputs[i], error))
                return false;
    }
    // Starts as the present three values, so that copying back below changes nothing when "common"
    // is absent. With "common" given, the exact count of 3 keeps the copy in bounds.
    std::vector<Reading> common(ac.common, ac.common + 3);
    if (!r.readings("common", common, 3)) return false;
    for (int i = 0; i < 3; ++i) ac.common[i] = common[std::size_t(i)];
    return r.bytes("switches", ac.switches) && r.byte_array("common_alarm", ac.common_alarm, 3);
}

bool parse_module(const Json::Value& v, const std::string& where, Module& m, std::string& error) {
    Reader r(v, where, error);
    bool on = m.state[0] == kModuleOn;
    // "alarm" is one byte for a module, unlike the four of an AC input. Members that are not given
    // keep what the caller put in `m`, which is the model module for entries of a list.
    if (!(r.object({"value", "state", "on", "alarm"}) && r.reading("value", m.value) &&
          r.byte_array("state", m.state, 3) && r.byte("alarm", m.alarm)))
        return false;
    // Taken after "state", so "on" wins over the first state byte when both are given. The other
    // two state bytes stay as "state" or the model set them.
    if (r.has("on")) {
        if (!r.boolean("on", on)) return false;
        m.state[0] = on ? kModuleOn : kModuleOff;
    }
    return true;
}

bool parse_rect(const Json::Value& v, const std::string& where, RectState& rect,
                std::string& error) {
    Reader r(v, where, error);
    if (!r.object({"common", "count", "module", "modules"}) || !r.reading("common", rect.common))
        return false;
    // The model for every module: the first default module, changed by "module". Entries of
    // "modules" then change single modules on top of it.
    Module model = rect.modules.empty() ? Module() : rect.modules[0];
    if (r.has("module") && !parse_module(r["module"], r.place("module"), model, error))
        return false;
    const Json::Value& list = r["modules"];
    if (r.has("modules") && !list.isArray()) return r.fail(r.place("modules"), "is not a list");
    // "count" comes from the scenario if given, else from the length of "modules", else from the
    // modules already there.
    long long count = r.has("modules") ? (long long)list.size() : (long long)rect.modules.size();
    if (!r.integer("count", count, 0, 255)) return false;
    // Keeps the loop below inside rect.modules. Without "modules" the list is the null value of
    // size 0, so the test passes and the loop does not run.
    if (list.size() > unsigned(count))
        return r.fail(r.place("modules"), "lists more modules than " + r.place("count"));
    // With "count" 4 and one entry in "modules", four copies of the model are made and the entry
    // changes the first; the other three stay as the model.
    rect.modules.assign(std::size_t(count), model);
    for (Json::ArrayIndex i = 0; i < list.size(); ++i)
        if (!parse_module(list[i], entry(r.place("modules"), i), rect.modules[i], error))
            return false;
    return true;
}

bool parse_dc_group(const Json::Value& v, const std::string& where, DcGroup& g,
                    std::string& error) {
    Reader r(v, where, error);
    return r.object({"voltage", "current", "m", "n", "alarm", "fuses"}) &&
           r.reading("voltage", g.voltage) && r.reading("current", g.current) &&
           r.readings("m", g.m) && r.readings("n", g.n) && r.byte("alarm", g.alarm) &&
           r.bytes("fuses", g.fuses);
}

bool parse_dc(const Json::Value& v, const std::string& where, Config& config,
              std::vector<DcGroup>& dc, std::string& error) {
    Reader r(v, where, error);
    // "count_byte" goes into the unit's config, not into a group, and is read ahead of the groups
    // because the last check here depends on it.
    if (!r.object({"count_byte", "groups"}) || !r.boolean("count_byte", config.dc_count_byte))
        return false;
    if (r.has("groups")) {
        const Json::Value& list = r["groups"];
        if (!list.isArray() || list.size() < 1 || list.size() > 2)
            return r.fail(r.place("groups"), "is not a list of one or two groups");
        // Copied for the same reason as in parse_ac: assign() may not take its fill value from the
        // vector it replaces. `dc` must not be empty on entry.
        const DcGroup healthy = dc[0];
        dc.assign(list.size(), healthy);
        for (Json::ArrayIndex i = 0; i < list.size(); ++i)
            if (!parse_dc_group(list[i], entry(r.place("groups"), i), dc[i], error)) return false;
    }
    // Checked outside the "groups" branch so that it looks at the final number of groups, wherever
    // they came from.
    if (dc.size() > 1 && !config.dc_count_byte)
        return r.fail(r.place("groups"),
                      "has two groups, which only a reply with the count byte carries");
    return true;
}

// "YYYY-MM-DD HH:MM:SS" as seconds on the UTC scale of those fields. Digits
// only, each field its fixed width, so that no field can overflow.
bool parse_clock(const std::string& s, int64_t& out) {
    static const char kShape[] = "dddd-dd-dd dd:dd:dd";
    // sizeof counts the terminating zero, so the required length is 19. The loop below relies on
    // it to index the text and the shape together.
    if (s.size() != sizeof kShape - 1) return false;
    // At a 'd' the text needs a digit; at other positions it needs the very character of the
    // shape, so "2024/01/31 10:00:00" fails at its first slash.
    for (std::size_t i = 0; i < s.size(); ++i)
        if (kShape[i] == 'd' ? !(s[i] >= '0' && s[i] <= '9') : s[i] != kShape[i]) return false;
    // Each field is at most four digits wide, so the sum stays at or below 9999. field(5, 2) of
    // "2024-01-31 10:00:00" gives 1.
    auto field = [&s](std::size_t at, std::size_t width) {
        int n = 0;
        for (std::size_t i = at; i < at + width; ++i) n = n * 10 + (s[i] - '0');
        return n;
    };
    // The shape admits month 13 or 31 April; clock_seconds refuses those.
    return clock_seconds(field(0, 4), field(5, 2), field(8, 2), field(11, 2), field(14, 2),
                         field(17, 2), out);
}

// A selector byte named in hex ("0xDC") or in decimal ("220").
bool parse_selector(const std::string& name, unsigned long& sel) {
    // Hex is tried first. What fails it must be one to three decimal digits, which bounds the
    // value at 999 before the final test: "0xDC" and "220" both give 220, "300" is refused.
    if (!Reader::parse_hex(name, sel)) {
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos ||
            name.size() > 3)
            return false;
        sel = std::strtoul(name.c_str(), nullptr, 10);
    }
    return sel <= 255;
}

bool parse_config(Reader& r, Config& c) {
    // Goes through a long long because integer() checks the range before anything is narrowed to a
    // byte.
    long long address = c.address;
    if (!r.integer("address", address, 0, 255)) return false;
    c.address = uint8_t(address);
    if (!r.byte("version", c.version)) return false;
    if (c.version != 0x20 && c.version != 0x21)
        return r.fail(r.place("version"), "is neither 0x20 nor 0x21");
    // The text starts as the default, so an absent "forms" takes the same path as "both".
    std::string forms = "both";
    if (!r.text("forms", forms)) return false;
    if (forms == "both")
        c.forms = Forms::Both;
    else if (forms == "float")
        c.forms = Forms::Float;
    else if (forms == "fixed")
        c.forms = Forms::Fixed;
    else
        return r.fail(r.place("forms"), "is none of \"both\", \"float\", \"fixed\"");
    double delay_ms = 0;
    if (!r.number("duration", c.duration, 0, 1e9) ||
        !r.number("reply_delay_ms", delay_ms, 0, 60000))
        return false;
    // The scenario gives milliseconds, the config holds seconds: 250 becomes 0.25.
    c.reply_delay = delay_ms / 1000.0;
    if (r.has("clock")) {
        std::string text;
        int64_t t = 0;
        if (!r.text("clock", text)) return false;
        if (!parse_clock(text, t))
            return r.fail(r.place("clock"), "is not a date and time YYYY-MM-DD HH:MM:SS");
        c.clock = t;
    }
    if (r.has("parameters")) {
        const Json::Value& params = r["parameters"];
        const std::string where = r.place("parameters");
        if (!params.isObject()) return r.fail(where, "is not an object");
        // The member names are data here, not a fixed set, so object() cannot check them;
        // parse_selector does it for each name.
        for (const std::string& name : params.getMemberNames()) {
            unsigned long sel = 0;
            if (!parse_selector(name, sel))
                return r.fail(where + "." + name, "is not named by a selector byte");
            double value;
            if (!r.number_value(params[name], where + "." + name, value, -1e30, 1e30)) return false;
            c.parameters[uint8_t(sel)] = float(value);
        }
    }
    if (r.has("maker")) {
        // A Reader of its own for the nested object, writing to the same error string, so a
        // problem in it is reported just like one at this level.
        Reader m(r["maker"], r.place("maker"), r.error());
        if (!m.object({"device", "version", "name"}) ||
            !m.ascii("device", c.device_name, yd::kDeviceNameBytes) ||
            !m.byte_array("version", c.software_version, 2) ||
            !m.ascii("name", c.maker_name, yd::kMakerNameBytes))
            return false;
    }
    return true;
}

// Checks an assignment against the unit's values: the path must name
// something, and the value must suit what it names.
bool parse_assignment(Values& values, const std::string& path, const Json::Value& v,
                      const std::string& where, Assignment& a, std::string& error) {
    // Static because the Reader keeps a reference to it. No member is read through this Reader; it
    // lends its value checks and fail().
    static const Json::Value nothing;
    Reader r(nothing, where, error);
    a.path = path;
    // "on" of a module is its on/off byte.
    static const std::string on = ".on";
    // The strict size comparison asks for something ahead of ".on". "rect.modules.3.on" becomes
    // "rect.modules.3.state.0" and its true or false becomes the on or off byte, so apply() needs
    // no special case for it.
    if (path.size() > on.size() && path.compare(path.size() - on.size(), on.size(), on) == 0) {
        if (!v.isBool()) return r.fail(where, "is not true or false");
        a.path = path.substr(0, path.size() - on.size()) + ".state.0";
        a.number = v.asBool() ? kModuleOn : kModuleOff;
        if (path.rfind("rect.modules.", 0) != 0) return r.fail(where, "names no module");
    }
    std::vector<Slot> slots;
    std::string why;
    // Runs for the rewritten path too, so "on" of a module that the unit does not have is refused
    // here instead of being passed over by apply().
    if (!resolve(values, a.path, slots, why)) return r.fail(where, "is unknown: " + why);
    // A changed path means that the "on" branch has already stored the number, and its boolean
    // would fail the checks below.
    if (a.path != path) return true;
    // A path can resolve to several slots; the first one decides whether the value is read as a
    // byte or as a reading.
    if (slots.front().byte != nullptr) {
        uint8_t b;
        if (!r.byte_value(v, where, b)) return false;
        a.number = b;
        return true;
    }
    Reading reading;
    if (!r.reading_value(v, where, reading)) return false;
    // null is kept as a flag of its own, because the 0.0 stored beside it is also a valid value.
    a.blank = !reading;
    a.number = reading ? double(*reading) : 0.0;
    return true;
}

bool parse_events(const Json::Value& list, const std::string& place, Values& values,
                  std::vector<Event>& events, std::string& error) {
    // Needs a Reader just for its fail(); the place handed to it is already complete.
    if (!list.isArray()) return Reader(list, "", error).fail(place, "is not a list");
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        const std::string where = entry(place, i);
        Reader r(list[i], where, error);
        Event e;
        if (!r.object({"at", "over", "set"})) return false;
        // "at" is required, whereas "over" keeps the event's own default when it is left out.
        if (!r.has("at")) return r.fail(where, "has no \"at\"");
        if (!r.number("at", e.at, 0, 1e9) || !r.number("over", e.over, 0, 1e9)) return false;
        const Json::Value& set = r["set"];
        // An absent "set" arrives here as null and is refused by the same test as an empty object,
        // so each accepted event has at least one assignment.
        if (!set.isObject() || set.empty())
            return r.fail(r.place("set"), "is not an object of paths and values");
        for (const std::string& path : set.getMemberNames()) {
            Assignment a;
            if (!parse_assignment(values, path, set[path], r.place("set") + "." + path, a, error))
                return false;
            e.set.push_back(a);
        }
        events.push_back(e);
    }
    return true;
}

bool parse_command(const std::string& s, int& cid1, int& cid2) {
    unsigned a = 0, b = 0;
    char tail = 0;
    // `tail` makes characters after the second number show up as a third match. The length of 5
    // also refuses shortened forms such as "4/42". "42/42" gives 0x42 for both.
    if (std::sscanf(s.c_str(), "%2x/%2x%c", &a, &b, &tail) == 2 && s.size() == 5) {
        cid1 = int(a);
        cid2 = int(b);
        return true;
    }
    if (std::sscanf(s.c_str(), "%2x%c", &a, &tail) == 1 && s.size() == 2) {
        cid1 = int(a);
        // -1 lies outside the byte range, so it cannot be mistaken for a CID2 that was given: "42"
        // alone gives 0x42 and -1.
        cid2 = -1;
        return true;
    }
    return false;
}

// A fault's kind, and no member that is neither a selector nor one of the
// kind's own settings.
bool fault_kind(const Json::Value& v, Reader& r, Fault& f) {
    std::string kind;
    if (!r.text("kind", kind)) return false;
    // Every fault takes the selectors; each kind its own settings.
    static const struct {
        const char* name;
        FaultKind kind;
        std::vector<std::string> settings;
    } kinds[] = {
        {"bad_checksum", FaultKind::BadChecksum, {}},
        {"wrong_address", FaultKind::WrongAddress, {"address"}},
        {"rtn", FaultKind::ReturnCode, {"code"}},
        {"silence", FaultKind::Silence, {}},
        {"truncate", FaultKind::Truncate, {"keep"}},
        {"split", FaultKind::Split, {"pieces", "pause_ms"}},
        {"garbage", FaultKind::Garbage, {"text"}},
        {"delay", FaultKind::Delay, {"ms"}},
        {"doubled", FaultKind::Doubled, {"after_ms"}},
        {"noise", FaultKind::Noise, {"text", "after_ms"}},
        {"burst", FaultKind::Burst, {"text", "after_ms"}},
    };
    // Stays null when no kind matches, which also covers an absent "kind". Otherwise it points
    // into the static table.
    const std::vector<std::string>* own = nullptr;
    for (const auto& k : kinds)
        if (kind == k.name) {
            f.kind = k.kind;
            own = &k.settings;
        }
    if (own == nullptr)
        return r.fail(r.place("kind"),
                      "is none of bad_checksum, wrong_address, rtn, silence, "
                      "truncate, split, garbage, delay, doubled, noise, burst");
    static const std::set<std::string> selectors = {"kind", "reply",   "from",
                                                    "to",   "command", "times"};
    // Does for a fault what object() does elsewhere, with a set of names that depends on the kind:
    // "keep" is accepted for truncate and refused for split.
    for (const std::string& name : v.getMemberNames())
        if (!selectors.count(name) && std::find(own->begin(), own->end(), name) == own->end())
            return r.fail(r.place(name), "is not a setting of a " + kind + " fault");

    return true;
}

// Which replies a fault spoils: the selectors.
bool fault_selectors(Reader& r, Fault& f) {
    // Each selector is written to the fault only if it was given; one left out keeps the initial
    // value that Fault gives it.
    long long n = 0;
    double d = 0;
    if (r.has("reply")) {
        if (!r.integer("reply", n, 1, 1LL << 53)) return false;
        f.reply = uint64_t(n);
    }
    if (r.has("times")) {
        if (!r.integer("times", n, 1, 1LL << 53)) return false;
        f.times = uint64_t(n);
    }
    if (r.has("from")) {
        if (!r.number("from", d, 0, 1e9)) return false;
        f.from = d;
    }
    if (r.has("to")) {
        if (!r.number("to", d, 0, 1e9)) return false;
        f.to = d;
    }
    if (r.has("command")) {
        std::string cmd;
        if (!r.text("command", cmd)) return false;
        // parse_command fills both fields and uses -1 for a CID2 that was not named.
        if (!parse_command(cmd, f.cid1, f.cid2))
            return r.fail(r.place("command"),
                          "is not \"CID1/CID2\" or \"CID1\" in hex, e.g. \"42/42\"");
    }
    return true;
}

// The kind's own settings.
bool fault_settings(Reader& r, Fault& f) {
    long long n = 0;
    // The settings of all kinds are read without asking for the kind: fault_kind has already
    // refused those that do not belong, so the others are absent and keep their values.
    if (!r.byte("code", f.code)) return false;
    if (f.kind == FaultKind::ReturnCode && f.code == kRtnOk)
        return r.fail(r.place("code"), "is 0, which is no error");
    n = f.address;
    if (!r.integer("address", n, 0, 255)) return false;
    f.address = int(n);
    n = f.keep;
    if (!r.integer("keep", n, 0, 1 << 20)) return false;
    f.keep = int(n);
    n = f.pieces;
    if (!r.integer("pieces", n, 2, 1 << 20)) return false;
    f.pieces = int(n);
    // The fault holds seconds and the scenario milliseconds. The present value is converted first
    // so that an absent member comes back as it was; "pause_ms" of 250 is stored as 0.25.
    double ms = f.pause * 1000.0;
    if (!r.number("pause_ms", ms, 0, 600000)) return false;
    f.pause = ms / 1000.0;
    ms = f.delay * 1000.0;
    if (!r.number("ms", ms, 0, 600000)) return false;
    f.delay = ms / 1000.0;
    ms = f.after * 1000.0;
    if (!r.number("after_ms", ms, 0, 600000)) return false;
    f.after = ms / 1000.0;
    // A burst without a text is another master's command.
    if (f.kind == FaultKind::Burst && !r.has("text")) f.garbage.clear();
    if (!r.text("text", f.garbage)) return false;
    // An empty text has a meaning of its own for a burst, set just above by leaving "text" out, so
    // an empty one written in the scenario is refused.
    if (r.has("text") && f.garbage.empty()) return r.fail(r.place("text"), "is empty");
    return true;
}

bool parse_fault(const Json::Value& v, const std::string& where, Fault& f, std::string& error) {
    Reader r(v, where, error);
    // fault_kind goes through the member names itself instead of calling object(), so the type has
    // to be checked here first.
    if (!v.isObject()) return r.fail(where, "is not an object");
    // The kind comes first: it checks the member names, and fault_settings looks at f.kind.
    return fault_kind(v, r, f) && fault_selectors(r, f) && fault_settings(r, f);
}

// Every reply the unit can send must fit in one frame (the floating-point
// form is the longer one).
bool check_sizes(const Scenario& s, std::string& error) {
    const Values& v = s.values;
    // The lambdas below hold references to this and to `v`. They are run before the function
    // returns, so the references stay valid.
    const bool count = s.config.dc_count_byte;
    const struct {
        const char* what;
        std::function<void(Info&)> build;
    } replies[] = {
        {"AC analog", [&](Info& i) { ac_analog(i, v.ac, Form::Float); }},
        {"AC switch status", [&](Info& i) { ac_switches(i, v.ac); }},
        {"AC alarm status", [&](Info& i) { ac_alarms(i, v.ac); }},
        {"rectifier analog", [&](Info& i) { rect_analog(i, v.rect, Form::Float); }},
        {"rectifier switch status", [&](Info& i) { rect_switches(i, v.rect); }},
        {"rectifier alarm status", [&](Info& i) { rect_alarms(i, v.rect); }},
        {"DC analog", [&](Info& i) { dc_analog(i, v.dc, count, Form::Float); }},
        {"DC alarm status", [&](Info& i) { dc_alarms(i, v.dc, count); }},
    };
    // Builds each reply from the start values with the same functions that lay out the INFO, so
    // the limit is tested on real lengths and not on a second set of size formulas. A new kind of
    // reply needs its own entry in the table above.
    for (const auto& r : replies) {
        Info info;
        // The builders write what follows the DATAFLAG byte, so it is added here to make the size
        // that of the whole INFO.
        info.byte(0);  // DATAFLAG
        r.build(info);
        if (info.size() > yd::kMaxInfoBytes) {
            error = std::string("the ") + r.what + " reply would not fit in one frame (" +
                    std::to_string(info.size()) + " INFO bytes, at most " +
                    std::to_string(yd::kMaxInfoBytes) + ")";
            return false;
        }
    }
    return true;
}

// One unit from its object; `where` is its place ("" for a one-unit scenario).
bool parse_unit(const Json::Value& root, const std::string& where, Scenario& out,
                std::string& error) {
    // Starts with the defaults of Scenario. The parse functions change it in place, and it reaches
    // `out` only at the end.
    Scenario s;
    Reader r(root, where, error);
    // A new member of a unit has to be listed here as well as parsed below, or scenarios that use
    // it are refused.
    if (!r.object({"address", "version", "forms", "duration", "reply_delay_ms", "clock",
                   "parameters", "maker", "ac", "rect", "dc", "events", "faults"}))
        return false;
    if (!parse_config(r, s.config)) return false;
    if (r.has("ac") && !parse_ac(r["ac"], r.place("ac"), s.values.ac, error)) return false;
    if (r.has("rect") && !parse_rect(r["rect"], r.place("rect"), s.values.rect, error))
        return false;
    if (r.has("dc") && !parse_dc(r["dc"], r.place("dc"), s.config, s.values.dc, error))
        return false;
    // Comes after "ac", "rect" and "dc" because the paths are checked against the values as they
    // stand: an event for the second input is accepted only if "ac" has set up two.
    if (r.has("events") && !parse_events(r["events"], r.place("events"), s.values, s.events, error))
        return false;
    if (r.has("faults")) {
        const Json::Value& list = r["faults"];
        if (!list.isArray()) return r.fail(r.place("faults"), "is not a list");
        for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
            Fault f;
            if (!parse_fault(list[i], entry(r.place("faults"), i), f, error)) return false;
            s.faults.push_back(f);
        }
    }
    // Runs once all the values are final. Its message names a reply and no place, so the unit is
    // put in front when there are several: "units[1]: the DC analog reply ...".
    if (!check_sizes(s, error)) {
        if (!where.empty()) error = where + ": " + error;
        return false;
    }
    out = std::move(s);
    return true;
}

// One unit, or a "units" list of units each with its own address.
bool parse_line(const Json::Value& root, LineScenario& out, std::string& error) {
    LineScenario line;
    // isObject() has to come first, as isMember() needs an object. A root that is a list or a
    // number goes to parse_unit, which reports that the scenario is not an object.
    if (!root.isObject() || !root.isMember("units")) {
        line.units.resize(1);
        if (!parse_unit(root, "", line.units[0], error)) return false;
        line.duration = line.units[0].config.duration;
        out = std::move(line);
        return true;
    }
    Reader r(root, "", error);
    if (!r.object({"units", "duration"})) return false;
    const Json::Value& list = r["units"];
    if (!list.isArray() || list.empty() || list.size() > 256)
        return r.fail("units", "is not a list of 1 to 256 units");
    line.listed = true;
    // Remembers which entry took each address first, so that a duplicate can be reported with both
    // places.
    std::map<uint8_t, Json::ArrayIndex> seen;
    bool forever = false;
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        const std::string where = entry("units", i);
        // In a list the address must be written out, since units that left it to the default would
        // share one. An entry that is no object is left for parse_unit to report.
        if (list[i].isObject() && !list[i].isMember("address"))
            return r.fail(where, "has no \"address\"");
        Scenario unit;
        if (!parse_unit(list[i], where, unit, error)) return false;
        // emplace() does not replace an existing entry; when it fails, `was.first` points to the
        // earlier unit with this address.
        const auto was = seen.emplace(unit.config.address, i);
        if (!was.second)
            return r.fail(where + ".address", "is " + std::to_string(unit.config.address) +
                                                  ", the address of " +
                                                  entry("units", was.first->second) + " too");
        // A duration of 0 means without end, yet it would lose in the max below, so it is tracked
        // apart: 10 and 30 give 30, but 0 and 30 give 0.
        forever = forever || unit.config.duration == 0;
        line.duration = std::max(line.duration, unit.config.duration);
        line.units.push_back(std::move(unit));
    }
    // The line runs as long as its longest unit, unless it says otherwise.
    if (forever) line.duration = 0;
    // Read last so that it overrides what the units add up to. When absent, the computed duration
    // stays.
    if (!r.number("duration", line.duration, 0, 1e9)) return false;
    out = std::move(line);
    return true;
}

// Parses JSON text; a text nested deeper than any scenario needs is refused
// (the reader throws for that), as is anything else it cannot read.
bool parse_json(const std::string& text, Json::Value& root, std::string& error) {
    Json::CharReaderBuilder builder;
    // Of the settings here, rejectDupKeys refuses a member given twice, of which one would
    // otherwise be dropped without notice, and failIfExtra refuses text after the end of the JSON
    // value.
    builder["collectComments"] = false;
    builder["rejectDupKeys"] = true;
    builder["failIfExtra"] = true;
    builder["stackLimit"] = kMaxScenarioDepth;
    std::string why;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    bool ok = false;
    try {
        // Reports bad JSON through its result and `why`, but exceeds the stack limit with an
        // exception; both ways end in the same message below.
        ok = reader->parse(text.data(), text.data() + text.size(), &root, &why);
    } catch (const Json::Exception&) {
        why = "it nests deeper than " + std::to_string(kMaxScenarioDepth) + " levels";
    } catch (const std::exception& e) {
        why = e.what();
    }
    if (ok) return true;
    // The reader's report on one line ("* Line 1, Column 22\n  '1e400' is ...").
    std::string flat;
    for (std::size_t i = 0; i < why.size(); ++i) {
        if (why[i] != '\n') {
            flat.push_back(why[i]);
            continue;
        }
        while (i + 1 < why.size() && why[i + 1] == ' ') ++i;
        if (i + 1 < why.size()) flat += ": ";
    }
    error = "the scenario is not valid JSON: " + flat;
    return false;
}

// Runs a parser over a parsed tree. The parsers check every type before
// they convert; this only keeps a missed case from ending the program.
template <class Parse>
bool guarded(std::string& error, Parse parse) {
    // `parse` returns false with `error` already set for a problem it found itself; the handler is
    // for exceptions such as those jsoncpp raises on a wrong conversion.
    try {
        return parse();
    } catch (const std::exception& e) {
        error = std::string("the scenario cannot be read: ") + e.what();
        return false;
    }
}

// The file's text, at most kMaxScenarioBytes of it. A FIFO without a writer
// reads as empty instead of blocking the open; endless input (a device, a
// FIFO fed without end) is cut at the bound and refused.
bool read_scenario_file(const std::string& path, std::string& text, std::string& error) {
    // O_NONBLOCK keeps the open from waiting for a FIFO's writer, and O_NOCTTY keeps a terminal
    // named as the file from becoming the controlling one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // `st` starts zeroed, so after a failed fstat the mode is not that of a directory and the
    // message falls back to errno. The text is built before close(), which could change errno.
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        error = "cannot read " + path + ": " +
                (S_ISDIR(st.st_mode) ? "it is a directory" : std::strerror(errno));
        ::close(fd);
        return false;
    }
    // The non-blocking mode was wanted for the open alone. With it left on, a FIFO whose writer is
    // connected but slow would fail with EAGAIN instead of waiting.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    text.clear();
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = "cannot read " + path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        text.append(buf, std::size_t(n));
        // Tested after each piece, so the text exceeds the bound by at most one buffer before the
        // file is refused.
        if (text.size() > kMaxScenarioBytes) {
            error = path + ": the scenario is larger than " + std::to_string(kMaxScenarioBytes) +
                    " bytes (1 MiB)";
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    return true;
}

// Reads a scenario file and parses it; a problem in it is named with the file.
template <class Out>
bool load(const std::string& path, Out& out, std::string& error,
          bool (*parse)(const std::string&, Out&, std::string&)) {
    // `parse` must set `error` when it returns false, since the path is put in front of what it
    // left there. Read errors name the path themselves and skip that step.
    std::string text;
    if (!read_scenario_file(path, text, error)) return false;
    if (parse(text, out, error)) return true;
    error = path + ": " + error;
    return false;
}

}  // namespace

// Takes the fields as UTC and gives seconds since 1970. `out` is written only for a date that
// exists.
bool clock_seconds(int year, int month, int day, int hour, int minute, int second, int64_t& out) {
    // The two bytes of a year the line carries; fields far out of range
    // would overflow the arithmetic below.
    if (year < 0 || year > 65535 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 ||
        hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60)
        return false;
    // The tm fields have their own origins: years count from 1900 and months from 0, so January
    // 2024 is 124 and 0.
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // The result is not tested for -1, since that is also the valid time 1969-12-31 23:59:59; the
    // comparison of the fields below decides instead.
    const time_t t = timegm(&tm);
    std::tm back{};
    if (gmtime_r(&t, &back) == nullptr) return false;
    // timegm carries fields over (month 13, 31 April); a date that came back
    // changed was no date.
    if (back.tm_year + 1900 != year || back.tm_mon + 1 != month || back.tm_mday != day ||
        back.tm_hour != hour || back.tm_min != minute || back.tm_sec != second)
        return false;
    out = int64_t(t);
    return true;
}

namespace {

// A refusal quotes names and paths from the file: a control character in
// one is shown as \xNN, so that the message stays one line on any terminal.
bool refused(std::string& error) {
    // Returns false so that it can end a failing parse in the same statement.
    error = sys::one_line(error);
    return false;
}

}  // namespace

bool parse_scenario(const std::string& text, Scenario& out, std::string& error) {
    Json::Value root;
    if (!parse_json(text, root, error)) return refused(error);
    // refused() runs only when parsing failed, and its false is then the result; on success the ||
    // stops before it and `error` is not touched.
    return guarded(error, [&] { return parse_unit(root, "", out, error); }) || refused(error);
}

bool parse_line_scenario(const std::string& text, LineScenario& out, std::string& error) {
    Json::Value root;
    if (!parse_json(text, root, error)) return refused(error);
    // Accepts both shapes of scenario, a single unit or a "units" list; parse_scenario takes the
    // first alone and refuses "units" as an unknown member.
    return guarded(error, [&] { return parse_line(root, out, error); }) || refused(error);
}

bool load_scenario(const std::string& path, Scenario& out, std::string& error) {
    return load(path, out, error, parse_scenario);
}

bool load_line_scenario(const std::string& path, LineScenario& out, std::string& error) {
    return load(path, out, error, parse_line_scenario);
}

// `fraction` is how far a change has come, 1 or more meaning complete. A ramp is worked out from
// the readings in `values` at the call, so calls for successive fractions give a straight line
// only if each starts from the readings before the change.
void apply(Values& values, const Assignment& a, double fraction) {
    std::vector<Slot> slots;
    std::string unused;
    // A path that does not resolve changes nothing. Assignments from a scenario had their paths
    // checked in parse_assignment.
    if (!resolve(values, a.path, slots, unused)) return;
    for (const Slot& s : slots) {
        // Bytes have no states in between: they take the new value at once, whatever the fraction.
        // The same goes for a reading that is to become blank.
        if (s.byte != nullptr) {
            *s.byte = uint8_t(a.number);
        } else if (a.blank) {
            s.reading->reset();
        } else if (fraction < 1.0 && *s.reading) {
            // A reading moves in a straight line: from 50 to 60 at fraction 0.25 gives 52.5. A
            // blank reading has no value to start from, so it fails the condition above and takes
            // the target at once.
            const double from = **s.reading;
            *s.reading = float(from + (a.number - from) * fraction);
        } else {
            *s.reading = float(a.number);
        }
    }
}

}  // namespace powersim
