// SPDX-License-Identifier: Apache-2.0
// Entry of mirvak_419.so: one provider, which makes mirvak_419 devices.
#include <memory>
#include <utility>
#include <vector>

#include "device/mirvak_419.h"
#include "plugin/mirvak_419Provider.h"

// Hands the host a fresh provider on each get_providers call; create() then allocates a new device
// per call and keeps no pointer to it.
HLXSPDevice* mirvak_419Provider::create() const { return new mirvak_419(); }

extern "C" std::vector<std::shared_ptr<Provider>> get_providers() {
    std::vector<std::shared_ptr<Provider>> providers;
    std::shared_ptr<mirvak_419Provider> provider = std::make_shared<mirvak_419Provider>();
    // Shares one reference count with provider, so the vector's copy keeps the object alive after
    // return.
    std::shared_ptr<Provider> base = provider;
    providers.push_back(base);
    return providers;
}
