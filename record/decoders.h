// SPDX-License-Identifier: Apache-2.0
// The reply decoders: each walks one reply's INFO bytes front to back and
// writes its block of the telemetry record. Pure (no host), so they are
// tested and fuzzed with plain byte arrays.
//
// Every decoder returns the bytes its layout took, or -1 as soon as the next
// item would reach past the end; what it stored until then stays stored.
// Blocks are packed structs of alignment 1, so a reference to a block is
// safe; multi-byte fields inside are written byte-wise at their offsets.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "record/encoding.h"
#include "record/float_text.h"
#include "record/mirvak_data.h"

namespace rec {

// A read position over (pointer, length). Room is checked before every
// read, so nothing at or past p + len is touched; a length of 0 or less
// leaves nothing to read.
class ReplyCursor {
public:
    ReplyCursor(const uint8_t* p, int len) : p_(p), size_(len > 0 ? len : 0) {}

    // Points `at` to the next n bytes and moves past them; false, without
    // moving, when fewer than n remain.
    bool take(int n, const uint8_t*& at) {
        if (n < 0 || n > size_ - used_) return false;
        at = p_ + used_;
        used_ += n;
        return true;
    }
    bool skip(int n) {
        const uint8_t* at;
        return take(n, at);
    }
    bool byte(uint8_t& out) {
        const uint8_t* at;
        if (!take(1, at)) return false;
        out = *at;
        return true;
    }
    int used() const { return used_; }

private:
    const uint8_t* p_;
    int size_;
    int used_ = 0;
};

// How a reply carries its items: kWidth bytes in the reply, kStored bytes
// in the record, and put() turns one into the other.
struct FloatForm {  // IEEE single, least significant byte first: the record's own order
    static constexpr int kWidth = 4;
    static constexpr int kStored = 4;
    static constexpr bool kFloat = true;
    static void put(uint8_t* field, const uint8_t* v) { std::memcpy(field, v, 4); }
};
struct WholeForm {  // AC and rectifier fixed-point values
    static constexpr int kWidth = 2;
    static constexpr int kStored = 4;
    static constexpr bool kFloat = false;
    static void put(uint8_t* field, const uint8_t* v) { put_f32_le(field, fixed_whole(v)); }
};
struct HundredthsForm {  // DC fixed-point values
    static constexpr int kWidth = 2;
    static constexpr int kStored = 4;
    static constexpr bool kFloat = false;
    static void put(uint8_t* field, const uint8_t* v) { put_f32_le(field, fixed_hundredths(v)); }
};
struct ByteForm {  // status bytes, stored as received
    static constexpr int kWidth = 1;
    static constexpr int kStored = 1;
    static constexpr bool kFloat = false;
    static void put(uint8_t* field, const uint8_t* v) { *field = *v; }
};

namespace detail {

// The bytes of a block from `offset` on (offsetof of one of its fields).
template <typename Block>
uint8_t* field_at(Block& block, std::size_t offset) {
    static_assert(alignof(Block) == 1, "record blocks are packed");
    return reinterpret_cast<uint8_t*>(&block) + offset;
}

// `count` items into consecutive fields from `field` on. A run of status
// bytes (the switch states of a reply, the four status bytes of an AC
// group) is one item of its layout: room for all of it is checked before a
// byte is stored, so a reply that ends inside it stores none of it.
template <typename Form>
bool read_items(ReplyCursor& in, int count, uint8_t* field) {
    if constexpr (Form::kWidth == 1) {  // ByteForm: status bytes as received
        const uint8_t* run;
        if (!in.take(count, run)) return false;
        if (count > 0) std::memcpy(field, run, std::size_t(count));
        return true;
    }
    for (int i = 0; i < count; ++i) {
        const uint8_t* v;
        if (!in.take(Form::kWidth, v)) return false;
        Form::put(field + Form::kStored * i, v);
    }
    return true;
}

// One value that the repeated-byte marker may stand in for; `raw` points to
// its reply bytes.
template <typename Form>
bool read_tested(ReplyCursor& in, uint8_t* field, float missing, const uint8_t*& raw) {
    if (!in.take(Form::kWidth, raw)) return false;
    if (is_marker(raw, Form::kWidth))
        put_f32_le(field, missing);
    else
        Form::put(field, raw);
    return true;
}

// Trailing user-defined items of an AC or rectifier group: a count equal to
// the block's capacity fills its array, any other count is stepped over.
template <typename Form, int Capacity>
bool user_items(ReplyCursor& in, int count, uint8_t* array) {
    if (count == Capacity) return read_items<Form>(in, count, array);
    return in.skip(Form::kWidth * count);
}
// The same, after its count (stored as received into `count_field`).
template <typename Form, int Capacity>
bool user_defined(ReplyCursor& in, uint8_t* count_field, uint8_t* array) {
    return in.byte(*count_field) && user_items<Form, Capacity>(in, *count_field, array);
}

// A DC count, stored as received; up to the capacity its items are stored,
// above it they are stepped over.
template <typename Form, int Capacity>
bool up_to_capacity(ReplyCursor& in, uint8_t* count_field, uint8_t* array) {
    if (!in.byte(*count_field)) return false;
    const int count = *count_field;
    if (count <= Capacity) return read_items<Form>(in, count, array);
    return in.skip(Form::kWidth * count);
}

// A DC alarm count, stored as received: the first min(count, capacity)
// bytes are stored, all of them are taken from the reply (as one item, like
// every run of status bytes).
template <int Capacity>
bool capped_bytes(ReplyCursor& in, uint8_t* count_field, uint8_t* array) {
    if (!in.byte(*count_field)) return false;
    const int count = *count_field;
    const uint8_t* run;
    if (!in.take(count, run)) return false;
    const int stored = count < Capacity ? count : Capacity;
    if (stored > 0) std::memcpy(array, run, std::size_t(stored));
    return true;
}

// Runs `entry` over groups 0 to count - 1 of a record array. A reply that
// announces more groups than the record holds has the surplus read into a
// scratch group, so that what follows is found at its true place, and never
// stored.
template <typename Group, int N, typename Entry>
bool each_group(Group (&groups)[N], int count, Entry entry) {
    Group scratch{};
    for (int i = 0; i < count; ++i)
        if (!entry(i < N ? groups[i] : scratch)) return false;
    return true;
}

}  // namespace detail

// AC analog reply, from the byte after DATAFLAG (parse40_41 with FloatForm,
// parse40_42 with WholeForm).
template <typename Form, typename Ac>
int decode_ac_analog(Ac& ac, const uint8_t* p, int len) {
    using Channel = typename Ac::channel_type;
    using detail::field_at;
    ReplyCursor in(p, len);
    uint8_t n;
    if (!in.byte(n)) return -1;
    ac.channel_count = n;
    if constexpr (Form::kFloat) std::printf("parse40_41 channel_count is %d\n", n);

    const uint8_t* raw;
    const bool groups = detail::each_group(ac.acChannel, n, [&](Channel& ch) {
        uint8_t* a = field_at(ch, offsetof(Channel, a));
        if (!detail::read_tested<Form>(in, a, kMissingChannelValue, raw)) return false;
        if constexpr (Form::kFloat) {
            std::printf("a %x %x %x %x\n", unsigned(raw[0]), unsigned(raw[1]), unsigned(raw[2]),
                        unsigned(raw[3]));
            std::printf("parse40_41 acChannel.a is %g\n", double(f32_le(a)));
        }
        const std::size_t phases_bcf[] = {offsetof(Channel, b), offsetof(Channel, c),
                                          offsetof(Channel, f)};
        for (std::size_t off : phases_bcf)
            if (!detail::read_tested<Form>(in, field_at(ch, off), kMissingChannelValue, raw))
                return false;
        uint8_t k;
        if (!in.byte(k)) return false;
        ch.p40_41_count = k;
        if (k != Channel::kP40_41_SIZE) std::printf("acChannel.p40_41_count %d\n", k);
        return detail::user_items<Form, Channel::kP40_41_SIZE>(
            in, k, field_at(ch, offsetof(Channel, p40_41)));
    });
    if (!groups) return -1;
    for (int j = 0; j < 3; ++j) {
        uint8_t* common = field_at(ac, offsetof(Ac, common) + 4 * j);
        if (!detail::read_tested<Form>(in, common, missing_common_value(), raw)) return -1;
    }
    return in.used();
}

// AC switch status reply, from the byte after DATAFLAG (parse40_43).
template <typename Ac>
int decode_ac_switch(Ac& ac, const uint8_t* p, int len) {
    using detail::field_at;
    ReplyCursor in(p, len);
    uint8_t s;
    if (!in.byte(s)) return -1;
    ac.airlock_count = s;
    if (s > Ac::kAIRLOCK_MAX) return -1;  // more switches than the record holds
    if (!detail::read_items<ByteForm>(in, s, field_at(ac, offsetof(Ac, airlock))) ||
        !detail::user_defined<ByteForm, Ac::kP40_43_SIZE>(
            in, field_at(ac, offsetof(Ac, p40_43_count)), field_at(ac, offsetof(Ac, p40_43))))
        return -1;
    return in.used();
}

// AC alarm status reply, from the byte after DATAFLAG (parse40_44). Both
// channel groups are always read; the reply's channel count is only shown.
template <typename Ac>
int decode_ac_alarm(Ac& ac, const uint8_t* p, int len) {
    using Channel = typename Ac::channel_type;
    using detail::field_at;
    ReplyCursor in(p, len);
    uint8_t n;
    if (!in.byte(n)) return -1;
    std::printf("channel is %d\n", n);
    const bool groups = detail::each_group(ac.acChannel, Ac::kChannels, [&](Channel& ch) {
        uint8_t q;
        return detail::read_items<ByteForm>(in, 4, field_at(ch, offsetof(Channel, alarm))) &&
               in.byte(q) && in.skip(q) &&
               detail::user_defined<ByteForm, Channel::kP40_44_SIZE>(
                   in, field_at(ch, offsetof(Channel, p40_44_count)),
                   field_at(ch, offsetof(Channel, p40_44)));
    });
    if (!groups || !detail::read_items<ByteForm>(in, 3, field_at(ac, offsetof(Ac, common_alarm))))
        return -1;
    return in.used();
}

// Rectifier analog reply, from DATAFLAG on (parse41_41 with FloatForm,
// parse41_42 with WholeForm). Its module count rules the status replies.
template <typename Form, typename Rc>
int decode_rc_analog(Rc& rc, const uint8_t* p, int len) {
    using Module = typename Rc::module_type;
    using detail::field_at;
    ReplyCursor in(p, len);
    if (!in.skip(1)) return -1;  // DATAFLAG: the poll sequence reads it
    if (!detail::read_items<Form>(in, 1, field_at(rc, offsetof(Rc, common)))) return -1;
    uint8_t m;
    if (!in.byte(m)) return -1;
    rc.channel_count = m;
    if constexpr (Form::kFloat) std::printf("parse 41_41 channel is %d\n", m);
    const bool modules = detail::each_group(rc.rcChannel, m, [&](Module& mod) {
        return detail::read_items<Form>(in, 1, field_at(mod, offsetof(Module, value))) &&
               detail::user_defined<Form, Module::kP41_41_SIZE>(
                   in, field_at(mod, offsetof(Module, p41_41_count)),
                   field_at(mod, offsetof(Module, p41_41)));
    });
    return modules ? in.used() : -1;
}

// Rectifier switch status reply, from DATAFLAG on (parse41_43): one entry
// for each module of the last analog reply, whatever this reply's own count
// byte says.
template <typename Rc>
int decode_rc_switch(Rc& rc, const uint8_t* p, int len) {
    using Module = typename Rc::module_type;
    using detail::field_at;
    ReplyCursor in(p, len);
    if (!in.skip(2)) return -1;  // DATAFLAG and the repeated module count
    const bool modules = detail::each_group(rc.rcChannel, rc.channel_count, [&](Module& mod) {
        return detail::read_items<ByteForm>(in, 3, field_at(mod, offsetof(Module, state))) &&
               detail::user_defined<ByteForm, Module::kP41_43_SIZE>(
                   in, field_at(mod, offsetof(Module, p41_43_count)),
                   field_at(mod, offsetof(Module, p41_43)));
    });
    return modules ? in.used() : -1;
}

// Rectifier alarm status reply, from DATAFLAG on (parse41_44), with the
// module count of the last analog reply.
template <typename Rc>
int decode_rc_alarm(Rc& rc, const uint8_t* p, int len) {
    using Module = typename Rc::module_type;
    using detail::field_at;
    ReplyCursor in(p, len);
    if (!in.skip(2)) return -1;  // DATAFLAG and the repeated module count
    const bool modules = detail::each_group(rc.rcChannel, rc.channel_count, [&](Module& mod) {
        return detail::read_items<ByteForm>(in, 1, field_at(mod, offsetof(Module, alarm))) &&
               detail::user_defined<ByteForm, Module::kP41_44_SIZE>(
                   in, field_at(mod, offsetof(Module, p41_44_count)),
                   field_at(mod, offsetof(Module, p41_44)));
    });
    return modules ? in.used() : -1;
}

// DC analog reply of one group (parse42_41/_2 with FloatForm, where the
// current is scaled by dc_i_adjust; parse42_42/_2 with HundredthsForm,
// where it is not). A user-defined count above the capacity ends the
// decoding: the rest of the reply counts as consumed.
template <typename Form, typename Dc>
int decode_dc_analog(Dc& dc, int dc_i_adjust, const uint8_t* p, int len) {
    using detail::field_at;
    ReplyCursor in(p, len);
    uint8_t* out_v = field_at(dc, offsetof(Dc, out_v));
    uint8_t* out_i = field_at(dc, offsetof(Dc, out_i));
    if (!detail::read_items<Form>(in, 1, out_v) || !detail::read_items<Form>(in, 1, out_i))
        return -1;
    if constexpr (Form::kFloat) put_f32_le(out_i, f32_le(out_i) * float(dc_i_adjust));
    {
        // "parse42_41 %f %f\n" of the two values, without printf's cost.
        char line[16 + 2 * kFloatTextSize];
        int n = 0;
        std::memcpy(line, "parse42_41 ", 11);
        n = 11 + format_f(line + 11, f32_le(out_v));
        line[n++] = ' ';
        n += format_f(line + n, f32_le(out_i));
        line[n++] = '\n';
        std::fwrite(line, 1, std::size_t(n), stdout);
    }

    uint8_t* p_count = field_at(dc, offsetof(Dc, p_count));
    if (!detail::up_to_capacity<Form, Dc::kM_SIZE>(in, field_at(dc, offsetof(Dc, m_count)),
                                                   field_at(dc, offsetof(Dc, m_value))) ||
        !detail::up_to_capacity<Form, Dc::kN_SIZE>(in, field_at(dc, offsetof(Dc, n_count)),
                                                   field_at(dc, offsetof(Dc, n_value))) ||
        !in.byte(*p_count))
        return -1;
    if (*p_count > Dc::kP_SIZE) return len;
    if (!detail::read_items<Form>(in, *p_count, field_at(dc, offsetof(Dc, p_value)))) return -1;
    return in.used();
}

// DC alarm status reply of one group (parse42_44, parse42_44_2).
template <typename Dc>
int decode_dc_alarm(Dc& dc, const uint8_t* p, int len) {
    using detail::field_at;
    ReplyCursor in(p, len);
    if (!detail::read_items<ByteForm>(in, 1, field_at(dc, offsetof(Dc, alarm))) ||
        !detail::capped_bytes<Dc::kALERT_M_SIZE>(in, field_at(dc, offsetof(Dc, alert_m_count)),
                                                 field_at(dc, offsetof(Dc, alert_m))) ||
        !detail::capped_bytes<Dc::kALERT_P_SIZE>(in, field_at(dc, offsetof(Dc, alert_p_count)),
                                                 field_at(dc, offsetof(Dc, alert_p))))
        return -1;
    return in.used();
}

}  // namespace rec
