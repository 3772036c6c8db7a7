// SPDX-License-Identifier: Apache-2.0
// Every field of the published record lands at its offset, and the one
// declaration of the fields (record/fields.h) names and places them so.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "record/encoding.h"
#include "record/fields.h"
#include "record/mirvak_data.h"

namespace {

// The 763-byte record is checked from two sides: as the struct mirvak_Data_t and as the places
// rec::find gives for field names. The layout test writes struct members and reads raw bytes back
// through Image. The field tests check the offset, count and type of each place, then use places
// on plain byte arrays to count stored elements and read values. Both sides must agree on the same
// offsets, so a layout change has to be made in both.
struct Image {
    mirvak_Data_t rec;
    // The zero fill is needed by the reserved-byte check: those bytes are never assigned, so they
    // would otherwise hold indeterminate values.
    Image() { std::memset(&rec, 0, sizeof rec); }
    const uint8_t* at(int off) const { return reinterpret_cast<const uint8_t*>(&rec) + off; }
    // Decoding from bytes lets floats sit at odd offsets, such as 41, where a float pointer would
    // be misaligned.
    float f32(int off) const { return rec::f32_le(at(off)); }
    uint8_t u8(int off) const { return *at(off); }
};

TEST(RecordLayout, EveryFieldAtItsOffset) {
    Image img;
    mirvak_Data_t& r = img.rec;
    r.data_id = 0x11223344u;
    for (int i = 0; i < 3; ++i) r.ac.common[i] = 1.5f + float(i);
    r.ac.channel_count = 0xA1;
    r.ac.airlock_count = 0xA2;
    for (int i = 0; i < 8; ++i) r.ac.airlock[i] = uint8_t(0xB0 + i);
    r.ac.p40_43_count = 0xA3;
    for (int i = 0; i < 3; ++i) r.ac.common_alarm[i] = uint8_t(0xC0 + i);
    for (int g = 0; g < 2; ++g) {
        r.ac.acChannel[g].a = 100.0f + float(g);
        r.ac.acChannel[g].b = 200.0f + float(g);
        r.ac.acChannel[g].c = 300.0f + float(g);
        r.ac.acChannel[g].f = 50.0f + float(g);
        r.ac.acChannel[g].p40_41_count = uint8_t(0xD0 + g);
        // Group 0 gets 0xE0 to 0xE3 and group 1 gets 0xE4 to 0xE7, so a mix-up between groups
        // shows.
        for (int i = 0; i < 4; ++i) r.ac.acChannel[g].alarm[i] = uint8_t(0xE0 + 4 * g + i);
        r.ac.acChannel[g].p40_44_count = uint8_t(0xF0 + g);
    }
    r.rc.common = 42.25f;
    r.rc.channel_count = 40;
    for (int m = 0; m < 40; ++m) {
        r.rc.rcChannel[m].value = float(m) + 0.5f;
        r.rc.rcChannel[m].p41_41_count = uint8_t(m);
        // Module 5 gets 15, 25 and 35. The largest value, 39 + 30 = 69, still fits a byte.
        for (int i = 0; i < 3; ++i) r.rc.rcChannel[m].state[i] = uint8_t(m + 10 * (i + 1));
        r.rc.rcChannel[m].p41_43_count = uint8_t(m + 1);
        r.rc.rcChannel[m].alarm = uint8_t(m + 2);
        r.rc.rcChannel[m].p41_44_count = uint8_t(m + 3);
    }
    // Both blocks have one type, so one loop fills them; g shifts the values so that a swap of dc
    // and dc2 is caught.
    mirvak_dc_t* groups[2] = {&r.dc, &r.dc2};
    for (int g = 0; g < 2; ++g) {
        mirvak_dc_t& d = *groups[g];
        d.out_v = 53.5f + float(g);
        d.out_i = 12.0f + float(g);
        d.m_count = uint8_t(2 + g);
        for (int i = 0; i < 2; ++i) d.m_value[i] = 7.0f + float(i + g);
        d.n_count = uint8_t(20 + g);
        for (int i = 0; i < 20; ++i) d.n_value[i] = float(i + 100 * g);
        d.p_count = uint8_t(0x90 + g);
        d.alarm = uint8_t(0x91 + g);
        d.alert_m_count = uint8_t(0x92 + g);
        d.alert_p_count = uint8_t(0x93 + g);
    }
    for (int i = 0; i < 7; ++i) r.time[i] = uint8_t(0x70 + i);

    EXPECT_EQ(rec::u32_le(img.at(0)), 0x11223344u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(img.f32(8 + 4 * i), 1.5f + float(i));
    EXPECT_EQ(img.u8(20), 0xA1);
    EXPECT_EQ(img.u8(21), 0xA2);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(img.u8(22 + i), 0xB0 + i);
    EXPECT_EQ(img.u8(30), 0xA3);
    // These bytes follow the count at 30 directly, so p40_43, which has capacity 0, takes no space
    // between them.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(img.u8(31 + i), 0xC0 + i);
    for (int g = 0; g < 2; ++g) {
        // One group is 22 bytes: four floats, a count, four alarm bytes and a count. Group 1
        // starts at 63 and ends at 85, where rc.common begins.
        const int base = 41 + 22 * g;
        EXPECT_EQ(img.f32(base + 0), 100.0f + float(g));
        EXPECT_EQ(img.f32(base + 4), 200.0f + float(g));
        EXPECT_EQ(img.f32(base + 8), 300.0f + float(g));
        EXPECT_EQ(img.f32(base + 12), 50.0f + float(g));
        EXPECT_EQ(img.u8(base + 16), 0xD0 + g);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(img.u8(base + 17 + i), 0xE0 + 4 * g + i);
        EXPECT_EQ(img.u8(base + 21), 0xF0 + g);
    }
    EXPECT_EQ(img.f32(85), 42.25f);
    EXPECT_EQ(img.u8(89), 40);
    for (int m = 0; m < 40; ++m) {
        // One module is 4 + 1 + 3 + 1 + 1 + 1 = 11 bytes, so 40 modules run from 90 up to 530, the
        // first reserved byte after them.
        const int base = 90 + 11 * m;
        EXPECT_EQ(img.f32(base), float(m) + 0.5f);
        EXPECT_EQ(img.u8(base + 4), m);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(img.u8(base + 5 + i), m + 10 * (i + 1));
        EXPECT_EQ(img.u8(base + 8), m + 1);
        EXPECT_EQ(img.u8(base + 9), m + 2);
        EXPECT_EQ(img.u8(base + 10), m + 3);
    }
    for (int g = 0; g < 2; ++g) {
        // The blocks are not adjacent. Each is 102 bytes long, so dc ends at 636; reserved bytes
        // and the seven time bytes at 643 lie between it and dc2.
        const int base = g == 0 ? 534 : 654;
        EXPECT_EQ(img.f32(base), 53.5f + float(g));
        EXPECT_EQ(img.f32(base + 4), 12.0f + float(g));
        EXPECT_EQ(img.u8(base + 8), 2 + g);
        for (int i = 0; i < 2; ++i) EXPECT_EQ(img.f32(base + 9 + 4 * i), 7.0f + float(i + g));
        EXPECT_EQ(img.u8(base + 17), 20 + g);
        for (int i = 0; i < 20; ++i) EXPECT_EQ(img.f32(base + 18 + 4 * i), float(i + 100 * g));
        EXPECT_EQ(img.u8(base + 98), 0x90 + g);
        EXPECT_EQ(img.u8(base + 99), 0x91 + g);
        EXPECT_EQ(img.u8(base + 100), 0x92 + g);
        EXPECT_EQ(img.u8(base + 101), 0x93 + g);
    }
    for (int i = 0; i < 7; ++i) EXPECT_EQ(img.u8(643 + i), 0x70 + i);
    // Reserved bytes are never touched by field writes.
    for (int off :
         {4, 5, 6, 7, 34, 35, 36, 37, 38, 39, 40, 530, 531, 532, 533, 636, 642, 650, 653, 756, 762})
        EXPECT_EQ(img.u8(off), 0) << "reserved byte " << off;
}

// The flattened names in record order: each names its own element, and with
// the reserved bytes they cover the 763 bytes once.
TEST(RecordFields, FlattenedNamesCoverTheRecord) {
    struct Seen {
        std::string name;
        rec::Place place;
    };
    std::vector<Seen> seen;
    // The name is copied into a string, so the list does not depend on how long the visitor's
    // pointer stays valid.
    rec::for_each_element([&](const char* name, const rec::Place& p) {
        seen.push_back({name, p});
    });
    ASSERT_EQ(seen.size(), rec::kElementCount);
    // The total is 1 for data_id, 37 in ac, 322 in rc, 30 in each dc block and 1 for time, which
    // counts as a single element despite its seven bytes.
    EXPECT_EQ(seen.size(), 421u);
    EXPECT_EQ(seen.front().name, "data_id");
    EXPECT_EQ(seen[1].name, "ac.common[0]");
    EXPECT_EQ(seen.back().name, "dc2.alert_p_count");

    std::set<std::string> names;
    uint8_t owner[763] = {};  // how many elements or reserved fields hold each byte
    for (const Seen& s : seen) {
        SCOPED_TRACE(s.name);
        EXPECT_TRUE(names.insert(s.name).second) << "name given twice";
        // Strictly less, which leaves room for the terminating null in a buffer of kNameSize.
        EXPECT_LT(s.name.size(), rec::kNameSize);
        ASSERT_EQ(s.place.count, 1u);
        // Round trip: looking up a name the visitor produced must lead back to the same offset and
        // the same field descriptor, compared by pointer.
        const rec::Place again = rec::find(s.name.c_str());
        ASSERT_TRUE(again.valid());
        EXPECT_EQ(again.offset, s.place.offset);
        EXPECT_EQ(again.count, 1u);
        EXPECT_EQ(again.field, s.place.field);
        // Each byte of the element is tallied, so an f32 raises four entries.
        for (unsigned b = 0; b < s.place.field->width; ++b) ++owner[s.place.offset + b];
    }
    for (const char* r :
         {"reserved0", "ac.reserved", "reserved1", "reserved2", "reserved3", "reserved4"}) {
        // The visitor leaves out the reserved fields, so they are looked up by name to fill the
        // gaps in the tally.
        const rec::Place p = rec::find(r);
        ASSERT_TRUE(p.valid()) << r;
        EXPECT_EQ(p.field->type, rec::FieldType::reserved);
        for (unsigned b = 0; b < p.field->width; ++b) ++owner[p.offset + b];
    }
    // A 0 here would be a byte no field covers, and a 2 an overlap between fields.
    for (int i = 0; i < 763; ++i) EXPECT_EQ(owner[i], 1) << "byte " << i;
}

// An array name without an index gives the first element's offset and the capacity as count; with
// an index it gives count 1 and a moved offset, as in dc.n_value[19] at 552 + 4 * 19 = 628. A
// malformed name, an unknown one or an index out of range gives an invalid place, never a nearby
// field.
TEST(RecordFields, LookupByName) {
    using T = rec::FieldType;
    struct Case {
        const char* name;
        int offset;  // -1: no such field
        unsigned count;
        T type;
    };
    const Case cases[] = {
        {"data_id", 0, 1, T::u32},
        {"ac", 8, 1, T::group},
        {"ac.common", 8, 3, T::f32},
        {"ac.common[2]", 16, 1, T::f32},
        {"ac.airlock", 22, 8, T::u8},
        {"ac.p40_43", 31, 0, T::u8},  // capacity 0: where it would start
        {"ac.acChannel", 41, 2, T::group},
        {"ac.acChannel[1]", 63, 1, T::group},
        {"ac.acChannel[0].a", 41, 1, T::f32},
        {"ac.acChannel[1].f", 75, 1, T::f32},
        {"ac.acChannel[1].alarm[3]", 83, 1, T::u8},
        {"rc.common", 85, 1, T::f32},
        {"rc.rcChannel[3].value", 90 + 33, 1, T::f32},
        {"rc.rcChannel[39].p41_44_count", 90 + 11 * 39 + 10, 1, T::u8},
        {"dc.out_v", 534, 1, T::f32},
        {"dc.m_value", 543, 2, T::f32},
        {"dc.m_value[1]", 547, 1, T::f32},
        {"dc.n_value[19]", 552 + 76, 1, T::f32},
        {"time", 643, 1, T::time},
        {"dc2", 654, 1, T::group},
        {"dc2.alert_p_count", 755, 1, T::u8},
        // Names that designate nothing.
        {"", -1, 0, T::u8},
        {"dc.", -1, 0, T::u8},
        {".dc", -1, 0, T::u8},
        {"dc..out_v", -1, 0, T::u8},
        {"dcx", -1, 0, T::u8},
        {"dc.out_vx", -1, 0, T::u8},
        {"dc.out", -1, 0, T::u8},
        {"dc.out_v.x", -1, 0, T::u8},
        {"dc.out_v[0]", -1, 0, T::u8},    // a scalar has no index
        {"dc.m_value[2]", -1, 0, T::u8},  // beyond the capacity
        {"dc.m_value[]", -1, 0, T::u8},
        {"dc.m_value[1", -1, 0, T::u8},
        {"dc.m_value[1]x", -1, 0, T::u8},
        {"dc.m_value[99999999999]", -1, 0, T::u8},
        {"ac.p40_43[0]", -1, 0, T::u8},
        {"rc.rcChannel.value", -1, 0, T::u8},  // a group array needs an index
        {"rc.rcChannel[40]", -1, 0, T::u8},
        {"ac.acChannel[-1].a", -1, 0, T::u8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const rec::Place p = rec::find(c.name);
        EXPECT_EQ(rec::offset_of(c.name), c.offset);
        // This must be fatal: a row that expects a field goes on to dereference p.field.
        ASSERT_EQ(p.valid(), c.offset >= 0);
        // Rows for refused names end here, so their count and type columns are not compared.
        if (!p.valid()) continue;
        EXPECT_EQ(p.offset, c.offset);
        EXPECT_EQ(p.count, c.count);
        EXPECT_EQ(p.field->type, c.type);
    }
    // This compiles only while the lookup can run at compile time. The offset is 41 + 22 + 12 =
    // 75.
    static_assert(rec::offset_of("ac.acChannel[1].f") == 75, "usable in constant expressions");
}

// How many elements count as stored: the field's own count cut at its
// capacity, and the count of the group array it sits in.
TEST(RecordFields, StoredCounts) {
    struct Case {
        const char* name;
        uint8_t rc_modules, m_count, airlocks;
        unsigned stored;
    };
    const Case cases[] = {
        {"rc.rcChannel", 3, 0, 0, 3},
        {"rc.rcChannel", 255, 0, 0, 40},
        {"rc.rcChannel[2]", 3, 0, 0, 1},
        {"rc.rcChannel[3]", 3, 0, 0, 0},
        {"rc.rcChannel[2].value", 3, 0, 0, 1},
        {"rc.rcChannel[3].value", 3, 0, 0, 0},
        {"rc.rcChannel[2].state", 3, 0, 0, 3},
        {"rc.rcChannel[3].state[0]", 3, 0, 0, 0},
        {"rc.common", 0, 0, 0, 1},
        {"dc.m_value", 0, 1, 0, 1},
        {"dc.m_value", 0, 9, 0, 2},
        {"dc.m_value[1]", 0, 1, 0, 0},
        {"dc.m_value[1]", 0, 2, 0, 1},
        {"dc2.m_value", 0, 2, 0, 0},  // dc2 has its own count
        {"ac.airlock", 0, 0, 5, 5},
        {"ac.airlock[7]", 0, 0, 200, 1},
        {"ac.acChannel", 0, 0, 0, 2},  // both groups, whatever ac.channel_count says
        {"ac.acChannel[1].a", 0, 0, 0, 1},
        {"ac.p40_43", 0, 0, 0, 0},
        {"time", 0, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh image for each row keeps the other counts at 0. dc2.m_count, at 662, is
        // therefore 0 even when dc.m_count is 2, and dc2.m_value has nothing stored.
        uint8_t image[763] = {};
        image[89] = c.rc_modules;  // rc.channel_count
        image[542] = c.m_count;    // dc.m_count
        image[21] = c.airlocks;    // ac.airlock_count
        // With m_count 9, dc.m_value gives its capacity, 2. With three modules, indexes 0 to 2 are
        // stored; rcChannel[3] is a valid place but gives 0, and so does any field inside it.
        EXPECT_EQ(rec::stored(image, rec::find(c.name)), c.stored);
    }
}

TEST(RecordFields, ValuesReadFromTheImage) {
    uint8_t image[763] = {};
    rec::put_u32_le(image + 0, 0xA1B2C3D4u);  // data_id
    rec::put_f32_le(image + 547, 51.64f);     // dc.m_value[1], an odd offset
    image[542] = 2;                           // dc.m_count
    // The year is high byte first, 0x07E8 = 2024, unlike the little-endian numbers written above.
    const uint8_t time[7] = {0x07, 0xE8, 2, 29, 23, 59, 58};
    std::memcpy(image + 643, time, 7);
    EXPECT_EQ(rec::uint_at(image, rec::find("data_id")), 0xA1B2C3D4u);
    EXPECT_EQ(rec::uint_at(image, rec::find("dc.m_count")), 2u);
    // The array's place with index 1 and the element's own place must read the same four bytes.
    EXPECT_EQ(rec::f32_at(image, rec::find("dc.m_value"), 1), 51.64f);
    EXPECT_EQ(rec::f32_at(image, rec::find("dc.m_value[1]")), 51.64f);
    // The expected value is the single widened to double; the double literal 51.64 would differ,
    // as 51.64 has no exact single.
    EXPECT_EQ(rec::number_at(image, rec::find("dc.m_value[1]")), double(51.64f));
    EXPECT_EQ(rec::number_at(image, rec::find("data_id")), double(0xA1B2C3D4u));
    char text[rec::kTimeTextSize];
    rec::time_text(image, rec::find("time"), text);
    EXPECT_STREQ(text, "2024-02-29 23:59:58");
    // Nothing is range-checked: impossible dates are printed as they stand. This is also the
    // longest text, 25 characters, so kTimeTextSize must be at least 26.
    std::memset(image + 643, 0xFF, 7);
    rec::time_text(image, rec::find("time"), text);
    EXPECT_STREQ(text, "65535-255-255 255:255:255");
}

}  // namespace
