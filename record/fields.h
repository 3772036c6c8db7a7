// SPDX-License-Identifier: Apache-2.0
// The record's fields, declared once: every member of mirvak_Data_t with its
// name, offset, type and count, and for an array the field that holds how many
// of its elements are stored. Views, exports and tests read the record through
// this table and its lookups, never through offsets of their own.
//
// The table is built from the struct itself (offsetof, sizeof, the member's
// element type), and checked at compile time to cover every byte of each
// block once, in order: a member added to the struct and not here, or a
// width that disagrees, fails the build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "record/encoding.h"
#include "record/mirvak_data.h"

namespace rec {

enum class FieldType : uint8_t {
    u8,
    u32,
    f32,
    time,      // 7 bytes: year (most significant byte first), month, day, hour, minute, second
    reserved,  // bytes that are never written; views leave them out
    group,     // a block of fields of its own (Field::block), e.g. an AC channel group
};

struct Block;

struct Field {
    const char* name;  // the member's name, as views show it
    uint16_t offset;   // from the start of its block
    FieldType type;
    bool array;           // declared as an array: its elements are named name[i]
    uint16_t count;       // elements: an array's capacity (may be 0), 1 otherwise
    uint16_t width;       // bytes of one element
    int16_t count_field;  // offset in the same block of the u8 that says how many
                          // elements are stored; -1: every element is
    const Block* block;   // a group's element layout, else nullptr

    constexpr uint16_t size() const { return uint16_t(count * width); }
};

struct Block {
    const Field* fields;
    uint16_t n;
    uint16_t size;  // bytes, sizeof the struct
};

// A field placed in the record: one element of it, or all its elements, with
// the counts that decide which of them are stored.
struct Place {
    bool ok = false;               // false: no such field
    const Field* field = nullptr;  // the field, when ok
    uint16_t offset = 0;           // record offset of the first element designated
    uint16_t first = 0;            // that element's index in the field
    uint16_t count = 0;            // elements designated
    int16_t count_at = -1;         // record offset of the field's stored count, or -1
    int16_t group_count_at = -1;   // record offset of the enclosing group array's stored count
    uint16_t group_index = 0;      // the enclosing group element's index in that array

    // Tested by a flag, not by the pointer: under the sanitizers GCC cannot
    // compare an object's address with nullptr in a constant expression.
    constexpr bool valid() const { return ok; }
    // Record offset of designated element i, and the bytes designated.
    constexpr uint16_t at(unsigned i) const { return uint16_t(offset + i * field->width); }
    constexpr unsigned size() const { return valid() ? count * field->width : 0u; }
    // Designated element i alone; invalid when i is out of range.
    constexpr Place element(unsigned i) const {
        if (!valid() || i >= count) return Place{};
        Place p = *this;
        p.offset = at(i);
        p.first = uint16_t(first + i);
        p.count = 1;
        return p;
    }
    // The k-th member of the one group element designated.
    constexpr Place member_at(unsigned k) const;
    // The member of that name (len characters of name); invalid when there is none.
    constexpr Place member(const char* name, std::size_t len) const;
    constexpr Place member(const char* name) const { return member(name, length(name)); }

    static constexpr std::size_t length(const char* s) {
        std::size_t n = 0;
        while (s[n] != '\0') ++n;
        return n;
    }
};

namespace detail {

template <typename T>
struct no_ref {
    using type = T;
};
template <typename T>
struct no_ref<T&> {
    using type = T;
};
template <typename T>
struct leaf_type;  // only the record's own element types have one
template <>
struct leaf_type<uint8_t> {
    static constexpr FieldType value = FieldType::u8;
};
template <>
struct leaf_type<uint32_t> {
    static constexpr FieldType value = FieldType::u32;
};
template <>
struct leaf_type<float> {
    static constexpr FieldType value = FieldType::f32;
};

}  // namespace detail

// The element type of array member m of S (a zero-length array has one too),
// named without forming a pointer or reference to a packed member.
#define MIRVAK_ELEM(S, m) ::rec::detail::no_ref<decltype(static_cast<S*>(nullptr)->m[0])>::type
#define MIRVAK_SCALAR(S, m, type, blk) \
    ::rec::Field { #m, uint16_t(offsetof(S, m)), type, false, 1, uint16_t(sizeof(S::m)), -1, blk }
// clang-format off
#define MIRVAK_ARRAY(S, m, type, count_at, blk)                                 \
    ::rec::Field{#m, uint16_t(offsetof(S, m)), type, true,                      \
                 uint16_t(sizeof(S::m) / sizeof(MIRVAK_ELEM(S, m))),            \
                 uint16_t(sizeof(MIRVAK_ELEM(S, m))), int16_t(count_at), blk}
// clang-format on
// A number, or an array of numbers: all stored, or as many as member c says.
#define MIRVAK_VALUE(S, m) \
    MIRVAK_SCALAR(S, m, ::rec::detail::leaf_type<decltype(S::m)>::value, nullptr)
#define MIRVAK_VALUES(S, m) \
    MIRVAK_ARRAY(S, m, ::rec::detail::leaf_type<MIRVAK_ELEM(S, m)>::value, -1, nullptr)
#define MIRVAK_COUNTED(S, m, c) \
    MIRVAK_ARRAY(S, m, ::rec::detail::leaf_type<MIRVAK_ELEM(S, m)>::value, offsetof(S, c), nullptr)
#define MIRVAK_RESERVED(S, m) MIRVAK_SCALAR(S, m, ::rec::FieldType::reserved, nullptr)
#define MIRVAK_TIME(S, m) MIRVAK_SCALAR(S, m, ::rec::FieldType::time, nullptr)
#define MIRVAK_GROUP(S, m, blk) MIRVAK_SCALAR(S, m, ::rec::FieldType::group, &blk)
#define MIRVAK_GROUPS(S, m, blk) MIRVAK_ARRAY(S, m, ::rec::FieldType::group, -1, &blk)
#define MIRVAK_COUNTED_GROUPS(S, m, c, blk) \
    MIRVAK_ARRAY(S, m, ::rec::FieldType::group, offsetof(S, c), &blk)
#define MIRVAK_BLOCK(S, fields) \
    ::rec::Block { fields, uint16_t(sizeof(fields) / sizeof(fields[0])), uint16_t(sizeof(S)) }

// AC input channel group ac.acChannel[i].
inline constexpr Field kAcChannelFields[] = {
    MIRVAK_VALUE(mirvak_ac_channel_t, a),
    MIRVAK_VALUE(mirvak_ac_channel_t, b),
    MIRVAK_VALUE(mirvak_ac_channel_t, c),
    MIRVAK_VALUE(mirvak_ac_channel_t, f),
    MIRVAK_VALUE(mirvak_ac_channel_t, p40_41_count),
    MIRVAK_COUNTED(mirvak_ac_channel_t, p40_41, p40_41_count),
    MIRVAK_VALUES(mirvak_ac_channel_t, alarm),
    MIRVAK_VALUE(mirvak_ac_channel_t, p40_44_count),
    MIRVAK_COUNTED(mirvak_ac_channel_t, p40_44, p40_44_count),
};
inline constexpr Block kAcChannelBlock = MIRVAK_BLOCK(mirvak_ac_channel_t, kAcChannelFields);

// ac. Both channel groups are always listed: ac.channel_count is what the last
// reply announced (it may exceed 2), and the group it leaves out keeps its
// earlier values, which the alarm rules still read.
inline constexpr Field kAcFields[] = {
    MIRVAK_VALUES(mirvak_ac_t, common),
    MIRVAK_VALUE(mirvak_ac_t, channel_count),
    MIRVAK_VALUE(mirvak_ac_t, airlock_count),
    MIRVAK_COUNTED(mirvak_ac_t, airlock, airlock_count),
    MIRVAK_VALUE(mirvak_ac_t, p40_43_count),
    MIRVAK_COUNTED(mirvak_ac_t, p40_43, p40_43_count),
    MIRVAK_VALUES(mirvak_ac_t, common_alarm),
    MIRVAK_RESERVED(mirvak_ac_t, reserved),
    MIRVAK_GROUPS(mirvak_ac_t, acChannel, kAcChannelBlock),
};
inline constexpr Block kAcBlock = MIRVAK_BLOCK(mirvak_ac_t, kAcFields);

// Rectifier module rc.rcChannel[i].
inline constexpr Field kRcModuleFields[] = {
    MIRVAK_VALUE(mirvak_rc_channel_t, value),
    MIRVAK_VALUE(mirvak_rc_channel_t, p41_41_count),
    MIRVAK_COUNTED(mirvak_rc_channel_t, p41_41, p41_41_count),
    MIRVAK_VALUES(mirvak_rc_channel_t, state),
    MIRVAK_VALUE(mirvak_rc_channel_t, p41_43_count),
    MIRVAK_COUNTED(mirvak_rc_channel_t, p41_43, p41_43_count),
    MIRVAK_VALUE(mirvak_rc_channel_t, alarm),
    MIRVAK_VALUE(mirvak_rc_channel_t, p41_44_count),
    MIRVAK_COUNTED(mirvak_rc_channel_t, p41_44, p41_44_count),
};
inline constexpr Block kRcModuleBlock = MIRVAK_BLOCK(mirvak_rc_channel_t, kRcModuleFields);

// rc: the modules the last analog reply announced are stored.
inline constexpr Field kRcFields[] = {
    MIRVAK_VALUE(mirvak_rc_t, common),
    MIRVAK_VALUE(mirvak_rc_t, channel_count),
    MIRVAK_COUNTED_GROUPS(mirvak_rc_t, rcChannel, channel_count, kRcModuleBlock),
};
inline constexpr Block kRcBlock = MIRVAK_BLOCK(mirvak_rc_t, kRcFields);

// A DC distribution group, dc or dc2.
inline constexpr Field kDcFields[] = {
    MIRVAK_VALUE(mirvak_dc_t, out_v),
    MIRVAK_VALUE(mirvak_dc_t, out_i),
    MIRVAK_VALUE(mirvak_dc_t, m_count),
    MIRVAK_COUNTED(mirvak_dc_t, m_value, m_count),
    MIRVAK_VALUE(mirvak_dc_t, n_count),
    MIRVAK_COUNTED(mirvak_dc_t, n_value, n_count),
    MIRVAK_VALUE(mirvak_dc_t, p_count),
    MIRVAK_COUNTED(mirvak_dc_t, p_value, p_count),
    MIRVAK_VALUE(mirvak_dc_t, alarm),
    MIRVAK_VALUE(mirvak_dc_t, alert_m_count),
    MIRVAK_COUNTED(mirvak_dc_t, alert_m, alert_m_count),
    MIRVAK_VALUE(mirvak_dc_t, alert_p_count),
    MIRVAK_COUNTED(mirvak_dc_t, alert_p, alert_p_count),
};
inline constexpr Block kDcBlock = MIRVAK_BLOCK(mirvak_dc_t, kDcFields);

// The whole record.
inline constexpr Field kRecordFields[] = {
    MIRVAK_VALUE(mirvak_Data_t, data_id),      MIRVAK_RESERVED(mirvak_Data_t, reserved0),
    MIRVAK_GROUP(mirvak_Data_t, ac, kAcBlock), MIRVAK_GROUP(mirvak_Data_t, rc, kRcBlock),
    MIRVAK_RESERVED(mirvak_Data_t, reserved1), MIRVAK_GROUP(mirvak_Data_t, dc, kDcBlock),
    MIRVAK_RESERVED(mirvak_Data_t, reserved2), MIRVAK_TIME(mirvak_Data_t, time),
    MIRVAK_RESERVED(mirvak_Data_t, reserved3), MIRVAK_GROUP(mirvak_Data_t, dc2, kDcBlock),
    MIRVAK_RESERVED(mirvak_Data_t, reserved4),
};
inline constexpr Block kRecordBlock = MIRVAK_BLOCK(mirvak_Data_t, kRecordFields);
inline constexpr Field kRecordField{
    "", 0, FieldType::group, false, 1, kRecordBlock.size, -1, &kRecordBlock};

#undef MIRVAK_BLOCK
#undef MIRVAK_COUNTED_GROUPS
#undef MIRVAK_GROUPS
#undef MIRVAK_GROUP
#undef MIRVAK_TIME
#undef MIRVAK_RESERVED
#undef MIRVAK_COUNTED
#undef MIRVAK_VALUES
#undef MIRVAK_VALUE
#undef MIRVAK_ARRAY
#undef MIRVAK_SCALAR
#undef MIRVAK_ELEM

constexpr Place Place::member_at(unsigned k) const {
    if (!valid() || field->type != FieldType::group || count != 1 || k >= field->block->n)
        return Place{};
    const Field& f = field->block->fields[k];
    Place p;
    p.ok = true;
    p.field = &f;
    p.offset = uint16_t(offset + f.offset);
    p.count = f.count;
    p.count_at = f.count_field < 0 ? int16_t(-1) : int16_t(offset + f.count_field);
    // A member of an element of a counted group array is stored only while that
    // element is; the checks below keep such arrays from nesting.
    if (count_at >= 0) {
        p.group_count_at = count_at;
        p.group_index = first;
    } else {
        p.group_count_at = group_count_at;
        p.group_index = group_index;
    }
    return p;
}

constexpr Place Place::member(const char* name, std::size_t len) const {
    if (!valid() || field->type != FieldType::group) return Place{};
    for (unsigned k = 0; k < field->block->n; ++k) {
        const char* n = field->block->fields[k].name;
        std::size_t i = 0;
        while (i < len && n[i] != '\0' && n[i] == name[i]) ++i;
        if (i == len && n[i] == '\0') return member_at(k);
    }
    return Place{};
}

// The whole record as a place: its members are the top-level fields.
constexpr Place record() {
    Place p;
    p.ok = true;
    p.field = &kRecordField;
    p.count = 1;
    return p;
}

// A field by its view name: "dc.out_v", "ac.acChannel[1].f", "rc.rcChannel[3]",
// "dc.m_value" (the whole array) or "dc.m_value[1]" (one element). Invalid
// when the name designates nothing; an index beyond a capacity is invalid.
constexpr Place find(const char* name) {
    Place p = record();
    std::size_t i = 0;
    for (;;) {
        std::size_t j = i;
        while (name[j] != '\0' && name[j] != '.' && name[j] != '[') ++j;
        if (j == i) return Place{};
        p = p.member(name + i, j - i);
        if (name[j] == '[') {
            unsigned index = 0;
            std::size_t k = j + 1;
            if (name[k] < '0' || name[k] > '9') return Place{};
            for (; name[k] >= '0' && name[k] <= '9'; ++k) {
                index = index * 10 + unsigned(name[k] - '0');
                if (index > 0xFFFF) return Place{};
            }
            if (name[k] != ']' || !p.valid() || !p.field->array) return Place{};
            p = p.element(index);
            j = k + 1;
        }
        if (!p.valid()) return Place{};
        if (name[j] == '\0') return p;
        if (name[j] != '.') return Place{};
        i = j + 1;
    }
}

// Record offset of a named field, or -1: for fixtures and static_asserts.
constexpr int offset_of(const char* name) {
    const Place p = find(name);
    return p.valid() ? p.offset : -1;
}

// How many of the elements a place designates are stored in this image: its
// own count (cut at the capacity) and that of its group array decide.
inline unsigned stored(const uint8_t* image, const Place& p) {
    if (!p.valid()) return 0;
    if (p.group_count_at >= 0 && image[p.group_count_at] <= p.group_index) return 0;
    unsigned n = p.field->count;
    if (p.count_at >= 0 && image[p.count_at] < n) n = image[p.count_at];
    if (n <= p.first) return 0;
    n -= p.first;
    return n < p.count ? n : p.count;
}

// Element i of a place read from a 763-byte image by byte copies. uint_at
// takes a u8 or u32 field, f32_at an f32 field, number_at any of the three.
inline uint32_t uint_at(const uint8_t* image, const Place& p, unsigned i = 0) {
    const uint8_t* b = image + p.at(i);
    return p.field->type == FieldType::u32 ? u32_le(b) : p.field->type == FieldType::u8 ? b[0] : 0;
}
inline float f32_at(const uint8_t* image, const Place& p, unsigned i = 0) {
    return p.field->type == FieldType::f32 ? f32_le(image + p.at(i)) : 0.0f;
}
inline double number_at(const uint8_t* image, const Place& p, unsigned i = 0) {
    return p.field->type == FieldType::f32 ? double(f32_at(image, p, i))
                                           : double(uint_at(image, p, i));
}

// A time field as "YYYY-MM-DD hh:mm:ss" (wider when the bytes are out of
// range: "65535-255-255 255:255:255" still fits).
constexpr std::size_t kTimeTextSize = 26;
inline void time_text(const uint8_t* image, const Place& p, char (&out)[kTimeTextSize]) {
    const uint8_t* t = image + p.offset;
    std::snprintf(out, sizeof out, "%04u-%02u-%02u %02u:%02u:%02u", unsigned(t[0]) << 8 | t[1],
                  unsigned(t[2]), unsigned(t[3]), unsigned(t[4]), unsigned(t[5]), unsigned(t[6]));
}

namespace detail {

constexpr unsigned digits(unsigned v) { return v < 10 ? 1 : 1 + digits(v / 10); }

// Every element of every field outside reserved bytes, the longest name.
constexpr unsigned element_count(const Block& b) {
    unsigned n = 0;
    for (unsigned k = 0; k < b.n; ++k) {
        const Field& f = b.fields[k];
        if (f.type == FieldType::reserved) continue;
        n += f.count * (f.type == FieldType::group ? element_count(*f.block) : 1);
    }
    return n;
}
constexpr unsigned longest_name(const Block& b) {
    unsigned longest = 0;
    for (unsigned k = 0; k < b.n; ++k) {
        const Field& f = b.fields[k];
        unsigned n = unsigned(Place::length(f.name));
        if (f.array && f.count > 0) n += 2 + digits(f.count - 1u);
        if (f.type == FieldType::group) n += 1 + longest_name(*f.block);
        if (n > longest) longest = n;
    }
    return longest;
}

// The table against the struct: the fields of a block cover it once, in
// order; each width agrees with the type; a stored count is an earlier u8 of
// the same block; a counted group array holds none of its own.
constexpr bool well_formed(const Block& b, bool in_counted_group) {
    unsigned end = 0;
    for (unsigned k = 0; k < b.n; ++k) {
        const Field& f = b.fields[k];
        if (f.offset != end) return false;
        end += f.size();
        if (!f.array && f.count != 1) return false;
        switch (f.type) {
            case FieldType::u8:
                if (f.width != 1) return false;
                break;
            case FieldType::u32:
            case FieldType::f32:
                if (f.width != 4) return false;
                break;
            case FieldType::time:
                if (f.width != 7 || f.array) return false;
                break;
            case FieldType::reserved:
                if (f.array) return false;
                break;
            case FieldType::group:
                if (f.block->size != f.width) return false;
                if (in_counted_group && f.count_field >= 0) return false;
                if (!well_formed(*f.block, in_counted_group || f.count_field >= 0)) return false;
                break;
        }
        if (f.type != FieldType::group && f.block != nullptr) return false;
        if (f.count_field >= 0) {
            bool found = false;
            for (unsigned c = 0; c < k; ++c)
                found = found || (b.fields[c].offset == f.count_field &&
                                  b.fields[c].type == FieldType::u8 && !b.fields[c].array);
            if (!found || !f.array) return false;
        }
    }
    return end == b.size;
}

}  // namespace detail

static_assert(detail::well_formed(kRecordBlock, false),
              "the field table must cover the record's struct member by member");
static_assert(kRecordBlock.size == 763, "the record is 763 bytes");

// The flattened names ("dc.m_value[1]", "rc.rcChannel[39].state[2]", "time"):
// one for each element of each field but the reserved bytes.
constexpr unsigned kElementCount = detail::element_count(kRecordBlock);
constexpr std::size_t kNameSize = detail::longest_name(kRecordBlock) + 1;

namespace detail {

template <typename Visit>
void each_element(const Place& group, char* name, std::size_t len, Visit& visit) {
    for (unsigned k = 0; k < group.field->block->n; ++k) {
        const Place m = group.member_at(k);
        const Field& f = *m.field;
        if (f.type == FieldType::reserved) continue;
        std::size_t at = len;
        if (len > 0) name[at++] = '.';
        std::memcpy(name + at, f.name, Place::length(f.name) + 1);
        at += Place::length(f.name);
        for (unsigned i = 0; i < (f.array ? f.count : 1u); ++i) {
            const Place e = f.array ? m.element(i) : m;
            std::size_t end = at;
            if (f.array) end += std::size_t(std::snprintf(name + at, kNameSize - at, "[%u]", i));
            if (f.type == FieldType::group)
                each_element(e, name, end, visit);
            else
                visit(static_cast<const char*>(name), e);
        }
    }
}

}  // namespace detail

// Calls visit(const char* name, const Place& element) for each flattened
// element in record order (kElementCount calls); the name lives until the
// call returns.
template <typename Visit>
void for_each_element(Visit&& visit) {
    char name[kNameSize] = {};
    detail::each_element(record(), name, 0, visit);
}

}  // namespace rec
