// SPDX-License-Identifier: Apache-2.0
#include "devhost/export/filled.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace devhost {

namespace {

constexpr rec::Place kDc2 = rec::find("dc2");

bool in_second_group(const rec::Place& p) {
    return p.offset >= kDc2.offset && p.offset < kDc2.offset + kDc2.size();
}

// Layouts kept at most: a damaged or made-up file may change its counts on
// every row, and a layout is only worked out again when it is dropped.
constexpr std::size_t kLayoutsKept = 256;

}  // namespace

bool holds_value(const unsigned char* r, const rec::Place& p) {
    if (rec::stored(r, p) == 0) return false;
    return p.field->type != rec::FieldType::f32 || std::isfinite(rec::f32_at(r, p));
}

bool second_group_reported(const unsigned char* r) {
    for (unsigned i = 0; i < kDc2.size(); ++i)
        if (r[kDc2.offset + i] != 0) return true;
    return false;
}

FilledElements::FilledElements(std::vector<rec::Place> places)
    : places_(std::move(places)), filled_(places_.size(), false) {
    // A place depends on one count at most (the record's table forbids a
    // counted array inside a counted group), so these bytes and the second
    // group's presence decide all that a record stores.
    for (const rec::Place& p : places_)
        for (int at : {int(p.count_at), int(p.group_count_at)})
            if (at >= 0 &&
                std::find(count_offsets_.begin(), count_offsets_.end(), at) == count_offsets_.end())
                count_offsets_.push_back(at);
}

FilledElements::Layout& FilledElements::layout_of(const unsigned char* r) {
    key_.clear();
    for (int at : count_offsets_) key_.push_back(char(r[at]));
    key_.push_back(second_group_reported(r) ? '\1' : '\0');
    if (last_ != nullptr && key_ == last_key_) return *last_;
    auto found = layouts_.find(key_);
    if (found == layouts_.end()) {
        if (layouts_.size() >= kLayoutsKept) layouts_.clear();
        Layout layout;
        const bool dc2 = key_.back() != '\0';
        for (std::size_t i = 0; i < places_.size(); ++i) {
            const rec::Place& p = places_[i];
            if (filled_[i] || rec::stored(r, p) == 0 || (!dc2 && in_second_group(p))) continue;
            if (p.field->type == rec::FieldType::f32)
                layout.floats.push_back(i);  // a number or not, record by record
            else
                filled_[i] = true;
        }
        found = layouts_.emplace(key_, std::move(layout)).first;
    }
    last_key_ = key_;
    last_ = &found->second;
    return *last_;
}

void FilledElements::note(const unsigned char* r) {
    std::vector<std::size_t>& floats = layout_of(r).floats;
    if (floats.empty()) return;
    for (std::size_t i : floats)
        if (!filled_[i] && std::isfinite(rec::f32_at(r, places_[i]))) filled_[i] = true;
    floats.erase(
        std::remove_if(floats.begin(), floats.end(), [&](std::size_t i) { return filled_[i]; }),
        floats.end());
}

}  // namespace devhost
