// pmbuspower_419: alarm rules, value query and control commands.
#pragma once

#include <json/json.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>

#include "record/encoding.h"
#include "record/float_text.h"

namespace mirvak_ops {

// Appends a float as text with `precision` significant digits of "%g" on
// the value widened to double. NaN and infinity are written from the
// single's own sign bit: widening a NaN may drop its sign on some FPUs
// (legacy MIPS NaNs).
static inline void append_float(std::string& out, float v, int precision) {
    if (std::isnan(v)) {
        out += std::signbit(v) ? "-nan" : "nan";
    } else if (std::isinf(v)) {
        out += std::signbit(v) ? "-inf" : "inf";
    } else {
        char buf[rec::kFloatTextSize];
        out.append(buf, std::size_t(rec::format_g(buf, v, precision)));
    }
}

// What an output stream writes for a float by default (%g, 6 digits).
static inline void append_stream_text(std::string& out, float v) { append_float(out, v, 6); }

// The DC voltage text: what lexical_cast gives for a float (9 digits).
static inline void append_dc_text(std::string& out, float v) { append_float(out, v, 9); }

// The alarm rules' ids, keys and names, built once: CheckThresholdBool takes
// them as strings, and temporaries would be allocated every round.
struct AlarmTexts {
    const std::string power_off_key{"PowerOff"};
    const std::string power_off_id{"419415001"};
    const std::string power_off{"输入电源中断告警"};
    const std::string over_v{"220600120010"};
    const std::string over_v_name{"001#48V直流系统交流输入电压过高告警"};
    const std::string under_v{"220600130010"};
    const std::string under_v_name{"001#48V直流系统交流输入电压过低告警"};
    const std::string cut{"220600140010"};
    const std::string cut_name{"001#48V直流系统交流输入停电告警"};
    const std::string over_f{"220600160010"};
    const std::string over_f_name{"001#48V直流系统交流输入频率过高告警"};
    const std::string under_f{"220600170010"};
    const std::string under_f_name{"001#48V直流系统交流输入频率过低告警"};
    struct DcRule {
        std::string id;
        std::string name;
        bool above;  // active above the threshold, else below it
    };
    const DcRule dc[3] = {
        {"210600320010", "48V直流系统直流总电压过低告警", false},
        {"210600330010", "48V直流系统直流总电压超低告警", false},
        {"210600340010", "直流总电压过高告警", true},
    };
};
inline const AlarmTexts& alarm_texts() {
    static const AlarmTexts texts;
    return texts;
}

// A voltage or frequency counts as present only above 0.01, compared on the
// reading widened to double.
static inline bool present(float v) { return double(v) > 0.01; }

// Parses a control request's JSON text as the system's JSON reader does
// (comments collected). The reader throws on documents nested too deeply;
// that counts as text that is not JSON.
static inline bool parse_request(const char* begin, const char* end, Json::Value& root) {
    try {
        Json::Reader reader;
        return reader.parse(begin, end, root, true);
    } catch (const std::exception&) {
        return false;
    }
}

// Arrays and objects have no text form: asString would throw on them.
static inline bool has_text_form(const Json::Value& v) { return !v.isArray() && !v.isObject(); }

}  // namespace mirvak_ops

template <typename Data, int PubId>
void pmbuspower_419<Data, PubId>::RunCheckThreshold() {
    namespace ops = mirvak_ops;
    const int mode = this->b_mode_;
    if (mode != 1 && mode != 2) return;

    // Readings by value: the record is packed.
    const Data& d = this->data_;
    const float ch[2][4] = {
        {d.ac.acChannel[0].a, d.ac.acChannel[0].b, d.ac.acChannel[0].c, d.ac.acChannel[0].f},
        {d.ac.acChannel[1].a, d.ac.acChannel[1].b, d.ac.acChannel[1].c, d.ac.acChannel[1].f},
    };
    const bool monitored[3] = {has_a_, has_b_, has_c_};

    const ops::AlarmTexts& names = ops::alarm_texts();
    if (mode == 1) {
        if (!has_ac_) return;
        const unsigned count = d.ac.channel_count;
        const unsigned groups = count < 2 ? count : 2;  // the record holds two
        bool supplied = false;
        for (unsigned i = 0; i < groups && !supplied; ++i) {
            bool all_up = true;
            for (int p = 0; p < 3; ++p)
                if (monitored[p] && !(ch[i][p] > 120.0f)) all_up = false;
            if (all_up) supplied = true;
        }
        this->CheckThresholdBool(1, names.power_off_key, names.power_off_id, names.power_off,
                                 names.power_off, !supplied, 100);
        return;
    }

    // Mode 2: each rule is switched on by its level in the host's map; a
    // missing id reads (and is stored) as level 0. Each text is built once a
    // round, when the first rule that shows it is on.
    auto report = [this](int level, const std::string& id, const std::string& name,
                         const std::string& text, bool active) {
        this->CheckThresholdBool(level, id, id, text, name, active, 1);
    };
    auto level_of = [this](const std::string& id) { return this->threshold_levels_[id]; };

    if (has_ac_) {
        bool volts_built = false;
        auto volts = [&]() -> const std::string& {
            if (!volts_built) {
                static const char* const labels[6] = {
                    "ua1:", " ub1:", " uc1:", " ua2:", " ub2:", " uc2:"};
                volts_text_.clear();
                for (int i = 0; i < 6; ++i) {
                    volts_text_ += labels[i];
                    ops::append_stream_text(volts_text_, ch[i / 3][i % 3]);
                }
                volts_built = true;
            }
            return volts_text_;
        };

        // Visits the monitored phases of both groups in order.
        auto any_phase = [&](auto test) {
            for (int g = 0; g < 2; ++g)
                for (int p = 0; p < 3; ++p)
                    if (monitored[p] && test(ch[g][p])) return true;
            return false;
        };
        if (const int level = level_of(names.over_v))
            report(level, names.over_v, names.over_v_name, volts(),
                   any_phase([](float v) { return v > 280.0f; }));
        if (const int level = level_of(names.under_v))
            report(level, names.under_v, names.under_v_name, volts(),
                   any_phase([](float v) { return ops::present(v) && v < 150.0f; }));
        if (const int level = level_of(names.cut)) {
            bool all_low = true;
            for (int g = 0; g < 2; ++g)
                for (int p = 0; p < 3; ++p)
                    if (!(ch[g][p] < 150.0f)) all_low = false;
            report(level, names.cut, names.cut_name, volts(), all_low);
        }

        const float f0 = ch[0][3];
        const float f1 = ch[1][3];
        bool freq_built = false;
        auto freq = [&]() -> const std::string& {
            if (!freq_built) {
                freq_text_ = "f1:";
                ops::append_stream_text(freq_text_, f0);
                freq_text_ += " f2:";
                ops::append_stream_text(freq_text_, f1);
                freq_built = true;
            }
            return freq_text_;
        };
        if (const int level = level_of(names.over_f)) {
            const float t = this->threshold_values_[names.over_f];
            report(level, names.over_f, names.over_f_name, freq(), f0 > t || f1 > t);
        }
        if (const int level = level_of(names.under_f)) {
            const float t = this->threshold_values_[names.under_f];
            report(level, names.under_f, names.under_f_name, freq(),
                   (ops::present(f0) && f0 < t) || (ops::present(f1) && f1 < t));
        }
    }

    if (has_dc_) {
        const float v = d.dc.out_v;
        bool text_built = false;
        for (const ops::AlarmTexts::DcRule& r : names.dc) {
            const int level = level_of(r.id);
            if (level == 0) continue;
            if (!text_built) {
                dc_text_.clear();
                ops::append_dc_text(dc_text_, v);
                text_built = true;
            }
            const float t = this->threshold_values_[r.id];
            report(level, r.id, r.name, dc_text_, r.above ? v > t : v < t);
        }
    }
}

template <typename Data, int PubId>
float pmbuspower_419<Data, PubId>::Get_Value(unsigned int, const std::string& name) const {
    std::cout << "in pmbuspower_419 Get_Value" << std::endl;
    if (this->data_ready_ != true) throw std::out_of_range("数据未就绪");

    // A negative count means the clock was set back past the stamp: the
    // record's age is then unknown, so it is not served as fresh. The next
    // round (which a negative count does not hold back) stamps it anew. An
    // unusable clock, or a round that ended under one, gives no age either.
    boost::posix_time::ptime now;
    int64_t age = 0;
    if (!this->clock_.now(now) || !mirvak_clock::elapsed_seconds(this->last_update_, now, age) ||
        age > 60 || age < 0)
        throw std::out_of_range("数据已超时");

    const Data& d = this->data_;
    if (name == "out_v") return d.dc.out_v;
    if (name == "ac") {
        const float phases[6] = {d.ac.acChannel[0].a, d.ac.acChannel[0].b, d.ac.acChannel[0].c,
                                 d.ac.acChannel[1].a, d.ac.acChannel[1].b, d.ac.acChannel[1].c};
        for (float v : phases)
            if (!(v < 150.0f)) return 0.0f;
        return 1.0f;
    }
    throw std::out_of_range("不支持变量");
}

// A null `in` with a positive length, or a negative length, is no request
// text: codes 300 and 310 refuse it, code 320 matches no id. A null `out` has
// no room for a result, whatever `outLen` says.
template <typename Data, int PubId>
int pmbuspower_419<Data, PubId>::DeviceIoControl(int code, const void* in, int inLen, void* out,
                                                 int outLen, int& outWritten) {
    namespace ops = mirvak_ops;
    const bool readable = inLen == 0 || (inLen > 0 && in != nullptr);
    const bool room = out != nullptr && outLen >= 4;
    auto put_result = [&](int32_t value) {
        std::memcpy(out, &value, sizeof value);
        outWritten = 4;
    };

    switch (code) {
        case 300: {
            this->step_ = 300;
            cmd_result_ = -1;
            this->OpenPort();
            if (inLen != 7 || !readable) return -1;
            this->write_pmbus_cmd(0x41, 0x4E, static_cast<const unsigned char*>(in), 7);
            if (room) put_result(1);
            return 0;
        }
        case 310: {
            cmd_result_ = -1;
            this->step_ = 310;
            this->OpenPort();
            if (!readable) return -1;
            static const char kEmpty[] = "";
            const char* text = inLen > 0 ? static_cast<const char*>(in) : kEmpty;
            Json::Value root;
            if (!ops::parse_request(text, text + inLen, root)) return -1;
            // Member lookups throw on anything but an object or null.
            if (!root.isObject() && !root.isNull()) return -1;
            const Json::Value& root_c = root;

            const Json::Value& id = root_c["signal_id"];
            if (id.isNull()) return 0;
            if (!ops::has_text_form(id)) return -1;
            const std::string id_text = id.asString();
            unsigned char selector;
            if (id_text == "006201")
                selector = 0xDC;
            else if (id_text == "006202")
                selector = 0xDB;
            else
                return 0;

            const Json::Value& set_value = root_c["SetValue"];
            if (set_value.isNull()) return 0;
            if (!ops::has_text_form(set_value)) return -1;
            const float value = float(std::atof(set_value.asString().c_str()));

            cmd_result_ = -1;
            unsigned char info[5] = {selector};
            rec::put_f32_le(info + 1, value);
            this->write_pmbus_cmd(0x42, 0x48, info, 5);
            return 0;
        }
        case 320: {
            this->run_state_ = 320;
            cmd_result_ = -1;
            this->OpenPort();
            if (inLen <= 0 || in == nullptr) return 0;
            // The remote controls: signal id and the two INFO bytes sent.
            struct RemoteControl {
                const char* signal_id;
                unsigned char info[2];
            };
            static const RemoteControl controls[] = {
                {"419500201001", {0xE5, 0x01}}, {"419500201002", {0xE5, 0x02}},
                {"419500201003", {0xE5, 0x03}}, {"419500200001", {0xE6, 0x01}},
                {"419500200002", {0xE6, 0x02}}, {"419500200003", {0xE6, 0x03}},
                {"419500600001", {0x1F, 0x02}}, {"419500601001", {0x10, 0x02}},
                {"419500602001", {0x11, 0x02}},
            };
            const std::string id(static_cast<const char*>(in), std::size_t(inLen));
            for (const RemoteControl& rc : controls) {
                if (id == rc.signal_id) {
                    this->write_pmbus_cmd(0x41, 0x45, rc.info, 2);
                    break;
                }
            }
            return 0;
        }
        default:
            if (room)
                put_result(cmd_result_);
            else
                outWritten = 0;
            return 0;
    }
}
