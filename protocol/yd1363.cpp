// SPDX-License-Identifier: Apache-2.0
#include "protocol/yd1363.h"

namespace yd {

namespace {
const char kHex[] = "0123456789ABCDEF";
// Characters of a frame between SOI and EOI besides INFO: VER, ADR, CID1,
// CID2, LENGTH (12) and CHKSUM (4).
constexpr std::size_t kHeaderChars = 12;
constexpr std::size_t kChecksumChars = 4;
constexpr std::size_t kMaxBodyChars = kHeaderChars + kMaxInfoChars + kChecksumChars;

void put_hex(std::string& out, uint8_t b) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
}

// Two hex digits already checked.
uint8_t hex_byte(const char* p) { return uint8_t(hex_value(p[0]) << 4 | hex_value(p[1])); }

Event refused(FrameError e) {
    Event ev;
    ev.ok = false;
    ev.error = e;
    return ev;
}
}  // namespace

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

uint16_t length_field(uint16_t lenid) {
    lenid &= 0x0FFF;
    unsigned sum = (lenid & 0xF) + ((lenid >> 4) & 0xF) + ((lenid >> 8) & 0xF);
    unsigned lchk = (~(sum % 16) + 1) & 0xF;
    return uint16_t(lchk << 12 | lenid);
}

uint16_t checksum(const char* chars, std::size_t count) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < count; ++i) sum += static_cast<unsigned char>(chars[i]);
    return uint16_t(~(sum % 65536) + 1);
}

std::string encode_blanks(uint8_t ver, uint8_t adr, uint8_t cid1, uint8_t code, const uint8_t* info,
                          const bool* blank, std::size_t info_len) {
    if (info_len > kMaxInfoBytes) return std::string();
    std::string out;
    out.reserve(1 + kHeaderChars + 2 * info_len + kChecksumChars + 1);
    out.push_back(kSOI);
    put_hex(out, ver);
    put_hex(out, adr);
    put_hex(out, cid1);
    put_hex(out, code);
    const uint16_t len = length_field(uint16_t(2 * info_len));
    put_hex(out, uint8_t(len >> 8));
    put_hex(out, uint8_t(len));
    for (std::size_t i = 0; i < info_len; ++i) {
        if (blank != nullptr && blank[i])
            out.append(2, ' ');
        else
            put_hex(out, info[i]);
    }
    const uint16_t sum = checksum(out.data() + 1, out.size() - 1);
    put_hex(out, uint8_t(sum >> 8));
    put_hex(out, uint8_t(sum));
    out.push_back(kEOI);
    return out;
}

std::string encode(uint8_t ver, uint8_t adr, uint8_t cid1, uint8_t code, const uint8_t* info,
                   std::size_t info_len) {
    return encode_blanks(ver, adr, cid1, code, info, nullptr, info_len);
}

Event check_frame(const char* chars, std::size_t count) {
    // INFO as received: everything between the header and the checksum.
    const std::size_t info_begin = kHeaderChars;
    const std::size_t info_end =
        count >= kHeaderChars + kChecksumChars ? count - kChecksumChars : 0;

    // 1. Characters: hex digits, spaces only inside INFO.
    for (std::size_t i = 0; i < count; ++i) {
        if (hex_value(chars[i]) >= 0) continue;
        if (chars[i] == ' ' && i >= info_begin && i < info_end) continue;
        return refused(FrameError::NotHex);
    }
    // 2. Two characters a byte.
    if (count % 2 != 0) return refused(FrameError::OddCount);
    // A frame shorter than its header and checksum cannot hold the LENID it
    // needs to have.
    if (count < kHeaderChars + kChecksumChars) return refused(FrameError::LengthMismatch);
    // A space stands only in a pair that takes the place of one byte.
    for (std::size_t i = info_begin; i < info_end; i += 2) {
        if ((chars[i] == ' ') != (chars[i + 1] == ' ')) return refused(FrameError::NotHex);
    }
    // 3. LENGTH: LCHKSUM against LENID, LENID against what came.
    const uint16_t length = uint16_t(hex_byte(chars + 8) << 8 | hex_byte(chars + 10));
    const uint16_t lenid = length & 0x0FFF;
    if (length_field(lenid) != length) return refused(FrameError::LengthChecksum);
    if (lenid != info_end - info_begin) return refused(FrameError::LengthMismatch);
    // 4. CHKSUM over everything before it, spaces as received.
    const uint16_t sent =
        uint16_t(hex_byte(chars + info_end) << 8 | hex_byte(chars + info_end + 2));
    if (checksum(chars, info_end) != sent) return refused(FrameError::Checksum);

    Event ev;
    ev.ok = true;
    ev.frame.ver = hex_byte(chars);
    ev.frame.adr = hex_byte(chars + 2);
    ev.frame.cid1 = hex_byte(chars + 4);
    ev.frame.code = hex_byte(chars + 6);
    ev.frame.lenid = lenid;
    ev.frame.info.reserve(lenid / 2);
    for (std::size_t i = info_begin; i < info_end; i += 2)
        ev.frame.info.push_back(chars[i] == ' ' ? uint8_t(0x20) : hex_byte(chars + i));
    return ev;
}

std::vector<Event> Reassembler::feed(const uint8_t* data, std::size_t count) {
    std::vector<Event> events;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = static_cast<char>(data[i]);
        if (!in_frame_) {
            // Garbage between frames: wait for SOI.
            if (c == kSOI) {
                in_frame_ = true;
                chars_.clear();
            }
            continue;
        }
        if (c == kSOI) {
            // The frame in progress was cut short; this SOI begins the next one.
            events.push_back(refused(FrameError::Truncated));
            chars_.clear();
            continue;
        }
        if (c == kEOI) {
            events.push_back(check_frame(chars_.data(), chars_.size()));
            in_frame_ = false;
            chars_.clear();
            continue;
        }
        if (chars_.size() == kMaxBodyChars) {
            // No frame is this long: give it up and look for the next SOI.
            events.push_back(refused(FrameError::TooLong));
            in_frame_ = false;
            chars_.clear();
            continue;
        }
        chars_.push_back(c);
    }
    return events;
}

void Reassembler::reset() {
    chars_.clear();
    in_frame_ = false;
}

const char* to_string(FrameError e) {
    switch (e) {
        case FrameError::NotHex:
            return "not hex";
        case FrameError::OddCount:
            return "odd character count";
        case FrameError::LengthChecksum:
            return "LCHKSUM mismatch";
        case FrameError::LengthMismatch:
            return "LENID does not match the characters received";
        case FrameError::Checksum:
            return "CHKSUM mismatch";
        case FrameError::TooLong:
            return "frame too long";
        case FrameError::Truncated:
            return "frame cut short by a new SOI";
    }
    return "unknown";
}

}  // namespace yd
