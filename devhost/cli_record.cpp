/*
 * Decodes a raw record, once as nested JSON and once as a short text table. The JSON side walks
 * the field description in rec recursively, so its keys and nesting follow that description. The
 * table side picks a few named places instead. Both read the record through rec's accessors and
 * take no length, so the caller must pass a buffer of kRecordSize bytes.
 */
#include "devhost/cli_record.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "record/fields.h"

namespace cli {

namespace {

// Callers compare lengths with kRecordSize before decoding here. If the two sizes drifted apart,
// that check would no longer cover the fields being read.
static_assert(rec::kRecordBlock.size == kRecordSize, "record size");

// Writes one value and no key. For a time field the place and index are not used: record_time()
// looks up the record's own "time" field. Floats that are not finite come out as null.
void element_value(JsonLine& out, const unsigned char* record, const rec::Place& p, unsigned i) {
    switch (p.field->type) {
        case rec::FieldType::f32:
            out.value(rec::f32_at(record, p, i));
            break;
        case rec::FieldType::time:
            out.value(record_time(record));
            break;
        default:
            out.value(unsigned(rec::uint_at(record, p, i)));
            break;
    }
}

// The members of one group element, under their own names. Arrays list the
// elements their count says are stored; reserved bytes and arrays of no
// capacity are left out.
void group_fields(JsonLine& out, const unsigned char* record, const rec::Place& group) {
    for (unsigned k = 0; k < group.field->block->n; ++k) {
        const rec::Place m = group.member_at(k);
        const rec::Field& f = *m.field;
        // Skipped before the key is written, since a key without a value would break the JSON.
        if (f.type == rec::FieldType::reserved || (f.array && f.count == 0)) continue;
        out.key(f.name);
        if (!f.array) {
            if (f.type == rec::FieldType::group) {
                out.begin_object();
                group_fields(out, record, m);
                out.end_object();
            } else {
                element_value(out, record, m, 0);
            }
            continue;
        }
        out.begin_array();
        // The stored count is used rather than the capacity, so unused slots do not appear. A
        // count of zero gives an empty array.
        const unsigned n = rec::stored(record, m);
        for (unsigned i = 0; i < n; ++i) {
            if (f.type == rec::FieldType::group) {
                out.begin_object();
                group_fields(out, record, m.element(i));
                out.end_object();
            } else {
                element_value(out, record, m, i);
            }
        }
        out.end_array();
    }
}

// A NaN is shown as "nan" whatever its sign bit: the sign means nothing here,
// and a single's NaN does not keep it when widened on every target (MIPS).
std::string fmt(const char* format, double v) {
    // The replacement NaN has a clear sign bit, so printf writes "nan" and not "-nan".
    if (std::isnan(v)) v = std::numeric_limits<double>::quiet_NaN();
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

}  // namespace

// Writes a complete object as one value, so inside an object the caller has to write a key first.
void record_fields(JsonLine& out, const unsigned char* record) {
    out.begin_object();
    group_fields(out, record, rec::record());
    out.end_object();
}

std::string record_time(const unsigned char* record) {
    char buf[rec::kTimeTextSize];
    rec::time_text(record, rec::find("time"), buf);
    return buf;
}

// The places are looked up at compile time and the values are read at run time. Each row ends in a
// newline, so the caller can append its alarm list directly.
std::string record_table(const unsigned char* record) {
    constexpr rec::Place kChannels = rec::find("ac.acChannel");
    constexpr rec::Place kModules = rec::find("rc.rcChannel");
    constexpr rec::Place kGroups[2] = {rec::find("dc"), rec::find("dc2")};
    auto f32 = [record](const rec::Place& p) { return double(rec::f32_at(record, p)); };
    std::string out;
    // Input channels are listed up to the array's capacity, whereas the rectifiers below follow
    // their stored count.
    for (unsigned i = 0; i < kChannels.count; ++i) {
        const rec::Place g = kChannels.element(i);
        out += "  AC in " + std::to_string(i + 1) + ": " + fmt("%6.1f", f32(g.member("a"))) +
               fmt(" %6.1f", f32(g.member("b"))) + fmt(" %6.1f V", f32(g.member("c"))) +
               fmt("  %5.2f Hz", f32(g.member("f"))) + "\n";
    }
    out += "  rectifiers (" + std::to_string(rec::uint_at(record, rec::find("rc.channel_count"))) +
           "):";
    for (unsigned i = 0; i < rec::stored(record, kModules); ++i) {
        const rec::Place m = kModules.element(i);
        out += fmt(" %.1f", f32(m.member("value")));
        // A module with a nonzero alarm gets a mark directly after its value: 12.34 is shown as "
        // 12.3!".
        if (rec::uint_at(record, m.member("alarm")) != 0) out += "!";
    }
    out += "\n";
    for (unsigned i = 0; i < 2; ++i) {
        const rec::Place& g = kGroups[i];
        out += "  DC " + std::to_string(i + 1) + ": " + fmt("%6.2f V", f32(g.member("out_v"))) +
               fmt("  %7.2f A", f32(g.member("out_i")));
        // The branch list is left out when the group stores none, so the row then ends after the
        // current.
        const rec::Place branches = g.member("n_value");
        const unsigned n = rec::stored(record, branches);
        if (n > 0) {
            out += "  branches:";
            for (unsigned k = 0; k < n; ++k)
                out += fmt(" %.1f", double(rec::f32_at(record, branches, k)));
        }
        out += "\n";
    }
    return out;
}

}  // namespace cli
