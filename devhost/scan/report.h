// SPDX-License-Identifier: Apache-2.0
// What a scan tells: the units found, the addresses whose replies came
// garbled, and what was asked and what was not, as text, a table and
// jsonl objects.
#pragma once

#include <string>
#include <vector>

#include "devhost/output/json.h"
#include "devhost/scan/scanner.h"

namespace devhost {
namespace scan_cmd {

std::string seconds_text(double s);
// "9600, 19200 baud, addresses 1-32; 38400 baud, address 5": consecutive
// speeds with the same addresses together; speeds with none left out.
std::string asked_text(const std::vector<Asked>& asked);
// One line on a unit found, for standard error.
std::string found_text(const Found& f);
// Why an address's garbled reply is probably two units at one address.
std::string clash_text(const Garbled& g);
// The addresses asked at `baud` while the line was not quiet, in one line;
// "" when there were none.
std::string busy_text(const std::vector<Garbled>& garbled, long baud);

JsonLine unit_json(const Found& f);
JsonLine garbled_json(const Garbled& g);
// What the listen heard of another master, when it kept the scan from
// sending.
JsonLine heard_json(const Master& m);
// The scan's last object: whether it covered everything, what it did not
// ask, what stopped it.
JsonLine done_json(const Scanner& s, bool complete);

// The results as text on standard output: the table of units (or that none
// answered where the scan asked), the garbled addresses, what was not
// asked. `failed` is set when standard output fails.
void print_results(const Scanner& s, bool& failed);

}  // namespace scan_cmd
}  // namespace devhost
