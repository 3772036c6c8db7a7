#include "devhost/cli_record.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>

#include "record/encoding.h"
#include "record/mirvak_data.h"

namespace cli {

namespace {

static_assert(sizeof(mirvak_Data_t) == kRecordSize, "record size");

// Fields are read from the byte image by offset: the record is packed, so
// no pointer or reference to a member is ever formed.
struct Image {
    const unsigned char* p;
    float f32(std::size_t off) const { return rec::f32_le(p + off); }
    unsigned u8(std::size_t off) const { return p[off]; }
};

constexpr std::size_t kAc = offsetof(mirvak_Data_t, ac);
constexpr std::size_t kRc = offsetof(mirvak_Data_t, rc);

std::size_t ac_channel(int i) {
    return kAc + offsetof(mirvak_ac_t, acChannel) + std::size_t(i) * sizeof(mirvak_ac_channel_t);
}
std::size_t rc_module(int i) {
    return kRc + offsetof(mirvak_rc_t, rcChannel) + std::size_t(i) * sizeof(mirvak_rc_channel_t);
}

void bytes_array(JsonLine& out, const char* name, const Image& im, std::size_t off, unsigned n) {
    out.begin_array(name);
    for (unsigned i = 0; i < n; ++i) out.value(im.u8(off + i));
    out.end_array();
}

void floats_array(JsonLine& out, const char* name, const Image& im, std::size_t off, unsigned n) {
    out.begin_array(name);
    for (unsigned i = 0; i < n; ++i) out.value(im.f32(off + 4 * i));
    out.end_array();
}

void ac_fields(JsonLine& out, const Image& im) {
    using A = mirvak_ac_t;
    out.begin_object("ac");
    floats_array(out, "common", im, kAc + offsetof(A, common), 3);
    out.field("channel_count", im.u8(kAc + offsetof(A, channel_count)));
    const unsigned airlocks = im.u8(kAc + offsetof(A, airlock_count));
    out.field("airlock_count", airlocks);
    bytes_array(out, "airlock", im, kAc + offsetof(A, airlock),
                std::min(airlocks, unsigned(A::kAIRLOCK_MAX)));
    out.field("p40_43_count", im.u8(kAc + offsetof(A, p40_43_count)));
    bytes_array(out, "common_alarm", im, kAc + offsetof(A, common_alarm), 3);
    out.begin_array("acChannel");
    for (int i = 0; i < A::kChannels; ++i) {
        using C = mirvak_ac_channel_t;
        const std::size_t g = ac_channel(i);
        out.begin_object();
        out.field("a", im.f32(g + offsetof(C, a)));
        out.field("b", im.f32(g + offsetof(C, b)));
        out.field("c", im.f32(g + offsetof(C, c)));
        out.field("f", im.f32(g + offsetof(C, f)));
        out.field("p40_41_count", im.u8(g + offsetof(C, p40_41_count)));
        bytes_array(out, "alarm", im, g + offsetof(C, alarm), 4);
        out.field("p40_44_count", im.u8(g + offsetof(C, p40_44_count)));
        out.end_object();
    }
    out.end_array();
    out.end_object();
}

void rc_fields(JsonLine& out, const Image& im) {
    using R = mirvak_rc_t;
    using M = mirvak_rc_channel_t;
    out.begin_object("rc");
    out.field("common", im.f32(kRc + offsetof(R, common)));
    const unsigned modules = im.u8(kRc + offsetof(R, channel_count));
    out.field("channel_count", modules);
    out.begin_array("rcChannel");
    for (int i = 0; i < int(std::min(modules, unsigned(R::kModules))); ++i) {
        const std::size_t m = rc_module(i);
        out.begin_object();
        out.field("value", im.f32(m + offsetof(M, value)));
        out.field("p41_41_count", im.u8(m + offsetof(M, p41_41_count)));
        bytes_array(out, "state", im, m + offsetof(M, state), 3);
        out.field("p41_43_count", im.u8(m + offsetof(M, p41_43_count)));
        out.field("alarm", im.u8(m + offsetof(M, alarm)));
        out.field("p41_44_count", im.u8(m + offsetof(M, p41_44_count)));
        out.end_object();
    }
    out.end_array();
    out.end_object();
}

void dc_fields(JsonLine& out, const char* name, const Image& im, std::size_t g) {
    using D = mirvak_dc_t;
    out.begin_object(name);
    out.field("out_v", im.f32(g + offsetof(D, out_v)));
    out.field("out_i", im.f32(g + offsetof(D, out_i)));
    const unsigned m = im.u8(g + offsetof(D, m_count));
    out.field("m_count", m);
    floats_array(out, "m_value", im, g + offsetof(D, m_value), std::min(m, unsigned(D::kM_SIZE)));
    const unsigned n = im.u8(g + offsetof(D, n_count));
    out.field("n_count", n);
    floats_array(out, "n_value", im, g + offsetof(D, n_value), std::min(n, unsigned(D::kN_SIZE)));
    out.field("p_count", im.u8(g + offsetof(D, p_count)));
    out.field("alarm", im.u8(g + offsetof(D, alarm)));
    out.field("alert_m_count", im.u8(g + offsetof(D, alert_m_count)));
    out.field("alert_p_count", im.u8(g + offsetof(D, alert_p_count)));
    out.end_object();
}

std::string fmt(const char* format, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

}  // namespace

void record_fields(JsonLine& out, const unsigned char* record) {
    const Image im{record};
    out.begin_object();
    out.field("data_id", unsigned(rec::u32_le(record)));
    ac_fields(out, im);
    rc_fields(out, im);
    dc_fields(out, "dc", im, offsetof(mirvak_Data_t, dc));
    out.field("time", record_time(record));
    dc_fields(out, "dc2", im, offsetof(mirvak_Data_t, dc2));
    out.end_object();
}

std::string record_time(const unsigned char* record) {
    const unsigned char* t = record + offsetof(mirvak_Data_t, time);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", unsigned(t[0]) << 8 | t[1],
                  t[2], t[3], t[4], t[5], t[6]);
    return buf;
}

std::string record_table(const unsigned char* record) {
    using C = mirvak_ac_channel_t;
    using M = mirvak_rc_channel_t;
    using D = mirvak_dc_t;
    const Image im{record};
    std::string out;
    for (int i = 0; i < mirvak_ac_t::kChannels; ++i) {
        const std::size_t g = ac_channel(i);
        out += "  AC in " + std::to_string(i + 1) + ": " +
               fmt("%6.1f", im.f32(g + offsetof(C, a))) + fmt(" %6.1f", im.f32(g + offsetof(C, b))) +
               fmt(" %6.1f V", im.f32(g + offsetof(C, c))) +
               fmt("  %5.2f Hz", im.f32(g + offsetof(C, f))) + "\n";
    }
    const unsigned modules = im.u8(kRc + offsetof(mirvak_rc_t, channel_count));
    out += "  rectifiers (" + std::to_string(modules) + "):";
    for (int i = 0; i < int(std::min(modules, 40u)); ++i) {
        out += fmt(" %.1f", im.f32(rc_module(i) + offsetof(M, value)));
        if (im.u8(rc_module(i) + offsetof(M, alarm)) != 0) out += "!";
    }
    out += "\n";
    const std::size_t groups[2] = {offsetof(mirvak_Data_t, dc), offsetof(mirvak_Data_t, dc2)};
    for (int i = 0; i < 2; ++i) {
        const std::size_t g = groups[i];
        out += "  DC " + std::to_string(i + 1) + ": " + fmt("%6.2f V", im.f32(g + offsetof(D, out_v))) +
               fmt("  %7.2f A", im.f32(g + offsetof(D, out_i)));
        const unsigned n = std::min(im.u8(g + offsetof(D, n_count)), unsigned(D::kN_SIZE));
        if (n > 0) {
            out += "  branches:";
            for (unsigned k = 0; k < n; ++k)
                out += fmt(" %.1f", im.f32(g + offsetof(D, n_value) + 4 * k));
        }
        out += "\n";
    }
    return out;
}

}  // namespace cli
