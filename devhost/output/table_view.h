// SPDX-License-Identifier: Apache-2.0
// The table view's text: a published record laid out for people, with a
// unit on every value and only the groups and modules the unit reported;
// text measured in terminal columns (a CJK character takes two), so that
// columns line up whatever script an alarm name is in.
#pragma once

#include <cstdint>
#include <string>

namespace devhost {

// Columns a code point takes on a terminal: 0 for combining marks and
// zero-width characters, 2 for East Asian wide and fullwidth ones (CJK,
// Hangul, kana, fullwidth forms, emoji), 1 otherwise. Our own small table,
// so that the layout depends neither on the locale nor on the C library.
unsigned code_point_width(uint32_t code);

// `text` made safe for a terminal: what is not well-formed UTF-8 and every
// control character (C0, DEL, C1; an ESC would start a terminal command)
// becomes U+FFFD.
std::string terminal_text(const std::string& text);

// Columns that terminal-safe `text` takes.
unsigned display_width(const std::string& text);

// `text` followed by spaces up to `columns` display columns (nothing added
// when it is as wide already).
std::string pad_to(const std::string& text, unsigned columns);

// Several lines, each ended by a newline, none wider than `width` columns
// where the values allow: AC inputs (as many as ac.channel_count says, of
// the two the record holds), the rectifiers' voltage and each module the
// rectifier count covers, DC group 1 with its battery and branch currents,
// and DC group 2 only when the unit ever reported one (any of its bytes set:
// it is all zeros until then).
std::string record_table(const unsigned char* record, unsigned width = 80);

}  // namespace devhost
