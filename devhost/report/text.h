// SPDX-License-Identifier: Apache-2.0
// Text for the report's HTML: escaping of anything read from the database.
#pragma once

#include <string>

namespace report {

// `text` as HTML character data or a quoted attribute value: & < > " ' as
// references; invalid UTF-8 (overlong forms and surrogates included),
// control characters other than tab and newline, and non-characters
// become U+FFFD, so the page is always well-formed UTF-8.
std::string html(const std::string& text);

// The shortest decimal that reads back to the same single ("46.92", "220",
// "1e-07"); "nan", "inf" and "-inf" for the special values.
std::string shortest(float v);

// `text` with every decimal number in it (not the digits of a word such as
// "ua1") rewritten by `shortest`: the plug-in's descriptions print a bus
// voltage with nine digits ("46.9199982"), which reads back as 46.92. With a
// `unit`, every number is followed by it after a no-break space ("46.92 V").
std::string shortest_numbers(const std::string& text, const std::string& unit = "");

}  // namespace report
