// SPDX-License-Identifier: Apache-2.0
#include "devhost/capture/writer.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "devhost/capture/reader.h"
#include "devhost/framework/host_side.h"
#include "devhost/output/wall_clock.h"
#include "devhost/say.h"
#include "host/PMBusProtocol.h"
#include "protocol/hex.h"
#include "protocol/yd1363.h"
#include "sys/out_path.h"
#include "sys/text.h"
#include "sys/time_text.h"

namespace devhost {

namespace {

// A line of the capture holds at most one frame (the frame layer bounds
// those; a hex frame is twice as long) and a short comment; anything longer
// is cut here.
constexpr std::size_t kLineMax = 2 * yd::kMaxFrameRead + 64;

}  // namespace

// The object owns the stream that open() took. The pointer is still null if open() was never
// called or did not succeed.
CaptureFile::~CaptureFile() {
    if (file_ != nullptr) std::fclose(file_);
}

std::FILE* open_capture(const std::string& path, const std::string& replay_with,
                        std::string& error) {
    // A file size limit (ulimit -f) then fails a write with EFBIG, which is
    // reported as a full disk is, instead of killing the run.
    std::signal(SIGXFSZ, SIG_IGN);
    sys::OutFile out;
    std::FILE* f = nullptr;
    if (!out.open(sys::judge_path(path), sys::OutFile::Use::Stream, error) ||
        (f = out.take_stream(sys::kStreamWaitMs, error)) == nullptr) {
        error = "--capture: cannot write " + path + ": " + error;
        return nullptr;
    }
    const std::string first =
        "# devhost capture: one frame a line as received; replay with: devhost " +
        (replay_with.empty() ? "" : replay_with + " ") + "--replay " + shell_word(path) + "\n";
    if (std::fputs(first.c_str(), f) == EOF || std::fflush(f) != 0) {
        error = "--capture: cannot write " + path + ": " + std::strerror(errno);
        std::fclose(f);
        return nullptr;
    }
    return f;
}

std::string capture_unit_marker(int unit, unsigned char adr, unsigned char cid1, unsigned char cid2,
                                long long data_id) {
    std::string s = "#! unit " + std::to_string(unit) + " adr " + yd::hex2(adr) + " " +
                    yd::command_name(cid1, cid2);
    if (data_id >= 0) s += " data_id " + std::to_string(data_id);
    return s;
}

std::string capture_time_marker(double time) {
    if (!sys::printable_time(time) || time <= 0) return std::string();
    return "#! at " + sys::iso_time(time);
}

bool CaptureFile::open(const std::string& path, const std::string& replay_with,
                       std::string& error) {
    file_ = open_capture(path, replay_with, error);
    if (file_ == nullptr) return false;
    path_ = path;
    return true;
}

// Entries are keyed by the device's address, so naming a device again replaces its entry. The unit
// counts from 0 here.
void CaptureFile::name(const PMBusProtocol& dev, int unit, unsigned data_id) {
    units_[&dev] = Who{unit, data_id};
}

// The first failure is said at once and kept for the summary; nothing more
// is written after it.
void CaptureFile::failed() {
    failure_ = std::strerror(errno);
    say("--capture: writing " + path_ + " failed: " + failure_ + "; capture stopped");
}

void CaptureFile::line(const std::string& text) {
    if (file_ == nullptr || !failure_.empty()) return;
    const std::size_t n = std::min(text.size(), kLineMax);
    if (std::fwrite(text.data(), 1, n, file_) != n || std::fputc('\n', file_) == EOF) failed();
}

void CaptureFile::flush() {
    if (file_ != nullptr && failure_.empty() && std::fflush(file_) != 0) failed();
}

std::string CaptureFile::close() {
    if (file_ != nullptr) {
        const bool was_whole = failure_.empty();
        if (std::fclose(file_) != 0 && was_whole) failed();
        file_ = nullptr;
    }
    if (failure_.empty()) return {};
    return "--capture " + path_ + ": the capture is cut short (writing failed: " + failure_ + ")";
}

std::string CaptureFile::head(const PMBusProtocol* dev) const {
    // The wall clock, to match the site host's log, and the run's seconds.
    char buf[48];
    std::snprintf(buf, sizeof buf, " (%.3f s)", clock_.now());
    std::string s = "# " + sys::iso_time(wall_clock::now()) + buf;
    const auto it = units_.find(dev);
    if (it != units_.end())
        s += " unit " + std::to_string(it->second.unit + 1) + " (data id " +
             std::to_string(it->second.data_id) + ")";
    return s;
}

void CaptureFile::Observer::sent(PMBusProtocol& dev, unsigned char cid1, unsigned char cid2) {
    const auto it = f_.units_.find(&dev);
    const Who who = it != f_.units_.end() ? it->second : Who();
    const unsigned char adr = hostside::address(dev);
    f_.line(f_.head(&dev) + " ADR " + yd::hex2(adr) + " command " + yd::command_name(cid1, cid2));
    // The data id tells apart units at one address on several lines when a
    // replay lists them in another order.
    const std::string at = capture_time_marker(wall_clock::now());
    if (!at.empty()) f_.line(at);
    f_.line(capture_unit_marker(who.unit, adr, cid1, cid2, who.data_id));
}

void CaptureFile::Observer::frame(PMBusProtocol* polled, const std::string& raw, Verdict v) {
    switch (v) {
        case Verdict::Reply:
            f_.line(capture_frame_line(raw));
            f_.flush();
            break;
        case Verdict::Refused:
            f_.line(f_.head(polled) + ": refused frame");
            f_.line(capture_frame_line(raw));
            f_.flush();
            break;
        // The marker has to stand directly before its frame. There is no flush here, so these
        // lines wait in the buffer for the next flushing event.
        case Verdict::Stray:
            f_.line(f_.head(polled) + ": not the reply, ignored");
            f_.line("#! stray");
            f_.line(capture_frame_line(raw));
            break;
        case Verdict::Unasked:
            // Nothing was waiting for it, so it changes nothing: kept as a
            // comment only.
            f_.line(f_.head(nullptr) +
                    ": with no command outstanding: " + sys::one_line(raw.substr(0, 80)));
            break;
    }
}

// With nothing received only the "none" marker is written. Otherwise "cut" comes first and the
// partial bytes follow as a frame line.
void CaptureFile::Observer::timed_out(PMBusProtocol& dev, const std::string& partial) {
    f_.line(f_.head(&dev) + ": no reply (time-out)");
    if (partial.empty()) {
        f_.line("#! none");
    } else {
        f_.line("#! cut");
        f_.line(capture_frame_line(partial));
    }
    f_.flush();
}

}  // namespace devhost
