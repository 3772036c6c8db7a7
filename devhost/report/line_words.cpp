// SPDX-License-Identifier: Apache-2.0
#include "devhost/report/line_words.h"

#include <cstdlib>

namespace report {

namespace {

bool starts(const std::string& s, const std::string& head) { return s.rfind(head, 0) == 0; }

bool ends(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Two hex digits at s[at], or -1.
int hex_byte_at(const std::string& s, std::size_t at) {
    if (at + 2 > s.size()) return -1;
    const std::string digits = s.substr(at, 2);
    char* end = nullptr;
    const long v = std::strtol(digits.c_str(), &end, 16);
    return end == digits.c_str() + 2 ? int(v) : -1;
}

// What a command ("40/42") asks for: "the AC distribution's readings".
std::string asked_for(const std::string& command) {
    const int cid1 = hex_byte_at(command, 0);
    const int cid2 = command.size() == 5 && command[2] == '/' ? hex_byte_at(command, 3) : -1;
    const char* group = cid1 == 0x40   ? "the AC distribution's "
                        : cid1 == 0x41 ? "the rectifiers' "
                        : cid1 == 0x42 ? "the DC distribution's "
                                       : nullptr;
    const char* what = cid2 == 0x41 || cid2 == 0x42 ? "readings"
                       : cid2 == 0x43               ? "switch states"
                       : cid2 == 0x44               ? "alarm states"
                       : cid2 == 0x45               ? "remote control"
                       : cid2 == 0x48               ? "parameter setting"
                                                    : nullptr;
    if (group == nullptr || what == nullptr) return "command " + command;
    return std::string(group) + what;
}

std::string refusal(int rtn) {
    switch (rtn) {
        case 0x01:
            return "the unit did not accept the command's protocol version";
        case 0x02:
            return "the unit received the command damaged (checksum)";
        case 0x03:
            return "the unit received the command damaged (length checksum)";
        case 0x04:
            return "the unit does not know the command";
        case 0x05:
            return "the unit could not read the command (format error)";
        case 0x06:
            return "the unit refused the command (invalid data)";
    }
    if (rtn >= 0x80 && rtn <= 0xEF)
        return "the unit refused the command with an error of its maker's";
    return "the unit answered with an unknown error code";
}

// A frame refused by the frame layer, by its fault.
std::string damage(const std::string& fault) {
    if (starts(fault, "CHKSUM")) return "its checksum was wrong";
    if (starts(fault, "LCHKSUM")) return "its length check was wrong";
    if (starts(fault, "LENID")) return "its length did not match what came";
    if (starts(fault, "not hex")) return "it held characters that are no hex digits";
    if (starts(fault, "odd character")) return "it had an odd number of characters";
    if (starts(fault, "frame too long")) return "it did not end";
    if (starts(fault, "frame cut short")) return "another frame began before it ended";
    return "";
}

std::string plain_words(const std::string& r) {
    const std::string returned = "unit returned RTN 0x", to = " to command ";
    const std::string timeout = "response time-out, command ";
    const std::string bad = "bad frame: ", idle = " with no command outstanding";
    if (starts(r, returned) && r.find(to) != std::string::npos) {
        const int rtn = hex_byte_at(r, returned.size());
        return refusal(rtn) + " when asked for " + asked_for(r.substr(r.find(to) + to.size()));
    }
    if (starts(r, timeout))
        return "the unit did not answer in time when asked for " +
               asked_for(r.substr(timeout.size()));
    if (starts(r, bad)) {
        const std::string why = damage(r.substr(bad.size()));
        if (why.empty()) return "";
        return ends(r, idle) ? "a damaged frame came while nothing was asked (" + why + ")"
                             : "a reply came damaged (" + why + ")";
    }
    if (starts(r, "reply VER ")) return "the unit answered in another protocol version";
    if (starts(r, "command ") && r.find(" not sent: ") != std::string::npos)
        return "a command could not be sent (the serial port failed)";
    if (starts(r, "frame from ADR ") && ends(r, " is polled; ignored"))
        return "another unit's frame came while this unit was asked (ignored)";
    if (starts(r, "frame from ADR ") && ends(r, idle + "; ignored"))
        return "a frame came while nothing was asked (ignored)";
    if (starts(r, "reply CID1 ") && ends(r, "; ignored"))
        return "a reply for another part of the unit came (ignored)";
    if (starts(r, "device awaits a reply but wrote no command"))
        return "the plug-in waited for a reply without asking; the round was given up";
    return "";
}

}  // namespace

LineWords line_words(const std::string& reason) {
    std::string plain = plain_words(reason);
    if (plain.empty()) return {reason, ""};
    return {std::move(plain), reason};
}

}  // namespace report
