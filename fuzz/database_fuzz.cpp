// SPDX-License-Identifier: Apache-2.0
// A site database image, as a damaged disk, a hand edit or another tool may
// leave it, through devhost export (jsonl, CSV history, CSV alarms) and the
// report's page.
//
// The image is written into a scratch folder of the harness's own (SQLite
// reads files), every -wal, -shm and journal beside it removed first so that
// no input sees another's.
//
// Checked: nothing throws; export ends 0 or 2 (never 1: its output is a
// file in memory) after whole rows only, every jsonl line is a JSON object, every CSV row has the
// header's number of cells, each either a number, empty, or a quoted text
// that does not start a formula; the report ends 0, 1 or 2 with a one-line
// reason, and a page is a whole one of bounded size.
#include <fcntl.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "devhost/export/export.h"
#include "devhost/report/report.h"
#include "fuzz/harness.h"

namespace {

// The scratch folder, removed at exit.
struct Scratch {
    std::string dir;
    Scratch() {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/database-fuzz.XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        dir = tmpl;
        // Times on the page in one zone, without a zoneinfo file.
        ::setenv("TZ", "CST-8", 1);
        ::tzset();
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string db() const { return dir + "/site.db"; }
};

void write_image(const Scratch& s, const uint8_t* data, size_t size) {
    for (const char* tail : {"", "-wal", "-shm", "-journal"}) ::unlink((s.db() + tail).c_str());
    const int fd = ::open(s.db().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd >= 0);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        FUZZ_CHECK(n > 0);
        done += std::size_t(n);
    }
    ::close(fd);
}

// What export wrote to standard output (the harness's file in memory).
std::string exported(const std::vector<std::string>& args) {
    fuzz::quiet();
    std::vector<std::string> held{"export"};
    held.insert(held.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : held) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int status = int(devhost::export_command(int(held.size()), argv.data()));
    FUZZ_CHECK(status == 0 || status == 2);
    std::fflush(stdout);
    const off_t size = ::lseek(STDOUT_FILENO, 0, SEEK_END);
    FUZZ_CHECK(size >= 0);
    std::string out(std::size_t(size), '\0');
    FUZZ_CHECK(::pread(STDOUT_FILENO, out.data(), out.size(), 0) == size);
    // Damage found midway ends the output there (status 2): whole rows only.
    FUZZ_CHECK(out.empty() || out.back() == '\n');
    return out;
}

bool one_line(const std::string& s) {
    for (const char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    return true;
}

// A bare CSV cell: empty or a number as export writes one (to_chars, or a
// time's fixed three decimals).
bool bare_number(const std::string& cell) {
    if (cell.empty()) return true;
    std::size_t i = cell[0] == '-' ? 1 : 0;
    if (i >= cell.size() || cell[i] < '0' || cell[i] > '9') return false;
    return cell.find_first_not_of("0123456789.e+-", i) == std::string::npos;
}

// The rows of a CSV text read as RFC 4180 has it; checks each cell.
std::vector<std::size_t> csv_rows(const std::string& text) {
    std::vector<std::size_t> cells;
    std::size_t i = 0, row = 0;
    while (i < text.size()) {
        ++row;
        std::size_t n = 0;
        for (;;) {
            std::string cell;
            if (text[i] == '"') {
                for (++i;; ++i) {
                    FUZZ_CHECK(i < text.size());  // a quoted cell is closed
                    if (text[i] != '"') {
                        cell += text[i];
                    } else if (i + 1 < text.size() && text[i + 1] == '"') {
                        cell += '"';
                        ++i;
                    } else {
                        ++i;
                        break;
                    }
                }
                // No text that a spreadsheet would run as a formula.
                if (!cell.empty() && std::string("=+@\t\r").find(cell[0]) != std::string::npos)
                    FUZZ_CHECK(cell[0] == '+' && bare_number(cell.substr(1)));
                if (!cell.empty() && cell[0] == '-') FUZZ_CHECK(bare_number(cell));
            } else {
                const std::size_t end = text.find_first_of(",\n", i);
                FUZZ_CHECK(end != std::string::npos);
                cell = text.substr(i, end - i);
                FUZZ_CHECK(bare_number(cell) || row == 1);
                i = end;
            }
            ++n;
            FUZZ_CHECK(i < text.size() && (text[i] == ',' || text[i] == '\n'));
            if (text[i++] == '\n') break;
        }
        cells.push_back(n);
    }
    return cells;
}

void check_csv(const std::string& text) {
    if (text.empty()) return;
    const std::vector<std::size_t> rows = csv_rows(text);
    for (std::size_t n : rows) FUZZ_CHECK(n == rows[0]);
}

void check_jsonl(const std::string& text) {
    static const std::unique_ptr<Json::CharReader> reader = [] {
        Json::CharReaderBuilder b;
        b["strictRoot"] = true;
        return std::unique_ptr<Json::CharReader>(b.newCharReader());
    }();
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        Json::Value v;
        std::string error;
        FUZZ_CHECK(reader->parse(line.data(), line.data() + line.size(), &v, &error));
        FUZZ_CHECK(v.isObject() && v["event"].isString());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Scratch scratch;
    write_image(scratch, data, size);
    const std::string db = scratch.db();

    check_jsonl(exported({"--db", db}));
    check_csv(exported({"--db", db, "--format", "csv"}));
    check_csv(exported({"--db", db, "--format", "csv", "--only", "alarms"}));

    const report::Page page = report::build_page({db, {}});
    const int status = int(page.status);
    FUZZ_CHECK(status >= 0 && status <= 2);
    if (status != 0) {
        FUZZ_CHECK(!page.error.empty() && one_line(page.error) && page.html.empty());
        return 0;
    }
    FUZZ_CHECK(page.units >= 1 && page.units <= 64);
    const std::string end = "</body></html>\n";
    FUZZ_CHECK(page.html.size() > end.size() &&
               page.html.compare(page.html.size() - end.size(), end.size(), end) == 0);
    // An image of a few hundred kilobytes makes no page near this.
    FUZZ_CHECK(page.html.size() < (std::size_t(64) << 20));
    return 0;
}
