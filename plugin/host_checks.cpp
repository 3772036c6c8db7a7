// SPDX-License-Identifier: Apache-2.0
// Compile-time checks of the host framework's declarations, for the parts a
// different host header could change without a compile error in the device
// code: a member too narrow for the values the device stores in it, the size
// of the stamp it copies into the record. Emits no code.
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <limits>
#include <type_traits>
#include <utility>

#include "device/mirvak_419.h"
#include "plugin/mirvak_419Provider.h"

namespace {

template <typename T>
constexpr bool holds(long long value) {
    return std::is_integral<T>::value && value >= (long long)std::numeric_limits<T>::min() &&
           (unsigned long long)value <= (unsigned long long)std::numeric_limits<T>::max();
}

// Derived, to name the host's protected members.
struct HostMembers : mirvak_419 {
    static_assert(holds<decltype(step_)>(310) && holds<decltype(step_)>(0),
                  "PMBusProtocol::step_ holds the poll steps 0 to 10, 300 and 310");
    static_assert(holds<decltype(run_state_)>(320), "HLXSPDevice::run_state_ holds 10 and 320");
    static_assert(holds<decltype(baud_rate_)>(9600), "HLXSPDevice::baud_rate_ holds 9600");
    static_assert(holds<decltype(sp_option_)>(1), "HLXSPDevice::sp_option_ holds 1");
    static_assert(holds<decltype(ver_)>(0x21), "PMBusProtocol::ver_ holds 0x20 and 0x21");
    static_assert(holds<decltype(round_state_)>(1), "HLXVDevice::round_state_ holds 1");
    static_assert(std::is_unsigned<decltype(data_id_)>::value && sizeof(data_id_) >= 4,
                  "VDeviceInterface::data_id_ is an unsigned 32-bit id");
    static_assert(sizeof(*frame_) == 1, "PMBusProtocol::frame_ points at the reply's bytes");
};

static_assert(sizeof(get_ttime(std::declval<const boost::posix_time::ptime&>()).bytes) == 7,
              "get_ttime gives the record's 7 time bytes");
static_assert(std::has_virtual_destructor<Provider>::value &&
                  std::is_base_of<Provider, mirvak_419Provider>::value,
              "the host releases providers through Provider");
static_assert(std::is_convertible<mirvak_419*, HLXSPDevice*>::value,
              "create() hands a mirvak_419 to the host as an HLXSPDevice");

}  // namespace
