// SPDX-License-Identifier: Apache-2.0
// The report's stylesheet, inline in every page: the screen's layout, and
// print's (A4 pages whose margins leave a Letter sheet room too, no break
// inside a plot, a lane block or a table row, headings kept with what
// follows them, the colours printed as drawn).
#pragma once

namespace report {

extern const char kPageStyle[];

}  // namespace report
