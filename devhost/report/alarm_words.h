// SPDX-License-Identifier: Apache-2.0
// The plug-in's alarms in words a customer reads: an English name beside the
// plug-in's own (Chinese) one, and the unit of the readings its description
// carries. One table, keyed by alarm id; pure.
#pragma once

#include <string>

namespace report {

// The English name of the alarm, or "" for an id the plug-in does not raise.
const char* alarm_english(const std::string& alarm_id);

// The unit of the numbers in the alarm's description ("V", "Hz"), or "" when
// it has none or the id is not known.
const char* alarm_unit(const std::string& alarm_id);

// The description with numbers in their shortest form (shortest_numbers),
// each followed by the alarm's unit: "ua1:220.5 V ub1:221 V ...", "46.92 V".
std::string description_text(const std::string& alarm_id, const std::string& description);

}  // namespace report
