// SPDX-License-Identifier: Apache-2.0
#include "devhost/output/record_names.h"

#include <cstring>
#include <vector>

namespace devhost {

namespace {

// A struct name with its indices taken out ("ac.acChannel[].alarm[]") and
// its readable form: each '#' takes the next index counted from 1, each '@'
// the next as a phase letter (A, B, C). The DC groups share one list below.
struct Name {
    const char* pattern;
    const char* text;
    const char* unit;  // nullptr: a count, a state or a code
};

const Name kNames[] = {
    {"data_id", "data id", nullptr},
    {"ac.common[]", "AC common value #", nullptr},  // the record does not say what they measure
    {"ac.channel_count", "AC inputs reported", nullptr},
    {"ac.airlock_count", "AC switches reported", nullptr},
    {"ac.airlock[]", "AC switch # state", nullptr},
    {"ac.p40_43_count", "AC user-defined switch count", nullptr},
    {"ac.common_alarm[]", "AC common alarm byte #", nullptr},
    {"ac.acChannel[].a", "AC input # phase A voltage", "V"},
    {"ac.acChannel[].b", "AC input # phase B voltage", "V"},
    {"ac.acChannel[].c", "AC input # phase C voltage", "V"},
    {"ac.acChannel[].f", "AC input # frequency", "Hz"},
    {"ac.acChannel[].p40_41_count", "AC input # user-defined value count", nullptr},
    {"ac.acChannel[].alarm[]", "AC input # alarm byte #", nullptr},
    {"ac.acChannel[].p40_44_count", "AC input # user-defined alarm count", nullptr},
    {"rc.common", "rectifier output voltage", "V"},
    {"rc.channel_count", "rectifier modules reported", nullptr},
    {"rc.rcChannel[].value", "rectifier # output current", "A"},
    {"rc.rcChannel[].p41_41_count", "rectifier # user-defined value count", nullptr},
    {"rc.rcChannel[].state[]", "rectifier # state byte #", nullptr},
    {"rc.rcChannel[].p41_43_count", "rectifier # user-defined state count", nullptr},
    {"rc.rcChannel[].alarm", "rectifier # alarm byte", nullptr},
    {"rc.rcChannel[].p41_44_count", "rectifier # user-defined alarm count", nullptr},
    {"time", "unit clock (local time)", nullptr},
};

// The members of a DC group, after "dc." or "dc2.".
const Name kDcNames[] = {
    {"out_v", "bus voltage", "V"},
    {"out_i", "load current", "A"},
    {"m_count", "batteries reported", nullptr},
    {"m_value[]", "battery # current", "A"},
    {"n_count", "load branches reported", nullptr},
    {"n_value[]", "branch # current", "A"},
    {"p_count", "DC user-defined value count", nullptr},
    {"alarm", "DC alarm byte", nullptr},
    {"alert_m_count", "DC alarm battery count", nullptr},
    {"alert_p_count", "DC user-defined alarm count", nullptr},
};

std::string spelled(const Name& n, const std::vector<unsigned>& indices, const char* prefix) {
    std::string out = prefix;
    std::size_t next = 0;
    for (const char* c = n.text; *c != '\0'; ++c) {
        if ((*c == '#' || *c == '@') && next < indices.size()) {
            const unsigned i = indices[next++];
            out += *c == '#' ? std::to_string(i + 1) : std::string(1, char('A' + i % 26));
        } else {
            out += *c;
        }
    }
    if (n.unit != nullptr) out += std::string(" (") + n.unit + ")";
    return out;
}

}  // namespace

std::string readable_name(const std::string& struct_name) {
    std::string pattern;
    std::vector<unsigned> indices;
    for (std::size_t i = 0; i < struct_name.size(); ++i) {
        pattern += struct_name[i];
        if (struct_name[i] != '[') continue;
        unsigned v = 0;
        while (i + 1 < struct_name.size() && struct_name[i + 1] >= '0' && struct_name[i + 1] <= '9')
            v = v * 10 + unsigned(struct_name[++i] - '0');
        indices.push_back(v);
    }
    for (const Name& n : kNames)
        if (pattern == n.pattern) return spelled(n, indices, "");
    for (const auto& [group, prefix] : {std::pair{"dc.", ""}, std::pair{"dc2.", "DC group 2 "}}) {
        const std::size_t len = std::strlen(group);
        if (pattern.compare(0, len, group) != 0) continue;
        for (const Name& n : kDcNames)
            if (pattern.compare(len, std::string::npos, n.pattern) == 0)
                return spelled(n, indices, prefix);
    }
    return struct_name;
}

}  // namespace devhost
