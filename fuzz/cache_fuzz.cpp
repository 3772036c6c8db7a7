// SPDX-License-Identifier: Apache-2.0
// A cache image from arbitrary bytes through LoadFromCache, then devhost's
// two views of the record it published (the jsonl fields and the table).
// An even first byte makes the rest exactly one record image (cut or padded
// with zeros); an odd one hands the rest over as it is, of any length.
//
// Checked: only an image of 763 bytes is taken; it is published once, as
// it came but for the end-of-round time, under 5535; the value query
// answers from it; the fields view is one valid JSON object whose values
// are the record's (a NaN or infinity as null) with no list beyond its
// capacity; every line of the table ends with a newline and is safe on a
// terminal.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "devhost/output/record_json.h"
#include "devhost/output/table_view.h"
#include "fuzz/fuzz_device.h"

namespace {

// The field equals the record's single at `off`, or is null for a value
// JSON cannot hold.
void same_float(const Json::Value& v, const unsigned char* record, std::size_t off) {
    const float f = rec::f32_le(record + off);
    if (!std::isfinite(f))
        FUZZ_CHECK(v.isNull());
    else
        FUZZ_CHECK(v.isNumeric() && v.asFloat() == f);
}

void views(const unsigned char* record) {
    devhost::JsonLine line;
    line.key("fields");
    devhost::record_fields(line, record);
    const std::string text = line.str();
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    FUZZ_CHECK(reader->parse(text.data(), text.data() + text.size(), &root, &errors));
    const Json::Value& f = root["fields"];
    FUZZ_CHECK(f.isObject() && f["data_id"].asUInt() == rec::u32_le(record));
    FUZZ_CHECK(f["ac"]["acChannel"].size() == 2);
    FUZZ_CHECK(f["ac"]["airlock"].size() <= unsigned(mirvak_ac_t::kAIRLOCK_MAX));
    FUZZ_CHECK(f["rc"]["rcChannel"].size() <= unsigned(mirvak_rc_t::kModules));
    for (const char* g : {"dc", "dc2"}) {
        FUZZ_CHECK(f[g]["m_value"].size() <= unsigned(mirvak_dc_t::kM_SIZE));
        FUZZ_CHECK(f[g]["n_value"].size() <= unsigned(mirvak_dc_t::kN_SIZE));
    }
    same_float(f["dc"]["out_v"], record, offsetof(mirvak_Data_t, dc.out_v));
    same_float(f["dc2"]["out_i"], record, offsetof(mirvak_Data_t, dc2.out_i));
    same_float(f["ac"]["acChannel"][1]["f"], record, offsetof(mirvak_Data_t, ac.acChannel[1].f));
    same_float(f["rc"]["common"], record, offsetof(mirvak_Data_t, rc.common));
    FUZZ_CHECK(f["time"].asString() == devhost::record_time(record));

    const std::string table = devhost::record_table(record);
    FUZZ_CHECK(!table.empty() && table.back() == '\n');
    // Every line is safe on a terminal as it stands.
    for (std::size_t at = 0, nl; (nl = table.find('\n', at)) != std::string::npos; at = nl + 1) {
        const std::string line = table.substr(at, nl - at);
        FUZZ_CHECK(devhost::terminal_text(line) == line);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet();
    if (size < 1) return 0;
    std::vector<unsigned char> image(data + 1, data + size);
    if ((data[0] & 1) == 0) image.resize(sizeof(mirvak_Data_t), 0);
    auto host = std::make_shared<RecordingController>();
    fuzz::LineDevice dev;
    Json::Value settings(Json::objectValue);
    settings["appSetting"]["b_mode"] = (data[0] & 2) ? "1" : "2";
    dev.Init(host, 77, settings);
    const std::vector<unsigned char> before(dev.bytes(), dev.bytes() + sizeof dev.data_);
    const bool taken = dev.LoadFromCache(image.data(), int(image.size()));
    fuzz::check_publications(*host);
    if (!taken) {
        FUZZ_CHECK(image.size() != sizeof(mirvak_Data_t) && host->published.empty());
        FUZZ_CHECK(std::memcmp(before.data(), dev.bytes(), before.size()) == 0);
        return 0;
    }
    FUZZ_CHECK(image.size() == sizeof(mirvak_Data_t) && host->published.size() == 1);
    const std::vector<unsigned char>& rec = host->published[0];
    const std::size_t time = offsetof(mirvak_Data_t, time);
    for (std::size_t i = 0; i < rec.size(); ++i)
        if (i < time || i >= time + 7) FUZZ_CHECK(rec[i] == image[i]);
    FUZZ_CHECK(std::memcmp(rec.data(), dev.bytes(), rec.size()) == 0);
    const float v = dev.Get_Value(0, "out_v");
    const float stored = rec::f32_le(image.data() + offsetof(mirvak_Data_t, dc.out_v));
    FUZZ_CHECK(std::memcmp(&v, &stored, sizeof v) == 0 || (std::isnan(v) && std::isnan(stored)));
    views(rec.data());
    views(image.data());
    return 0;
}
