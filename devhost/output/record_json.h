// SPDX-License-Identifier: Apache-2.0
// The jsonl view of a published 763-byte record: its fields under their
// record names (the table view's text is in table_view.h).
#pragma once

#include <string>

#include "devhost/output/json.h"

namespace devhost {

// Writes the record's fields as one JSON object (the current key's value).
// Arrays list the entries their count covers, at most the record's capacity;
// the two AC channel groups are always listed.
void record_fields(JsonLine& out, const unsigned char* record);

// One top-level block of the record ("ac", "rc", "dc", "dc2") as one JSON
// object, its fields as record_fields names them.
void record_block(JsonLine& out, const unsigned char* record, const char* name);

// The end-of-round time bytes as "YYYY-MM-DD hh:mm:ss".
std::string record_time(const unsigned char* record);

}  // namespace devhost
