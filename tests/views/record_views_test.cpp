// SPDX-License-Identifier: Apache-2.0
// The jsonl fields view and the table view's text of whole records against saved
// output. Each case in data/fields_golden.txt is a comment line naming it, the
// 763-byte image in hex, the fields object, then the table's lines.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "devhost/store/store.h"
#include "devhost/output/record_json.h"
#include "devhost/output/table_view.h"

namespace {

struct GoldenCase {
    std::string name;
    std::vector<unsigned char> image;
    std::string fields;
    std::string table;
};

std::vector<unsigned char> from_hex(const std::string& s) {
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return out;
}

std::vector<GoldenCase> load_golden() {
    std::ifstream in(MIRVAK_VIEWS_DATA "/fields_golden.txt");
    std::vector<GoldenCase> cases;
    std::string line;
    int part = 0;  // 0 name, 1 image, 2 fields, 3 table lines
    while (std::getline(in, line)) {
        if (line.rfind("# ", 0) == 0) {
            cases.push_back({line.substr(2), {}, {}, {}});
            part = 1;
        } else if (cases.empty()) {
            continue;
        } else if (part == 1) {
            cases.back().image = from_hex(line);
            part = 2;
        } else if (part == 2) {
            cases.back().fields = line;
            part = 3;
        } else {
            cases.back().table += line + "\n";
        }
    }
    return cases;
}

TEST(RecordViews, WholeRecordsAsSaved) {
    const std::vector<GoldenCase> cases = load_golden();
    ASSERT_GE(cases.size(), 8u) << "data/fields_golden.txt not read";
    for (const GoldenCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.image.size(), store::kRecordBytes);
        devhost::JsonLine line;
        devhost::record_fields(line, c.image.data());
        EXPECT_EQ(line.str(), c.fields);
        EXPECT_EQ(devhost::record_table(c.image.data()), c.table);
    }
}

}  // namespace
