// SPDX-License-Identifier: Apache-2.0
// The record's values as the report reads them: by their view names through
// the record's field table, with what says whether the unit reports them.
#pragma once

#include <string>

#include "record/fields.h"

namespace report {

// One f32 element of the record and what decides whether it is reported.
struct RecordElement {
    rec::Place place;
    // The field table lists both AC channel groups always (the alarm rules
    // read both); the report draws an input only while ac.channel_count
    // announces it: that count's offset and the input's index, or -1.
    int gate_at = -1;
    unsigned gate_index = 0;
};

// The element of a flat view name: "dc.out_v", "dc.m_value[1]",
// "ac.acChannel[0].f", "rc.rcChannel[3].value". False for a name that is
// not one f32 element of the record.
bool record_element(const std::string& name, RecordElement& out);

// Whether the unit reported the element in this image (its counts cover it).
inline bool reported(const unsigned char* record, const RecordElement& e) {
    return rec::stored(record, e.place) > 0 && (e.gate_at < 0 || record[e.gate_at] > e.gate_index);
}

inline float element_value(const unsigned char* record, const RecordElement& e) {
    return rec::f32_at(record, e.place);
}

}  // namespace report
