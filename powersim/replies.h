// SPDX-License-Identifier: Apache-2.0
// The INFO of each reply the unit sends, laid out as the units in the field
// lay them out, and the reply frame on the line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "powersim/model.h"

namespace powersim {

// Return codes (RTN, the CID2 of a reply).
constexpr uint8_t kRtnOk = 0x00;
constexpr uint8_t kRtnVersion = 0x01;
constexpr uint8_t kRtnCommandInvalid = 0x04;
constexpr uint8_t kRtnFormat = 0x05;
constexpr uint8_t kRtnInvalidData = 0x06;

// Analog values in floating-point form (CID2 0x41: IEEE single, least
// significant byte first) or fixed-point form (CID2 0x42: value x 100 as
// 16 bits, most significant byte first).
enum class Form { Float, Fixed };

// INFO bytes being built, with the bytes that go on the line as spaces.
class Info {
public:
    void byte(uint8_t b);
    void count(std::size_t n) { byte(uint8_t(n > 255 ? 255 : n)); }
    // One analog value: 4 bytes in floating-point form, 2 in fixed-point
    // form; a missing value is the same number of blank bytes.
    void value(const Reading& r, Form form);

    const std::vector<uint8_t>& bytes() const { return bytes_; }
    bool blank(std::size_t i) const { return blank_[i] != 0; }
    std::size_t size() const { return bytes_.size(); }

private:
    void push(uint8_t b, bool blank);
    std::vector<uint8_t> bytes_;
    std::vector<uint8_t> blank_;
};

// Fixed-point form of a value: value x 100 rounded, held to 0..65535.
uint16_t fixed_point(float value);

// Everything after the DATAFLAG byte of each reply.
// AC analog: input count, per input A, B, C, frequency and a user-defined
// count 0, then the three common values.
void ac_analog(Info& info, const AcState& ac, Form form);
// AC switch status: switch count, switch bytes, user-defined count 0.
void ac_switches(Info& info, const AcState& ac);
// AC alarm status: input count, per input four state bytes, fuse count and
// fuse bytes, user-defined count 0; then the three common alarm bytes.
void ac_alarms(Info& info, const AcState& ac);
// Rectifier analog: common value, module count, per module its value (0 while
// it is switched off) and a user-defined count 0.
void rect_analog(Info& info, const RectState& rect, Form form);
// Rectifier switch status: module count, per module three state bytes and a
// user-defined count 0.
void rect_switches(Info& info, const RectState& rect);
// Rectifier alarm status: module count, per module its alarm byte and a
// user-defined count 0.
void rect_alarms(Info& info, const RectState& rect);
// DC analog: the group count (when the unit sends it), then per group
// voltage, current, M count and values, N count and values, user-defined
// count 0. Without the count byte only the first group goes out.
void dc_analog(Info& info, const std::vector<DcGroup>& dc, bool count_byte, Form form);
// DC alarm status: the group count (when sent), then per group the alarm
// byte, fuse count and fuse bytes, user-defined count 0.
void dc_alarms(Info& info, const std::vector<DcGroup>& dc, bool count_byte);

// A reply frame, SOI to EOI, with the blank bytes of `info` as spaces.
std::string encode_reply(uint8_t ver, uint8_t adr, uint8_t cid1, uint8_t rtn, const Info& info);

}  // namespace powersim
