// SPDX-License-Identifier: Apache-2.0
// One pending threshold evaluation, collected during a round and handed to
// HLXVDevice::DoBatchCheckThreshold at its end.
#pragma once

#include <string>

struct rule_value {
    std::string key;
    std::string name;
    float value = 0.0f;
    int level = 0;
};
