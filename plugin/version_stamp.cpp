// SPDX-License-Identifier: Apache-2.0
// The version stamp inside mirvak_419.so (format: plugin/version_note.h).
// Constant data in its own note section, with internal linkage: the plug-in
// exports nothing new and keeps no state.
#include <cstdint>

#include "plugin/version_note.h"

#ifndef MIRVAK_VERSION
#error "MIRVAK_VERSION is set by the build"
#endif

namespace {

constexpr char kText[] = MIRVAK_NOTE_PREFIX MIRVAK_VERSION;

constexpr std::uint32_t pad4(std::uint32_t n) { return (n + 3) & ~std::uint32_t(3); }

struct VersionNote {
    std::uint32_t namesz, descsz, type;
    char name[pad4(sizeof mirvak_note::kOwner)];
    char desc[pad4(sizeof kText)];
};

__attribute__((section(MIRVAK_NOTE_SECTION), used, aligned(4)))
const VersionNote note = {sizeof mirvak_note::kOwner, sizeof kText, mirvak_note::kType,
                          MIRVAK_NOTE_OWNER, MIRVAK_NOTE_PREFIX MIRVAK_VERSION};

static_assert(sizeof(VersionNote) % 4 == 0, "notes are padded to four bytes");

}  // namespace
