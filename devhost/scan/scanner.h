// SPDX-License-Identifier: Apache-2.0
// The scan on an open line: the listen before anything is sent, then each
// speed and address in turn, keeping what answered, what answered garbled
// and which addresses were asked, so that an interrupted scan tells only
// what it covered.
#pragma once

#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "devhost/output/events.h"
#include "devhost/output/json.h"
#include "devhost/scan/probe.h"
#include "sys/signals.h"

namespace devhost {
namespace scan_cmd {

// A master that polls every 10 s is heard within the default listen.
constexpr long kDefaultListenMs = 12000;

struct Options {
    bool help = false;
    std::string port;
    std::vector<long> bauds;
    std::vector<int> addresses;
    long timeout_ms = 100;
    long listen_ms = kDefaultListenMs;
    bool force = false;
    bool jsonl = false;
};

// One unit that answered, and what it told.
struct Found {
    long baud = 0;
    int address = 0;
    yd::Frame version;  // the reply to 0x4F: its VER is the unit's version
    double latency = 0;
    bool address_replied = false;
    yd::Frame address_reply;
    bool maker_replied = false;
    yd::Frame maker_reply;
    bool echo = false;  // the adapter sent its commands back before the replies
};

// Another master the scan heard on the line, while it listened or while it
// scanned (a command it did not send).
struct Master {
    bool heard = false;          // any character while listening, or such a command
    bool frames = false;         // whole frames among them, at `baud`
    long baud = 0;               // the speed the port was at then
    std::vector<int> addresses;  // those its commands named, ascending
};

// An address whose command brought characters but no well-formed reply.
struct Garbled {
    long baud = 0;
    int address = 0;
    std::size_t characters = 0;  // outside frames and in refused frames
    std::size_t bad_frames = 0;
    // The line is not quiet (noise, another master, a unit at another
    // speed), so the garbling tells nothing of this address: characters
    // came before any unit could have answered, or more than replies
    // colliding bring, or at most addresses of the speed. Otherwise replies
    // collided: probably two units at one address.
    bool line_busy = false;
    // A first reply came whole, then a second one or characters that made
    // none, within the command's time: two units answered it.
    bool after_reply = false;
};

// The addresses asked at one speed, in order.
struct Asked {
    long baud = 0;
    std::vector<int> addresses;
};

class Scanner {
public:
    // `fd` is open at the first speed.
    Scanner(const Options& o, int fd, sys::SignalPipe& signals);

    // Listens for --listen-ms and says what it heard; false (said why)
    // when nothing is to be sent: traffic heard, a stop signal, the port.
    bool listen();
    // The whole scan; false when it could not finish (said why).
    bool run();

    // The stop signal that ended the listen or the scan; 0 if none.
    int stop_signal() const { return signals_.stop_signal(); }
    const std::vector<Found>& found() const { return found_; }
    const std::vector<Garbled>& garbled() const { return garbled_; }
    const Master& master() const { return master_; }
    // Each speed begun, with the addresses asked there to the end.
    const std::vector<Asked>& asked() const { return asked_; }
    // The speeds and addresses never asked (an interrupted or failed scan).
    std::vector<Asked> not_asked() const;
    // The addresses asked to the end (a reply or its time-out), all speeds.
    std::size_t probes() const { return probes_; }
    double seconds() const { return clock_.now(); }
    bool output_failed() const { return output_failed_; }

    void emit(JsonLine& l);

private:
    enum class Outcome { Replied, TimedOut, Stopped, Failed };
    struct Heard;
    bool hear(Heard& heard);
    Outcome exchange(long baud, uint8_t ver, int address, uint8_t cid2, std::size_t reply_chars,
                     bool any_address, scan::Exchange*& done);
    Outcome await(scan::Exchange& ex);
    void tell_late(const scan::Exchange& ex, long baud, int address);
    bool another_master(const scan::Exchange& ex);
    void note_master(int address);
    bool probe(long baud, int address);
    bool ask_unit(Found& f);
    void garbled(const scan::Exchange& ex, long baud, int address);
    Outcome doubled(const scan::Exchange& first, long baud, int address);
    void tell_garbled(long baud);
    bool set_speed(long baud);
    void progress(long baud, std::size_t baud_index, std::size_t address_index, int address);
    void end_progress();

    const Options& o_;
    int fd_;
    sys::SignalPipe& signals_;
    const bool terminal_;
    const RunClock clock_;
    long speed_ = 0;
    std::vector<Found> found_;
    std::vector<Garbled> garbled_;
    Master master_;
    std::vector<Asked> asked_;
    std::size_t probes_ = 0;
    std::set<int> sent_to_;  // the addresses sent a command at this speed so far
    double left_ = 0;        // the most the scan may still take
    bool progress_shown_ = false;
    bool output_failed_ = false;
    bool master_told_ = false;
    std::unique_ptr<scan::Exchange> exchange_;  // the last command's
};

}  // namespace scan_cmd
}  // namespace devhost
