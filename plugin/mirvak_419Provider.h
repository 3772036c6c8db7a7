// SPDX-License-Identifier: Apache-2.0
// The factory of mirvak_419 devices that get_providers hands the host.
#pragma once

#include "host/Provider.h"

class mirvak_419Provider : public HLXSPDeviceProvider {
public:
    ~mirvak_419Provider() override {}
    HLXSPDevice* create() const override;
};
