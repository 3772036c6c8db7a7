// SPDX-License-Identifier: Apache-2.0
// The page printed to PDF by headless chromium, where it is installed: the
// page and chromium's profile go into a private folder made for the run and
// removed after it; chromium fetches nothing (the page is self-contained)
// and is stopped by its own process group if it outlives its time.
#pragma once

#include <cstddef>
#include <string>

namespace report {

// The first `chromium` or `chromium-browser` on PATH, or "" when there is none.
std::string find_chromium();

// The largest PDF read back from chromium.
constexpr std::size_t kPdfBytes = 64u << 20;

// `page` (a whole HTML document) printed by `chromium` with the page's own
// print stylesheet; the PDF's bytes in `pdf`, or false with `error` (one
// line: what failed and chromium's last words).
bool print_pdf(const std::string& chromium, const std::string& page, std::string& pdf,
               std::string& error, int limit_s = 120);

}  // namespace report
