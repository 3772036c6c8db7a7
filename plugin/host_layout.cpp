// SPDX-License-Identifier: Apache-2.0
// The host framework's layout as this plug-in is compiled against it: size
// and alignment of each host class the device derives from or uses, the
// offset of each host member it touches, the table slot of each virtual
// operation it calls or replaces. The device's own members sit after the
// host's and its operations fill the host's slots, so a host built from
// headers that differ in any of these corrupts memory on the first call.
//
// Constant data in its own section, read from the file by
// scripts/check-plugin.sh, which also compiles this file alone against
// another host's headers (--host-headers) and compares the two records. No
// code and no relocations, so the record reads the same from the .so and
// from an object file. The section is a run of 88-byte entries in the
// target's byte order: a NUL-padded name (64 bytes), the kind (u32: 1 size,
// 2 alignment, 3 member offset, 4 slot), the value's size (u32) and the
// value (16 bytes): a number (u64), or for a slot the member-function pointer
// itself, whose first word is 1 + the slot's byte offset in the table (the
// Itanium C++ ABI of GCC and Clang on MIPS, x86 and AArch64).
#include <cstddef>
#include <cstdint>
#include <string>

#include "device/mirvak_419.h"
#include "plugin/mirvak_419Provider.h"

namespace {

enum Kind : std::uint32_t { kSize = 1, kAlign = 2, kOffset = 3, kSlot = 4 };

template <typename V>
struct alignas(8) Entry {
    char name[64];
    std::uint32_t kind;
    std::uint32_t size;
    union Value {
        V v;
        unsigned char raw[16];
    } value;
};
static_assert(sizeof(Entry<std::uint64_t>) == 88, "entries are 88 bytes");

template <typename T>
using Type = T;  // names a member-function pointer type where a declarator cannot

// The host classes, their members the device touches and the operations it
// calls or replaces (the destructors aside: they cannot be named).
#define MIRVAK_CLASSES(X) \
    X(VDeviceInterface) X(HLXVDevice) X(HLXSPDevice) X(PMBusProtocol) X(Provider) X(HLXSPDeviceProvider)
#define MIRVAK_MEMBERS(X)                                                                      \
    X(VDeviceInterface, data_id_) X(VDeviceInterface, device_type_)                           \
    X(VDeviceInterface, use_controller_db_) X(HLXVDevice, round_state_)                       \
    X(HLXVDevice, last_update_) X(HLXVDevice, data_ready_) X(HLXVDevice, rule_values_)         \
    X(HLXVDevice, alarm_changed_) X(HLXVDevice, ao_names_) X(HLXVDevice, ao_values_)           \
    X(HLXVDevice, threshold_levels_) X(HLXVDevice, threshold_values_)                         \
    X(HLXSPDevice, run_state_) X(HLXSPDevice, sp_option_) X(HLXSPDevice, baud_rate_)           \
    X(PMBusProtocol, frame_) X(PMBusProtocol, step_) X(PMBusProtocol, ver_)
// id, declaring class, operation, what tells an overload apart, its type.
#define MIRVAK_OPERATIONS(X)                                                                   \
    X(get_value, VDeviceInterface, Get_Value, "", float (H::*)(unsigned int, const std::string&) const) \
    X(load_image, VDeviceInterface, LoadFromCache, "(string)", bool (H::*)(const std::string&)) \
    X(load_bytes, VDeviceInterface, LoadFromCache, "(bytes)", bool (H::*)(const unsigned char*, int)) \
    X(data_id, VDeviceInterface, DataId, "", unsigned int (H::*)() const)                     \
    X(device_type, VDeviceInterface, DeviceType, "", const std::string& (H::*)() const)       \
    X(io_control, VDeviceInterface, DeviceIoControl, "",                                       \
      int (H::*)(int, const void*, int, void*, int, int&))                                     \
    X(round_done, VDeviceInterface, RoundDone, "", void (H::*)())                              \
    X(use_db, VDeviceInterface, UseControllerDb, "", bool (H::*)())                            \
    X(reset, HLXVDevice, Reset, "", void (H::*)())                                             \
    X(init_v, HLXVDevice, InitV, "", bool (H::*)(HLXVDevice*, unsigned int, const Json::Value&)) \
    X(init, HLXVDevice, Init, "",                                                              \
      bool (H::*)(std::weak_ptr<HLXController>, unsigned int, const Json::Value&))             \
    X(init_setting, HLXVDevice, InitSetting, "", bool (H::*)(const Json::Value&))              \
    X(is_support, HLXVDevice, IsSupportDevice, "", bool (H::*)(const std::string&) const)      \
    X(child, HLXVDevice, GetChildVDevice, "", std::shared_ptr<HLXVDevice> (H::*)(unsigned int)) \
    X(children, HLXVDevice, GetAllChildVDevices, "",                                           \
      std::vector<std::shared_ptr<HLXVDevice>> (H::*)())                                       \
    X(send_sp, HLXVDevice, SendSP, "", bool (H::*)(int, const unsigned char*, unsigned int, bool)) \
    X(send_delay, HLXVDevice, SendDelayData, "", bool (H::*)(int))                             \
    X(send_do, HLXVDevice, SendDoData, "", bool (H::*)(int, char))                             \
    X(read_di, HLXVDevice, ReadDi, "", int (H::*)(int))                                        \
    X(read_ai, HLXVDevice, ReadAi, "", float (H::*)(int))                                      \
    X(sp_value, HLXVDevice, Get_SP_Value, "", float (H::*)(unsigned int, const std::string&))  \
    X(refresh, HLXSPDevice, RefreshStatus, "", bool (H::*)())                                  \
    X(process, HLXSPDevice, process, "", void (H::*)(const unsigned char*, unsigned int))      \
    X(is_processing, HLXSPDevice, IsProcessing, "", bool (H::*)())                             \
    X(is_stalled, HLXSPDevice, IsStalled, "", bool (H::*)())                                   \
    X(send_data, HLXSPDevice, SendData, "", int (H::*)(const unsigned char*, unsigned int))    \
    X(send_parity, HLXSPDevice, SendParityData, "",                                            \
      int (H::*)(const unsigned char*, unsigned int, EnumParity))                              \
    X(open_port, HLXSPDevice, OpenPort, "", bool (H::*)())                                     \
    X(close_port, HLXSPDevice, ClosePort, "", void (H::*)())                                   \
    X(payload, PMBusProtocol, process_payload, "", int (H::*)())                               \
    X(error, PMBusProtocol, process_error, "", void (H::*)())

// Derived, to name the host's protected members and operations.
struct H : PMBusProtocol {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#define X(c, m) \
    static constexpr std::uint64_t offset_##m() { return offsetof(H, m); }
    MIRVAK_MEMBERS(X)
#undef X
#pragma GCC diagnostic pop
    // A pointer to a base's operation converts to one of this class's, with
    // the same representation (one chain of bases, no adjustment).
#define X(id, c, op, which, type) \
    static constexpr Type<type> pmf_##id() { return &H::op; }
    MIRVAK_OPERATIONS(X)
#undef X
};

#define MIRVAK_ENTRY __attribute__((section(".mirvak.layout"), used, aligned(8))) constexpr

#define X(c)                                                                        \
    MIRVAK_ENTRY Entry<std::uint64_t> size_##c = {#c, kSize, 8, {sizeof(c)}};       \
    MIRVAK_ENTRY Entry<std::uint64_t> align_##c = {#c, kAlign, 8, {alignof(c)}};
MIRVAK_CLASSES(X)
#undef X
#define X(c, m) \
    MIRVAK_ENTRY Entry<std::uint64_t> offset_##m = {#c "::" #m, kOffset, 8, {H::offset_##m()}};
MIRVAK_MEMBERS(X)
#undef X
#define X(id, c, op, which, type)                                                   \
    MIRVAK_ENTRY Entry<type> slot_##id = {#c "::" #op which, kSlot, sizeof(type), {H::pmf_##id()}};
MIRVAK_OPERATIONS(X)
#undef X

}  // namespace
