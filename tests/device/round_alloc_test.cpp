// SPDX-License-Identifier: Apache-2.0
// A steady round allocates nothing in the plug-in's code: the built plug-in,
// loaded as the host loads it, in alarm mode 2 with every rule on, its gate
// shut and opened, its replies answered. The counting allocator of
// bench/alloc_hook.h charges each allocation to the innermost plug-in or
// host frame of its stack; the host's own (its frame layer, its alarm
// machinery, the test's controller) may allocate.
#include <cxxabi.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdlib>
#include <string>

#include "bench/alloc_hook.h"
#include "bench/plugin_driver.h"

namespace {

// The host's stamp of the last round, moved back so that the gate opens
// without waiting for the clock.
struct Stamp : HLXVDevice {
    static boost::posix_time::ptime& of(HLXVDevice& d) { return d.*(&Stamp::last_update_); }
};

std::string sites() {
    alloc_hook::Site s[16];
    const int n = alloc_hook::plugin_sites(s, 16);
    std::string out;
    for (int i = 0; i < n; ++i) {
        Dl_info info;
        const char* name = dladdr(s[i].function, &info) != 0 ? info.dli_sname : nullptr;
        int status = 0;
        char* d = name != nullptr ? abi::__cxa_demangle(name, nullptr, nullptr, &status) : nullptr;
        out += std::to_string(s[i].tally.count) + " in " +
               (d != nullptr      ? d
                : name != nullptr ? name
                                  : "?") +
               "\n";
        std::free(d);
    }
    return out;
}

TEST(RoundAllocations, SteadyRoundAllocatesNothingInThePlugin) {
    plugin_driver::Driver driver;
    std::string error;
    ASSERT_TRUE(driver.start(MIRVAK_PLUGIN_PATH, 4, plugin_driver::mode2_settings(), error))
        << error;
    alloc_hook::set_plugin(dlsym(driver.handle(), "get_providers"));
    HLXVDevice& device = driver.device();
    auto round = [&] {
        Stamp::of(device) -= boost::posix_time::seconds(2);
        bool ran = false;
        bench::capture_stdout([&] { ran = driver.gate_call(); });
        return ran;
    };
    // The first round reads every table and fills the host's maps.
    ASSERT_TRUE(round());
    ASSERT_TRUE(round());

    alloc_hook::clear();
    alloc_hook::enable(true);
    for (int r = 0; r < 3; ++r) {
        bool ran = true;
        bench::capture_stdout([&] { ran = driver.gate_call(); });
        EXPECT_FALSE(ran);  // the gate is shut right after a round
        EXPECT_TRUE(round());
        EXPECT_EQ(driver.alarm_reports(), 8);
    }
    alloc_hook::enable(false);

    EXPECT_EQ(alloc_hook::tally(alloc_hook::kPlugin).count, 0u) << sites();
    // The walk does see allocations: the host's frame layer makes each
    // command's wire text.
    EXPECT_GT(alloc_hook::tally(alloc_hook::kHost).count, 0u);
}

}  // namespace
