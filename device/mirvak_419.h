// SPDX-License-Identifier: Apache-2.0
// The concrete device: identity and two defaults.
#pragma once

#include "device/pmbuspower_419.h"
#include "record/mirvak_data.h"

class mirvak_419 : public pmbuspower_419<mirvak_Data_t, 5535> {
public:
    mirvak_419() {
        device_type_ = "mirvak_419";
        float_mode_ = false;
        has_dc_ = true;
    }
    ~mirvak_419() override {}
};
