// SPDX-License-Identifier: Apache-2.0
// Which record elements a set of history records fills, for the CSV's
// default columns: gathered in one pass over the records' counts, without
// decoding the elements of every record.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "record/fields.h"

namespace devhost {

// Whether a record holds a value a CSV cell shows for the element: stored
// (its counts cover it) and, for a float, a number.
bool holds_value(const unsigned char* record, const rec::Place& p);

// The second DC group is reported once a reply has written any of its bytes
// (a unit with one group leaves it all zero), as the table view has it.
bool second_group_reported(const unsigned char* record);

// An element is filled when some record noted holds a value for it (and,
// inside the second DC group, reports that group). Which elements a record
// stores follows from its counts and whether it reports the second group
// alone, so each layout of those is worked out once; after that a record
// costs its count bytes plus the floats that no record has yet shown as a
// number.
class FilledElements {
public:
    explicit FilledElements(std::vector<rec::Place> places);
    // One record of store::kRecordBytes.
    void note(const unsigned char* record);
    bool filled(std::size_t i) const { return filled_[i]; }

private:
    // For one layout: the floats it stores that were not yet seen filled.
    struct Layout {
        std::vector<std::size_t> floats;
    };
    Layout& layout_of(const unsigned char* record);

    std::vector<rec::Place> places_;
    std::vector<bool> filled_;
    std::vector<int> count_offsets_;  // every count byte the places depend on
    std::string key_;                 // the layout key of the record at hand
    std::map<std::string, Layout> layouts_;
    Layout* last_ = nullptr;  // the layout of the previous record
    std::string last_key_;
};

}  // namespace devhost
