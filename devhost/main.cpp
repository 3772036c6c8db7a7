// devhost: loads the plug-in as the site host does and drives its devices.
#include <dlfcn.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "host/HLXController.h"
#include "host/HLXSPDevice.h"
#include "host/Provider.h"

namespace {
std::string default_plugin_path(const char* argv0) {
    std::string self(argv0);
    auto slash = self.rfind('/');
    return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) +
           "/mirvak_419.so";
}
}  // namespace

int main(int argc, char** argv) {
    std::string plugin = argc > 2 && std::string(argv[1]) == "--plugin" ? argv[2]
                                                                        : default_plugin_path(argv[0]);
    void* handle = dlopen(plugin.c_str(), RTLD_NOW);
    if (handle == nullptr) {
        std::fprintf(stderr, "devhost: cannot load plug-in %s: %s\n", plugin.c_str(), dlerror());
        return 1;
    }
    auto entry = reinterpret_cast<get_providers_fn>(dlsym(handle, "get_providers"));
    if (entry == nullptr) {
        std::fprintf(stderr, "devhost: %s has no get_providers\n", plugin.c_str());
        return 1;
    }
    auto providers = entry();
    for (auto& p : providers) {
        auto* factory = dynamic_cast<HLXSPDeviceProvider*>(p.get());
        if (factory == nullptr) continue;
        std::unique_ptr<HLXSPDevice> device(factory->create());
        std::cout << "device type " << device->DeviceType() << ", data id " << device->DataId()
                  << std::endl;
    }
    return 0;
}
