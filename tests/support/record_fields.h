// SPDX-License-Identifier: Apache-2.0
// Record offsets by field name, for fixtures. A name the field table does not
// know fails the build where the offset is a constant, and throws otherwise.
#pragma once

#include <stdexcept>

#include "record/fields.h"

namespace fields {

constexpr rec::Place known(const rec::Place& p, const char* name) {
    return p.valid() ? p : throw std::invalid_argument(name);
}

// Record offset of a field or an element: at("dc.out_v"), at("dc.m_value[1]").
constexpr int at(const char* name) { return known(rec::find(name), name).offset; }
// Bytes of a field, a group or a whole array: size("dc") is 102.
constexpr int size(const char* name) { return int(known(rec::find(name), name).size()); }
// Record offset of element i of an array: element("rc.rcChannel", 3).
constexpr int element(const char* name, int i) {
    return known(known(rec::find(name), name).element(unsigned(i)), name).offset;
}
// Offset of a member within its group element: in("ac.acChannel[0]", "f") is 12.
constexpr int in(const char* group, const char* member) {
    const rec::Place g = known(rec::find(group), group);
    return known(g.member(member), member).offset - g.offset;
}

}  // namespace fields
