// SPDX-License-Identifier: Apache-2.0
// How a scan names what it asked and what it did not: speeds with the same
// addresses together, ranges for runs of addresses, speeds with none left
// out.
#include "devhost/scan/report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using devhost::scan_cmd::Asked;
using devhost::scan_cmd::asked_text;

TEST(ScanReport, WhatWasAsked) {
    const std::vector<int> all{1, 2, 3, 7, 200};
    struct Case {
        std::vector<Asked> asked;
        const char* text;
    };
    const Case cases[] = {
        {{{9600, all}, {19200, all}}, "9600, 19200 baud, addresses 1-3, 7, 200"},
        {{{9600, all}, {19200, {1, 2}}, {38400, {}}},
         "9600 baud, addresses 1-3, 7, 200; 19200 baud, addresses 1-2"},
        {{{9600, {5}}, {19200, all}, {38400, all}},
         "9600 baud, address 5; 19200, 38400 baud, addresses 1-3, 7, 200"},
        {{{9600, {}}}, ""},
        {{}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(asked_text(c.asked), c.text);
    }
}

}  // namespace
