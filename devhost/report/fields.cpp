// SPDX-License-Identifier: Apache-2.0
#include "devhost/report/fields.h"

namespace report {

bool record_element(const std::string& name, RecordElement& out) {
    out = RecordElement{};
    out.place = rec::find(name.c_str());
    if (!out.place.valid() || out.place.field->type != rec::FieldType::f32 || out.place.count != 1)
        return false;
    static const std::string kAcInput = "ac.acChannel[";
    if (name.compare(0, kAcInput.size(), kAcInput) == 0) {
        out.gate_at = rec::offset_of("ac.channel_count");
        out.gate_index = unsigned(std::stoul(name.substr(kAcInput.size())));
    }
    return true;
}

}  // namespace report
