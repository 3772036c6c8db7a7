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

}  // namespace report
