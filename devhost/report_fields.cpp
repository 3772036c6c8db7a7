/*
 * Maps flat view names to byte offsets in the record image and decodes the float stored there. The
 * name table is built once, on the first lookup, from the layout of the record structs. Lookup,
 * count check and read are separate steps: a name gives an element, reported() tells whether the
 * unit's count covers it, and the read itself looks at neither count nor length.
 */
#include "devhost/report_fields.h"

#include <map>

#include "record/encoding.h"
#include "record/mirvak_data.h"

namespace report {

namespace {

using Table = std::map<std::string, RecordElement>;

Table make_table() {
    Table t;
    constexpr std::size_t kAc = offsetof(mirvak_Data_t, ac);
    constexpr std::size_t kRc = offsetof(mirvak_Data_t, rc);
    constexpr std::size_t kDc = offsetof(mirvak_Data_t, dc);
    const long ac_count = long(kAc + offsetof(mirvak_ac_t, channel_count));
    const long rc_count = long(kRc + offsetof(mirvak_rc_t, channel_count));
    using C = mirvak_ac_channel_t;
    for (unsigned i = 0; i < unsigned(mirvak_ac_t::kChannels); ++i) {
        // For i = 2 the group starts two channel sizes into the array, and its values count as
        // reported once the count byte is 3 or more.
        const std::size_t g = kAc + offsetof(mirvak_ac_t, acChannel) + i * sizeof(C);
        const std::string p = "ac.acChannel[" + std::to_string(i) + "].";
        t[p + "a"] = {g + offsetof(C, a), ac_count, i};
        t[p + "b"] = {g + offsetof(C, b), ac_count, i};
        t[p + "c"] = {g + offsetof(C, c), ac_count, i};
        t[p + "f"] = {g + offsetof(C, f), ac_count, i};
    }
    using M = mirvak_rc_channel_t;
    for (unsigned i = 0; i < unsigned(mirvak_rc_t::kModules); ++i)
        t["rc.rcChannel[" + std::to_string(i) + "].value"] = {
            kRc + offsetof(mirvak_rc_t, rcChannel) + i * sizeof(M) + offsetof(M, value), rc_count,
            i};
    using D = mirvak_dc_t;
    t["dc.out_v"] = {kDc + offsetof(D, out_v), -1, 0};
    t["dc.out_i"] = {kDc + offsetof(D, out_i), -1, 0};
    // Elements lie 4 bytes apart, the size of the f32 that element_value reads, so index 2 is 8
    // bytes in.
    for (unsigned i = 0; i < unsigned(D::kM_SIZE); ++i)
        t["dc.m_value[" + std::to_string(i) + "]"] = {kDc + offsetof(D, m_value) + 4 * i,
                                                      long(kDc + offsetof(D, m_count)), i};
    for (unsigned i = 0; i < unsigned(D::kN_SIZE); ++i)
        t["dc.n_value[" + std::to_string(i) + "]"] = {kDc + offsetof(D, n_value) + 4 * i,
                                                      long(kDc + offsetof(D, n_count)), i};
    return t;
}

}  // namespace

bool record_element(const std::string& name, RecordElement& out) {
    static const Table table = make_table();
    const auto it = table.find(name);
    // An unknown name leaves out as the caller had it.
    if (it == table.end()) return false;
    out = it->second;
    return true;
}

float element_value(const unsigned char* record, const RecordElement& e) {
    return rec::f32_le(record + e.offset);
}

}  // namespace report
