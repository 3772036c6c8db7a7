// SPDX-License-Identifier: Apache-2.0
// YD/T 1363.3 framing: encoding of commands and replies, and reassembly of
// checked frames from a byte stream that arrives in pieces. Pure: no host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace yd {

constexpr char kSOI = '~';
constexpr char kEOI = '\r';
constexpr std::size_t kMaxInfoChars = 4095;
// SOI + 12 header characters + INFO + 4 checksum characters + EOI.
constexpr std::size_t kMaxFrameChars = 1 + 12 + kMaxInfoChars + 4 + 1;
// The most characters of one frame the reassembler reads, SOI included: the
// longest frame without its EOI, and the one more that finds it too long.
constexpr std::size_t kMaxFrameRead = kMaxFrameChars;

// One frame, header and INFO. In a command `code` is CID2, in a reply RTN.
struct Frame {
    uint8_t ver = 0x20;
    uint8_t adr = 1;
    uint8_t cid1 = 0;
    uint8_t code = 0;
    std::vector<uint8_t> info;
    uint16_t lenid = 0;  // INFO length in characters, as received
};

// LENGTH field for a LENID: LCHKSUM in the high 4 bits.
uint16_t length_field(uint16_t lenid);
// CHKSUM of the characters between SOI and the checksum.
uint16_t checksum(const char* chars, std::size_t count);

// Most INFO bytes one frame can carry (LENID is 12 bits and counts characters).
constexpr std::size_t kMaxInfoBytes = kMaxInfoChars / 2;

// The common commands (CID2), which a unit accepts under any group (CID1).
constexpr uint8_t kGetVersion = 0x4F;
constexpr uint8_t kGetAddress = 0x50;
constexpr uint8_t kGetMakerInfo = 0x51;
// The maker information's common layout: device name, software version (two
// bytes), maker name; the texts padded.
constexpr std::size_t kDeviceNameBytes = 10;
constexpr std::size_t kSoftwareVersionBytes = 2;
constexpr std::size_t kMakerNameBytes = 20;
constexpr std::size_t kMakerInfoBytes = kDeviceNameBytes + kSoftwareVersionBytes + kMakerNameBytes;

// Value of a hex digit of either case, or -1.
int hex_value(char c);

// Whole wire frame, SOI to EOI, upper-case hex. Empty when the INFO does not
// fit in one frame (more than kMaxInfoBytes).
std::string encode(uint8_t ver, uint8_t adr, uint8_t cid1, uint8_t code, const uint8_t* info,
                   std::size_t info_len);
inline std::string encode(const Frame& f) {
    return encode(f.ver, f.adr, f.cid1, f.code, f.info.data(), f.info.size());
}

// The same, with the bytes whose `blank` entry is true sent as two spaces
// (how units send a missing value); the checksum covers the spaces as sent.
// A null `blank` sends every byte as hex. Empty when the INFO does not fit.
std::string encode_blanks(uint8_t ver, uint8_t adr, uint8_t cid1, uint8_t code, const uint8_t* info,
                          const bool* blank, std::size_t info_len);

enum class FrameError {
    NotHex,          // a character that is neither a hex digit nor a space pair in INFO
    OddCount,        // an odd number of characters between SOI and EOI
    LengthChecksum,  // LCHKSUM does not match LENID
    LengthMismatch,  // LENID disagrees with the characters received
    Checksum,        // CHKSUM mismatch
    TooLong,         // no EOI within the longest possible frame
    Truncated,       // a new SOI arrived before the frame's EOI (the frame was cut short)
};
const char* to_string(FrameError e);

// A checked frame, or the reason a frame was refused. Only `ok` events carry
// a meaningful frame.
struct Event {
    bool ok = false;
    Frame frame;
    FrameError error = FrameError::NotHex;
};

// Takes bytes in pieces of any size and yields checked frames or typed errors,
// dropping garbage before SOI and resynchronising on the next SOI. A frame is
// checked in the order the line's rules give: characters, count, LCHKSUM,
// LENID against the characters received, CHKSUM. A pair of spaces inside
// INFO decodes to the byte 0x20; hex digits may be of either case.
class Reassembler {
public:
    std::vector<Event> feed(const uint8_t* data, std::size_t count);
    // Drops a partial frame (e.g. when the reply it belonged to was given up).
    void reset();
    // True while a frame has begun (SOI seen) and not yet ended.
    bool in_frame() const { return in_frame_; }

private:
    std::string chars_;  // after SOI, not yet ended by EOI
    bool in_frame_ = false;
};

// Checks the characters between SOI and EOI (both excluded) as one frame.
Event check_frame(const char* chars, std::size_t count);

}  // namespace yd
