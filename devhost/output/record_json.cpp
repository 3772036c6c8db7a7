// SPDX-License-Identifier: Apache-2.0
#include "devhost/output/record_json.h"
#include "devhost/store/store.h"

#include "record/fields.h"

namespace devhost {

namespace {

// Turns the raw bytes of a record into JSON by walking the field descriptions in rec, so names,
// types and offsets come from there and not from this code. group_fields recurses through nested
// groups and hands single values to element_value, while record_fields starts the walk at the root
// and record_block at a named block. The functions take a bare pointer, so the caller must supply
// a whole record; the assertion ties the described size to the one callers compare with.
static_assert(rec::kRecordBlock.size == store::kRecordBytes, "record size");

void element_value(JsonLine& out, const unsigned char* record, const rec::Place& p, unsigned i) {
    switch (p.field->type) {
        case rec::FieldType::f32:
            out.value(rec::f32_at(record, p, i));
            break;
        case rec::FieldType::time:
            // record_time finds the field called "time" itself, so p and i play no part here.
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
        const unsigned n = rec::stored(record, m);
        for (unsigned i = 0; i < n; ++i) {
            if (f.type == rec::FieldType::group) {
                out.begin_object();
                // A group element needs its own Place, since its members are located from it;
                // plain elements are read from the array's Place with an index.
                group_fields(out, record, m.element(i));
                out.end_object();
            } else {
                element_value(out, record, m, i);
            }
        }
        out.end_array();
    }
}

}  // namespace

void record_fields(JsonLine& out, const unsigned char* record) {
    out.begin_object();
    group_fields(out, record, rec::record());
    out.end_object();
}

void record_block(JsonLine& out, const unsigned char* record, const char* name) {
    const rec::Place p = rec::find(name);
    out.begin_object();
    // An unknown name or a field that is not a group leaves an empty object, so a key already
    // written still gets its value.
    if (p.valid() && p.field->type == rec::FieldType::group) group_fields(out, record, p);
    out.end_object();
}

std::string record_time(const unsigned char* record) {
    char buf[rec::kTimeTextSize];
    rec::time_text(record, rec::find("time"), buf);
    return buf;
}

}  // namespace devhost
