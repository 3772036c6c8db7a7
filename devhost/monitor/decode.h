// SPDX-License-Identifier: Apache-2.0
// The INFO of a reply the listener heard, decoded through record/'s
// decoders into a record image of its unit, as the plug-in decodes it.
#pragma once

#include <cstdint>
#include <vector>

#include "record/mirvak_data.h"

namespace monitor {

// Decodes the reply to command CID1/CID2 into `record`; the names of the
// record's blocks it wrote ("ac", "rc", "dc", "dc2"), none for a command
// whose reply carries no telemetry.
std::vector<const char*> decode_reply(uint8_t cid1, uint8_t cid2, const std::vector<uint8_t>& info,
                                      mirvak_Data_t& record);

}  // namespace monitor
