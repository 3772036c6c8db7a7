// SPDX-License-Identifier: Apache-2.0
#include "devhost/report/alarm_words.h"

#include "devhost/report/text.h"

namespace report {

namespace {

struct AlarmWords {
    const char* id;
    const char* english;
    const char* unit;  // of the readings in its description
};

// The plug-in's alarms: mode 1's input power rule, whose description is its
// name again, then the AC input rules (phase voltages or frequencies) and
// the DC bus rules (the bus voltage) of mode 2.
const AlarmWords kAlarms[] = {
    {"419415001", "Input power supply interrupted", ""},
    {"220600120010", "AC input over-voltage", "V"},
    {"220600130010", "AC input under-voltage", "V"},
    {"220600140010", "AC input power cut", "V"},
    {"220600160010", "AC input frequency high", "Hz"},
    {"220600170010", "AC input frequency low", "Hz"},
    {"210600320010", "DC bus voltage low", "V"},
    {"210600330010", "DC bus voltage very low", "V"},
    {"210600340010", "DC bus voltage high", "V"},
};

const AlarmWords* find(const std::string& id) {
    for (const AlarmWords& a : kAlarms)
        if (id == a.id) return &a;
    return nullptr;
}

}  // namespace

const char* alarm_english(const std::string& alarm_id) {
    const AlarmWords* a = find(alarm_id);
    return a ? a->english : "";
}

const char* alarm_unit(const std::string& alarm_id) {
    const AlarmWords* a = find(alarm_id);
    return a ? a->unit : "";
}

std::string description_text(const std::string& alarm_id, const std::string& description) {
    return shortest_numbers(description, alarm_unit(alarm_id));
}

}  // namespace report
