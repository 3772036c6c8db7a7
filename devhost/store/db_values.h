// SPDX-License-Identifier: Apache-2.0
// SQL that reads a column of a site database as export and report show it.
// The schema's types are affinities, not checks: a damaged or hand-made
// database may hold text where a time belongs, a real where a count does,
// or NULL anywhere. These expressions turn such values into ones the
// readers handle (NULL, or an infinite time that prints as out of range)
// before they reach C++.
#pragma once

#include <cstddef>
#include <string>

namespace dbvalues {

// The column when it holds an integer, else NULL.
inline std::string integer_column(const std::string& column) {
    return "CASE WHEN typeof(" + column + ") = 'integer' THEN " + column + " END";
}

// The column when it holds a number (integer or real), else NULL.
inline std::string number_column(const std::string& column) {
    return "CASE WHEN typeof(" + column + ") IN ('integer', 'real') THEN " + column + " END";
}

// A time: a number as it is; NULL, text or a blob as +infinity (9e999),
// which no reader takes for a printable time.
inline std::string time_column(const std::string& column) {
    return "CASE WHEN typeof(" + column + ") IN ('integer', 'real') THEN " + column +
           " ELSE 9e999 END";
}

// A time that may be missing (an alarm's end while it is open): the same,
// but NULL stays NULL.
inline std::string optional_time_column(const std::string& column) {
    return "CASE WHEN typeof(" + column + ") IN ('text', 'blob') THEN 9e999 ELSE " + column +
           " END";
}

// A text cut to its first `chars` characters, with an ellipsis when cut.
inline std::string text_column(const std::string& column, std::size_t chars) {
    const std::string n = std::to_string(chars);
    return "CASE WHEN length(" + column + ") > " + n + " THEN substr(" + column + ", 1, " + n +
           ") || '\xE2\x80\xA6' ELSE " + column + " END";
}

}  // namespace dbvalues
