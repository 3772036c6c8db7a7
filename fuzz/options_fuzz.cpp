// SPDX-License-Identifier: Apache-2.0
// devhost's command lines (the run's and export's) and its control
// arguments, from arbitrary words.
//
// The input's first byte picks the command (even: a run, odd: export); the
// rest is its argv, words ended by NUL bytes.
//
// Checked: nothing throws; a refusal is one line (no control character);
// an accepted line holds only values in their ranges, and written back out
// as options it parses to the same thing; a control's bytes are its hex
// (code 300, which reads back from canonical hex) or its text.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "devhost/export/options.h"
#include "devhost/run/options.h"
#include "fuzz/harness.h"
#include "protocol/hex.h"

namespace {

// Input beyond the 64th word is dropped, which bounds the argv that one run builds.
constexpr std::size_t kMaxWords = 64;

// An empty string passes, so callers that need a message test for emptiness themselves. The cast
// matters where char is signed: a byte such as 0xC3 would otherwise be negative, compare below
// 0x20 and count as a control character.
bool one_line(const std::string& s) {
    for (const char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    return true;
}

// The shortest text that reads back to `v`; fixed-point when `fixed`.
std::string number(double v, bool fixed) {
    // Fixed-point text is the long case: the largest double has 309 digits before the point, and
    // the smallest ones need over 300 zeros after it. 400 bytes hold either.
    char buf[400];
    const auto r = fixed ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed)
                         : std::to_chars(buf, buf + sizeof buf, v);
    FUZZ_CHECK(r.ec == std::errc());
    // to_chars writes no terminating NUL, so the end comes from r.ptr.
    return std::string(buf, r.ptr);
}

// Parses `words` as the argv of `command`; a refusal is checked here.
template <class Options, class Parse>
bool accepted(const char* command, const std::vector<std::string>& words, Options& out,
              Parse parse) {
    // The command name takes the place of argv[0]. All strings must be in place before their
    // pointers are taken below, because a later insertion could reallocate the vector and leave
    // argv dangling.
    std::vector<std::string> held{command};
    held.insert(held.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (std::string& w : held) argv.push_back(w.data());
    // As in main, argv ends with a null pointer that the count passed to the parser leaves out.
    argv.push_back(nullptr);
    std::string error;
    if (parse(int(held.size()), argv.data(), out, error)) return true;
    FUZZ_CHECK(!error.empty() && one_line(error));
    return false;
}

void check_control(const devhost::ControlRequest& c) {
    if (c.code != 300) {
        FUZZ_CHECK(std::string(c.in.begin(), c.in.end()) == c.arg);
        return;
    }
    std::vector<unsigned char> again;
    std::string error;
    // The bytes are compared, not the text, since the argument may spell the same bytes
    // differently from yd::hex.
    FUZZ_CHECK(devhost::control_input(300, yd::hex(c.in), again, error) && again == c.in);
}

// The options `o` stands for, each in its --name=value form.
std::vector<std::string> words_of(const devhost::Options& o) {
    std::vector<std::string> w;
    // An empty value counts as not given and yields no word.
    auto text = [&](const char* name, const std::string& v) {
        if (!v.empty()) w.push_back(std::string(name) + "=" + v);
    };
    text("--plugin", o.plugin);
    text("--powersim", o.powersim);
    text("--settings", o.settings);
    // The flag decides, not the value: an explicit --data-id=1 equals the default, yet same() also
    // compares data_id_given.
    if (o.data_id_given) w.push_back("--data-id=" + std::to_string(o.data_id));
    if (o.source == devhost::Source::Simulate)
        w.push_back(o.scenario.empty() ? "--simulate" : "--simulate=" + o.scenario);
    if (o.source == devhost::Source::Port) w.push_back("--port=" + o.port);
    if (o.source == devhost::Source::Replay) w.push_back("--replay=" + o.replay);
    if (o.rounds > 0) w.push_back("--rounds=" + std::to_string(o.rounds));
    // The shortest round-trip text loses nothing, so same() can compare the doubles exactly.
    if (o.seconds > 0) w.push_back("--seconds=" + number(o.seconds, false));
    if (o.format == devhost::Format::Table) w.push_back("--format=table");
    if (o.format == devhost::Format::Jsonl) w.push_back("--format=jsonl");
    text("--output", o.output);
    text("--plugin-log", o.plugin_log);
    if (o.trace) w.push_back("--trace");
    for (const std::string& q : o.queries) w.push_back("--query=" + q);
    for (const devhost::ControlRequest& c : o.controls)
        w.push_back("--control=" + std::to_string(c.code) + ":" + c.arg);
    text("--load-cache", o.load_cache);
    text("--save-cache", o.save_cache);
    text("--db", o.db);
    // Written only beside --db; without a database run_line expects the retention to have stayed
    // at 30. A value of 0 is written too.
    if (!o.db.empty()) w.push_back("--db-retention-days=" + number(o.db_retention_days, false));
    text("--capture", o.capture);
    return w;
}

// Controls are compared with their decoded bytes as well as their text. Queries and controls must
// also match in order, which words_of keeps.
bool same(const devhost::Options& a, const devhost::Options& b) {
    if (a.controls.size() != b.controls.size()) return false;
    for (std::size_t i = 0; i < a.controls.size(); ++i)
        if (a.controls[i].code != b.controls[i].code || a.controls[i].arg != b.controls[i].arg ||
            a.controls[i].in != b.controls[i].in)
            return false;
    return a.plugin == b.plugin && a.powersim == b.powersim && a.settings == b.settings &&
           a.data_id == b.data_id && a.data_id_given == b.data_id_given && a.source == b.source &&
           a.scenario == b.scenario && a.port == b.port && a.replay == b.replay &&
           a.rounds == b.rounds && a.seconds == b.seconds && a.format == b.format &&
           a.output == b.output && a.plugin_log == b.plugin_log && a.trace == b.trace &&
           a.queries == b.queries && a.load_cache == b.load_cache && a.save_cache == b.save_cache &&
           a.db == b.db && a.db_retention_days == b.db_retention_days && a.capture == b.capture;
}

void run_line(const std::vector<std::string>& words) {
    devhost::Options o;
    // A line asking for help or the version ends here, so its other values are neither checked nor
    // written back.
    if (!accepted("devhost", words, o, devhost::parse_options) || o.help || o.version) return;
    FUZZ_CHECK(o.rounds >= 0 && o.rounds <= 1000000000L);
    // Zero means no limit was given, and words_of then omits the option. Infinity would pass the
    // sign test alone, hence isfinite.
    FUZZ_CHECK(o.seconds == 0 || (std::isfinite(o.seconds) && o.seconds > 0));
    FUZZ_CHECK(o.data_id_given || o.data_id == 1);
    FUZZ_CHECK(std::isfinite(o.db_retention_days) && o.db_retention_days >= 0);
    FUZZ_CHECK(!o.db.empty() || o.db_retention_days == 30);
    for (const std::string& q : o.queries) FUZZ_CHECK(!q.empty() && q.size() <= 256);
    for (const devhost::ControlRequest& c : o.controls) check_control(c);
    devhost::Options again;
    FUZZ_CHECK(accepted("devhost", words_of(o), again, devhost::parse_options));
    FUZZ_CHECK(same(o, again));
}

std::vector<std::string> words_of(const devhost::ExportOptions& q) {
    std::vector<std::string> w{"--db=" + q.db};
    for (int64_t id : q.data_ids) w.push_back("--data-id=" + std::to_string(id));
    // Fixed-point keeps exponents out of the times: 1700000000 is written in full, where the
    // shortest form would be 1.7e+09.
    if (q.since) w.push_back("--since=" + number(*q.since, true));
    if (q.until) w.push_back("--until=" + number(*q.until, true));
    if (q.csv) w.push_back("--format=csv");
    // With both kinds selected neither --only is written. run_export has already checked that at
    // least one is on, so the two never appear together.
    if (!q.alarms) w.push_back("--only=history");
    if (!q.history) w.push_back("--only=alarms");
    // Written even when empty, unlike the run's --output, so the parser has to accept an empty
    // value here.
    w.push_back("--output=" + q.output);
    if (q.excel) w.push_back("--excel");
    if (q.struct_names) w.push_back("--names=struct");
    // "all" can stand beside named columns: with all_columns set and columns a and b this gives
    // "all,a,b".
    std::string columns = q.all_columns ? "all" : "";
    for (const std::string& c : q.columns) columns += (columns.empty() ? "" : ",") + c;
    if (!columns.empty()) w.push_back("--columns=" + columns);
    return w;
}

void run_export(const std::vector<std::string>& words) {
    devhost::ExportOptions q;
    if (!accepted("export", words, q, devhost::parse_export_options) || q.help) return;
    FUZZ_CHECK(!q.db.empty());
    for (int64_t id : q.data_ids) FUZZ_CHECK(id >= 0 && id <= 0xFFFFFFFFLL);
    FUZZ_CHECK(!q.since || !q.until || *q.since <= *q.until);
    FUZZ_CHECK(q.history || q.alarms);
    // CSV output holds a single kind, history or alarms, never both.
    FUZZ_CHECK(!q.csv || !(q.history && q.alarms));
    for (const auto& t : {q.since, q.until}) FUZZ_CHECK(!t || std::isfinite(*t));
    devhost::ExportOptions again;
    FUZZ_CHECK(accepted("export", words_of(q), again, devhost::parse_export_options));
    // The times are optionals: two absent ones are equal, an absent and a present one are not.
    FUZZ_CHECK(again.db == q.db && again.data_ids == q.data_ids && again.since == q.since &&
               again.until == q.until && again.csv == q.csv && again.history == q.history &&
               again.alarms == q.alarms && again.output == q.output && again.excel == q.excel &&
               again.struct_names == q.struct_names && again.all_columns == q.all_columns &&
               again.columns == q.columns);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool export_command = data[0] & 1;
    std::vector<std::string> words;
    std::string word;
    // Each NUL ends a word, even an empty one: after the first byte, a 00 00 b gives "a", "" and
    // "b".
    for (std::size_t i = 1; i < size && words.size() < kMaxWords; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word.push_back(char(data[i]));
        }
    }
    // The last word needs no NUL. A trailing NUL adds no extra empty word, since the word is
    // already cleared.
    if (!word.empty() && words.size() < kMaxWords) words.push_back(word);
    if (export_command)
        run_export(words);
    else
        run_line(words);
    return 0;
}
