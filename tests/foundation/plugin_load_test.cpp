// SPDX-License-Identifier: Apache-2.0
// Loads the built mirvak_419.so as the site host does.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <typeinfo>

#include "host/HLXSPDevice.h"
#include "host/Provider.h"

namespace {

// The library is opened at run time, get_providers is looked up by name, and the provider it
// returns makes the devices. Plugin closes the library in its destructor, so each test declares it
// first: locals die in reverse order, and providers and devices must be gone before their code is
// unmapped.
struct Plugin {
    void* handle = nullptr;
    Plugin() { handle = dlopen(MIRVAK_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL); }
    ~Plugin() {
        if (handle) dlclose(handle);
    }
};

TEST(PluginLoad, OneProviderMakesIndependentDevices) {
    Plugin plugin;
    ASSERT_NE(plugin.handle, nullptr) << dlerror();
    auto entry = reinterpret_cast<get_providers_fn>(dlsym(plugin.handle, "get_providers"));
    ASSERT_NE(entry, nullptr);
    std::vector<std::shared_ptr<Provider>> providers = entry();
    ASSERT_EQ(providers.size(), 1u);
    const Provider& provider = *providers[0];
    // The name is the mangled one, with the length in front: mirvak_419Provider has 18 characters.
    // Going through a reference makes typeid report the dynamic type.
    EXPECT_STREQ(typeid(provider).name(), "18mirvak_419Provider");
    auto* factory = dynamic_cast<HLXSPDeviceProvider*>(providers[0].get());
    ASSERT_NE(factory, nullptr);

    std::unique_ptr<HLXSPDevice> a(factory->create());
    std::unique_ptr<HLXSPDevice> b(factory->create());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(a.get(), b.get());
    const HLXSPDevice& device = *a;
    EXPECT_STREQ(typeid(device).name(), "10mirvak_419");

    // Destroying the provider leaves its devices working.
    providers.clear();
    // Clearing the vector drops its ownership, so this raw pointer must not be used again.
    factory = nullptr;

    Json::Value sa, sb;
    ASSERT_TRUE(a->Init(std::weak_ptr<HLXController>(), 7, sa));
    ASSERT_TRUE(b->Init(std::weak_ptr<HLXController>(), 9, sb));
    EXPECT_EQ(a->DataId(), 7u);
    EXPECT_EQ(b->DataId(), 9u);
    EXPECT_EQ(a->DeviceType(), "mirvak_419");
    std::string image(763, '\0');
    image[100] = 5;
    EXPECT_TRUE(a->LoadFromCache(image));
    EXPECT_FALSE(b->LoadFromCache(std::string(762, '\0')));
    // Destroying one device must leave its sibling usable.
    a.reset();
    EXPECT_EQ(b->DeviceType(), "mirvak_419");
}

TEST(PluginLoad, EachCallMakesAFreshProvider) {
    Plugin plugin;
    ASSERT_NE(plugin.handle, nullptr) << dlerror();
    auto entry = reinterpret_cast<get_providers_fn>(dlsym(plugin.handle, "get_providers"));
    ASSERT_NE(entry, nullptr);
    auto first = entry();
    auto second = entry();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    // Both vectors are still alive here, so different addresses cannot come from reused memory.
    EXPECT_NE(first[0].get(), second[0].get());
}

}  // namespace
