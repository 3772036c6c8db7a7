#include "protocol/yd1363.h"

namespace yd {

namespace {
const char kHex[] = "0123456789ABCDEF";

void put_hex(std::string& out, uint8_t b) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
}
}  // namespace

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

std::string encode(uint8_t ver, uint8_t adr, uint8_t cid1, uint8_t code, const uint8_t* info,
                   std::size_t info_len) {
    std::string out;
    out.reserve(18 + 2 * info_len);
    out.push_back(kSOI);
    put_hex(out, ver);
    put_hex(out, adr);
    put_hex(out, cid1);
    put_hex(out, code);
    const uint16_t len = length_field(uint16_t(2 * info_len));
    put_hex(out, uint8_t(len >> 8));
    put_hex(out, uint8_t(len));
    for (std::size_t i = 0; i < info_len; ++i) put_hex(out, info[i]);
    const uint16_t sum = checksum(out.data() + 1, out.size() - 1);
    put_hex(out, uint8_t(sum >> 8));
    put_hex(out, uint8_t(sum));
    out.push_back(kEOI);
    return out;
}

const char* to_string(FrameError e) {
    switch (e) {
        case FrameError::NotHex: return "not hex";
        case FrameError::OddCount: return "odd character count";
        case FrameError::LengthChecksum: return "LCHKSUM mismatch";
        case FrameError::LengthMismatch: return "LENID does not match the characters received";
        case FrameError::Checksum: return "CHKSUM mismatch";
        case FrameError::TooLong: return "frame too long";
    }
    return "unknown";
}

}  // namespace yd
