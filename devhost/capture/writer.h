// SPDX-License-Identifier: Apache-2.0
// --capture FILE: every frame the lines carry, as received, in the --replay
// format, with comment lines giving the time, the unit and the command each
// frame answered, and the markers (see parse_capture) that let a replay keep
// in step with a faulty line: a time-out answers nothing, a cut-off frame
// goes without its CR, a frame that was not the reply goes before it.
#pragma once

#include <cstdio>
#include <map>
#include <string>

#include "devhost/framework/frame_line.h"
#include "devhost/output/events.h"
#include "sys/text.h"

namespace devhost {

// Opens FILE for a capture (a regular file emptied, a FIFO or a device
// written directly, judged by sys/out_path) and writes its first line, the
// command that replays it: `replay_with` are the options that give the
// replay the same units ("--address 2", "--settings units.json"); null with
// `error` when it cannot be written. SIGXFSZ is ignored from then on: a
// file size limit fails a write (EFBIG) instead of killing the process.
std::FILE* open_capture(const std::string& path, const std::string& replay_with,
                        std::string& error);
using sys::shell_word;
// The marker that opens a command's entries: "#! unit U adr 0xAA CC/DD",
// with " data_id N" when `data_id` is not negative.
std::string capture_unit_marker(int unit, unsigned char adr, unsigned char cid1, unsigned char cid2,
                                long long data_id);
// The marker before it that says when the command went out: "#! at TIME"
// (ISO 8601 with its offset) for a time in Unix seconds; empty for none.
std::string capture_time_marker(double time);

class CaptureFile {
public:
    explicit CaptureFile(const RunClock& clock) : clock_(clock) {}
    ~CaptureFile();
    // Opens FILE as an output stream (a regular file emptied, a FIFO or a
    // device written directly); false with `error` when it cannot be written.
    bool open(const std::string& path, const std::string& replay_with, std::string& error);
    // The unit a device is, for the comments and markers.
    void name(const PMBusProtocol& dev, int unit, unsigned data_id);
    // Closes the file at the run's end. Empty when the whole capture was
    // written, else the summary's line naming the file and what failed: a
    // capture cut short fails the run, as a round not stored does.
    std::string close();
    // What a line tells the capture.
    hostline::LineObserver& observer() { return observer_; }

private:
    class Observer : public hostline::LineObserver {
    public:
        explicit Observer(CaptureFile& f) : f_(f) {}
        void sent(PMBusProtocol& dev, unsigned char cid1, unsigned char cid2) override;
        void frame(PMBusProtocol* polled, const std::string& raw, Verdict v) override;
        void timed_out(PMBusProtocol& dev, const std::string& partial) override;

    private:
        CaptureFile& f_;
    };
    struct Who {
        int unit = 0;
        unsigned data_id = 0;
    };
    void line(const std::string& text);
    void flush();
    void failed();
    std::string head(const PMBusProtocol* dev) const;

    const RunClock& clock_;
    Observer observer_{*this};
    std::FILE* file_ = nullptr;
    std::string path_;
    std::string failure_;  // what failed, "" while all was written
    std::map<const PMBusProtocol*, Who> units_;
};

}  // namespace devhost
