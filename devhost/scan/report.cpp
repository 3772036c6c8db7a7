// SPDX-License-Identifier: Apache-2.0
#include "devhost/scan/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "protocol/hex.h"
#include "sys/signals.h"

namespace devhost {
namespace scan_cmd {

namespace {

// Text a unit sent, for a terminal and for JSON alike: bytes outside
// printable ASCII as \xNN.
std::string shown(const std::string& text) {
    std::string out;
    for (const char c : text) {
        // A plain char may be signed; a byte such as 0xE9 would then be negative, and the escape
        // would print as \xFFFFFFE9.
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b < 0x7F) {
            out += c;
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", b);
            out += buf;
        }
    }
    return out;
}

// An empty list would leave the bare word "addresses "; asked_text and busy_text both test for
// that before they call.
std::string addresses_text(const std::vector<int>& addresses) {
    return std::string(addresses.size() == 1 ? "address " : "addresses ") +
           scan::address_text(addresses);
}

// Both bytes in decimal: 2 and 10 read "2.10".
std::string software_text(const scan::MakerInfo& m) {
    return std::to_string(m.version[0]) + "." + std::to_string(m.version[1]);
}

// The cells of a unit's row below the table's header.
std::vector<std::string> row_of(const Found& f) {
    const std::string rtn_of = "RTN ";
    // A dash stays where the unit gave no reply to that question, or where its reply holds no such
    // value.
    std::string reports = "-", device = "-", software = "-", maker = "-";
    // A code of 0 means the reply carries the address, taken from its ADR; another code is shown
    // in place of the address.
    if (f.address_replied)
        reports = f.address_reply.code == 0 ? std::to_string(f.address_reply.adr)
                                            : rtn_of + yd::hex2(f.address_reply.code);
    scan::MakerInfo m;
    // The return code is looked at before the INFO, so a refusal is not decoded as a maker's name.
    // With code 0, decode_maker decides by length between separate columns and plain hex.
    if (f.maker_replied && f.maker_reply.code != 0) {
        maker = rtn_of + yd::hex2(f.maker_reply.code);
    } else if (f.maker_replied && scan::decode_maker(f.maker_reply.info, m)) {
        device = shown(m.device);
        software = software_text(m);
        maker = shown(m.maker);
    } else if (f.maker_replied) {
        // Another layout: what came, as it came.
        maker = "INFO " + yd::hex(f.maker_reply.info);
    }
    char latency[32];
    std::snprintf(latency, sizeof latency, "%.1f ms", f.latency * 1000);
    return {std::to_string(f.baud),
            std::to_string(f.address),
            yd::hex2(f.version.ver),
            reports,
            device,
            software,
            maker,
            latency};
}

// The units found, as a table with a header; columns as wide as their text.
void print_table(const std::vector<Found>& found, bool& failed) {
    // The header is row 0, so its words count towards the column widths. Each row from row_of has
    // to have the same eight cells, because `width` is sized from this one.
    std::vector<std::vector<std::string>> rows{
        {"baud", "address", "version", "reports", "device", "software", "maker", "latency"}};
    for (const Found& f : found) rows.push_back(row_of(f));
    std::vector<std::size_t> width(rows[0].size(), 0);
    // Widths are byte counts. They match what a terminal shows because the unit's text has been
    // through shown() and is plain ASCII.
    for (const auto& row : rows)
        for (std::size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            // Two spaces part the columns: "22" under "version" gets 7 - 2 + 2 = 7 spaces. The
            // last cell gets none, so lines do not end in blanks.
            if (c + 1 < row.size()) line += std::string(width[c] - row[c].size() + 2, ' ');
        }
        // printf stands left of the ||, so the row is still written after an earlier failure, and
        // a failure once noted stays.
        failed = std::printf("%s\n", line.c_str()) < 0 || failed;
    }
}

void print_line(const std::string& line, bool& failed) {
    failed = std::printf("%s\n", line.c_str()) < 0 || failed;
}

}  // namespace

std::string seconds_text(double s) {
    char buf[32];
    // The format is chosen before rounding: 4.26 gives "4.3" and 12.6 gives "13", but 9.96 gives
    // "10.0".
    std::snprintf(buf, sizeof buf, s < 10 ? "%.1f" : "%.0f", s);
    return buf;
}

std::string asked_text(const std::vector<Asked>& asked) {
    std::string out;
    for (std::size_t i = 0; i < asked.size();) {
        std::size_t j = i;
        std::string speeds = std::to_string(asked[i].baud);
        // Only neighbours are joined. 9600 with 1-32, 19200 with none and 38400 with 1-32 make two
        // groups, as the empty entry ends the first and adds no text itself.
        while (j + 1 < asked.size() && asked[j + 1].addresses == asked[i].addresses)
            speeds += ", " + std::to_string(asked[++j].baud);
        if (!asked[i].addresses.empty())
            out +=
                (out.empty() ? "" : "; ") + speeds + " baud, " + addresses_text(asked[i].addresses);
        i = j + 1;
    }
    return out;
}

std::string found_text(const Found& f) {
    scan::MakerInfo maker;
    std::string about = "version " + yd::hex2(f.version.ver);
    // A refusal or another layout leaves just the version, since there is no device or maker name
    // to show.
    if (f.maker_replied && f.maker_reply.code == 0 && scan::decode_maker(f.maker_reply.info, maker))
        about += ", " + shown(maker.device) + " by " + shown(maker.maker);
    return "a unit at address " + std::to_string(f.address) + ", " + std::to_string(f.baud) +
           " baud (" + about + ")";
}

std::string clash_text(const Garbled& g) {
    // With `after_reply` the address did give a reply, so the text speaks of a second one and
    // leaves out the refused frames. Entries with `line_busy` belong to busy_text; print_results
    // keeps them away from here.
    if (g.after_reply)
        return "a second reply from address " + std::to_string(g.address) + " at " +
               std::to_string(g.baud) + " baud to one command (" + std::to_string(g.characters) +
               " characters that made no reply): probably two units at one address";
    return "garbled replies from address " + std::to_string(g.address) + " at " +
           std::to_string(g.baud) + " baud (" + std::to_string(g.characters) + " characters" +
           (g.bad_frames > 0 ? ", " + std::to_string(g.bad_frames) + " refused frames" : "") +
           ", no well-formed reply): probably two units at one address";
}

std::string busy_text(const std::vector<Garbled>& garbled, long baud) {
    std::vector<int> addresses;
    std::size_t characters = 0;
    for (const Garbled& g : garbled) {
        // Sums the speed's addresses and characters into one message: address 3 with 5 characters
        // and address 4 with 7 give "addresses 3-4 were asked (12 characters".
        if (g.baud != baud || !g.line_busy) continue;
        addresses.push_back(g.address);
        characters += g.characters;
    }
    if (addresses.empty()) return "";
    return "the line was not quiet at " + std::to_string(baud) + " baud while " +
           addresses_text(addresses) + (addresses.size() == 1 ? " was" : " were") + " asked (" +
           std::to_string(characters) +
           " characters that made no reply, some before any unit could answer): noise, another "
           "master or a unit at another speed; a unit there may be missed";
}

JsonLine unit_json(const Found& f) {
    JsonLine l;
    l.field("event", "unit").field("baud", f.baud).field("address", f.address);
    l.field("version", yd::hex2(f.version.ver)).field("version_rtn", yd::hex2(f.version.code));
    // Rounds to a tenth of a millisecond: 0.02346 s becomes 234.6, then 235, then 23.5.
    l.field("latency_ms", std::round(f.latency * 10000) / 10);
    // One of the two keys at most; neither appears when the unit did not reply to the address
    // query.
    if (f.address_replied && f.address_reply.code == 0)
        l.field("reported_address", f.address_reply.adr);
    else if (f.address_replied)
        l.field("address_rtn", yd::hex2(f.address_reply.code));
    if (f.maker_replied && f.maker_reply.code == 0) {
        // The raw hex is given for each accepted reply, so a reader still has the data when the
        // layout is not the common one and the three fields below are absent.
        l.field("maker_info", yd::hex(f.maker_reply.info));
        scan::MakerInfo m;
        if (scan::decode_maker(f.maker_reply.info, m)) {
            l.field("device", shown(m.device));
            l.field("software", software_text(m));
            l.field("maker", shown(m.maker));
        }
    } else if (f.maker_replied) {
        l.field("maker_rtn", yd::hex2(f.maker_reply.code));
    }
    return l;
}

JsonLine garbled_json(const Garbled& g) {
    JsonLine l;
    l.field("event", "garbled").field("baud", g.baud).field("address", g.address);
    l.field("characters", g.characters).field("bad_frames", g.bad_frames);
    // The same flag by which print_results chooses between clash_text and busy_text, so text and
    // JSON name the same cause.
    l.field("probable_cause", g.line_busy ? "line not quiet" : "address clash");
    l.field("after_reply", g.after_reply);
    return l;
}

JsonLine heard_json(const Master& m) {
    JsonLine l;
    l.field("event", "heard").field("baud", m.baud).field("frames", m.frames);
    l.begin_array("addresses");
    for (int a : m.addresses) l.value(a);
    l.end_array();
    return l;
}

JsonLine done_json(const Scanner& s, bool complete) {
    JsonLine l;
    l.field("event", "done").field("complete", complete).field("probes", s.probes());
    l.field("found", s.found().size()).field("garbled", s.garbled().size());
    l.field("seconds", std::round(s.seconds() * 10) / 10);
    // The key is there only after a signal; a scan that ended early for another reason shows in
    // `complete` alone.
    if (s.stop_signal() != 0) l.field("stopped", sys::stop_text(s.stop_signal()));
    // Written even when empty, so a reader can count on the key.
    l.begin_array("not_asked");
    for (const Asked& a : s.not_asked()) {
        l.begin_object().field("baud", a.baud).begin_array("addresses");
        for (int address : a.addresses) l.value(address);
        l.end_array().end_object();
    }
    l.end_array();
    return l;
}

void print_results(const Scanner& s, bool& failed) {
    if (!s.found().empty()) print_table(s.found(), failed);
    for (const Garbled& g : s.garbled())
        if (!g.line_busy) print_line(clash_text(g), failed);
    // Goes by speed and not by garbled entry, because busy_text already gathers all the addresses
    // of a speed.
    for (const Asked& a : s.asked()) {
        const std::string busy = busy_text(s.garbled(), a.baud);
        if (!busy.empty()) print_line(busy, failed);
    }
    const std::string asked = asked_text(s.asked());
    // Garbled replies also rule out this line, as something did answer. `asked` is empty when the
    // scan ended before its first address.
    if (s.found().empty() && s.garbled().empty())
        print_line(asked.empty() ? "no address was asked" : "no unit answered at " + asked, failed);
    const std::vector<Asked> left = s.not_asked();
    if (!left.empty()) {
        // Without a signal the scan was cut short in some other way, and the text says just
        // "stopped".
        const std::string why =
            "scan " +
            (s.stop_signal() != 0 ? std::string(sys::stop_text(s.stop_signal())) : "stopped");
        print_line(why + " before it asked " + asked_text(left), failed);
    }
}

}  // namespace scan_cmd
}  // namespace devhost
