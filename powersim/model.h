// SPDX-License-Identifier: Apache-2.0
// What the simulated power system holds: the values and states of its AC
// distribution, rectifiers and DC distribution, and the dotted paths by which
// a scenario (or a control command) changes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace powersim {

// An analog value as the unit sends it; empty when the unit has no value,
// which goes on the line as spaces.
using Reading = std::optional<float>;

// Command groups (CID1).
constexpr uint8_t kAcGroup = 0x40;
constexpr uint8_t kRectGroup = 0x41;
constexpr uint8_t kDcGroup = 0x42;

// DATAFLAG bits: a switch state or an alarm state changed since it was last read.
constexpr uint8_t kSwitchChanged = 0x10;
constexpr uint8_t kAlarmChanged = 0x01;

// Rectifier module switch-state bytes: state[0] on/off, state[1] current
// limit, state[2] charge mode.
constexpr uint8_t kModuleOn = 0x00;
constexpr uint8_t kModuleOff = 0x01;
constexpr uint8_t kFloatCharge = 0x00;
constexpr uint8_t kEqualiseCharge = 0x01;
constexpr uint8_t kTestCharge = 0x02;

struct AcInput {
    Reading a, b, c, f;              // phase voltages and frequency
    uint8_t alarm[4] = {0, 0, 0, 0};  // states of A, B, C and the frequency
    std::vector<uint8_t> fuses;      // further status bytes of the input
};

struct AcState {
    std::vector<AcInput> inputs;  // one or two
    Reading common[3];
    std::vector<uint8_t> switches;
    uint8_t common_alarm[3] = {0, 0, 0};
};

struct Module {
    Reading value;  // output current
    uint8_t state[3] = {kModuleOn, 0, kFloatCharge};
    uint8_t alarm = 0;
};

struct RectState {
    Reading common;  // output voltage
    std::vector<Module> modules;
};

struct DcGroup {
    Reading voltage, current;
    std::vector<Reading> m, n;  // battery and branch values
    uint8_t alarm = 0;
    std::vector<uint8_t> fuses;
};

struct Values {
    AcState ac;
    RectState rect;
    std::vector<DcGroup> dc;  // one or two groups
};

// A healthy unit: two 220 V / 50 Hz inputs, four modules of 12.5 A at
// 53.5 V, one DC group at 53.5 V.
Values default_values();

// One place a path names: an analog reading or a status byte.
struct Slot {
    Reading* reading = nullptr;
    uint8_t* byte = nullptr;
};

// Finds the places a dotted path names, e.g. "ac.inputs.0.a",
// "rect.modules.*.state.0", "dc.groups.1.n.3". Indices count from 0; "*"
// stands for every index. False with `error` set when the path names nothing.
bool resolve(Values& values, const std::string& path, std::vector<Slot>& slots,
             std::string& error);

// Every switch-state (or alarm-state) byte of a group in a fixed order: the
// unit compares them between samples to set its DATAFLAG bits.
std::vector<uint8_t> switch_states(const Values& values, uint8_t group);
std::vector<uint8_t> alarm_states(const Values& values, uint8_t group);

}  // namespace powersim
