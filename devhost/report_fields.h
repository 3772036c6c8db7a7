// The record's fields as the report reads them, by their view names. The
// one place in the report that knows where a value sits in the image.
#pragma once

#include <cstddef>
#include <string>

namespace report {

// One value of the record: where it is, and the count field (with the
// element's index) that says whether the unit reports it at all.
struct RecordElement {
    std::size_t offset = 0;
    long count_offset = -1;  // -1: always reported
    unsigned index = 0;
};

// The element of a flat view name: "dc.out_v", "dc.m_value[1]",
// "ac.acChannel[0].f", "rc.rcChannel[3].value". False for a name the
// report does not read.
bool record_element(const std::string& name, RecordElement& out);

// Whether the unit reported the element in this image (its count covers it).
inline bool reported(const unsigned char* record, const RecordElement& e) {
    return e.count_offset < 0 || record[e.count_offset] > e.index;
}

// The element's value (an f32 of the image, least significant byte first).
float element_value(const unsigned char* record, const RecordElement& e);

}  // namespace report
