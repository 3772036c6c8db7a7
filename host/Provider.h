// SPDX-License-Identifier: Apache-2.0
// Factories of device types, returned by a plug-in's get_providers. These
// are compiled inline into every plug-in.
#pragma once

#include <memory>
#include <vector>

class HLXSPDevice;

class Provider {
public:
    virtual ~Provider() {}
};

class HLXSPDeviceProvider : public Provider {
public:
    ~HLXSPDeviceProvider() override {}
    virtual HLXSPDevice* create() const = 0;
};

// The entry function every device plug-in exports. C linkage for the name
// only: host and plug-in share one C++ ABI, so the vector crosses intact.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
extern "C" std::vector<std::shared_ptr<Provider>> get_providers();
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
using get_providers_fn = std::vector<std::shared_ptr<Provider>> (*)();
