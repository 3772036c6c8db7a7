// SPDX-License-Identifier: Apache-2.0
// Heap allocations counted by who made them. Each allocation is charged to
// the innermost frame of its call stack that is the plug-in's or the host
// executable's code, walking past the C++ and C run-time (libstdc++, libc,
// libgcc, jsoncpp) and past the standard library's templates wherever their
// copy lives: a std::string built in the plug-in allocates inside libstdc++,
// and a std::map node of the plug-in may be made by the executable's copy of
// the template.
//
// Link alloc_hook.cpp into a program whose executable exports its symbols
// (ENABLE_EXPORTS) and which loads the plug-in with dlopen. With
// ALLOC_HOOK_MALLOC defined the hook interposes malloc, calloc and realloc
// (every allocation of the process); without it, operator new and delete
// (safe beside the sanitizers' allocator).
#pragma once

#include <cstddef>

namespace alloc_hook {

enum Owner { kPlugin = 0, kHost = 1, kUnknown = 2 };

struct Tally {
    unsigned long count = 0;
    unsigned long bytes = 0;
};

// The object (shared library) that holds `address` is the plug-in.
void set_plugin(const void* address);

// Counting is off until switched on; allocations made while it is off are
// not looked at.
void enable(bool on);
void clear();
Tally tally(Owner owner);

// Where the plug-in's allocations were made: the entry address of the
// innermost plug-in function of each, with its tally. Returns how many
// sites were filled in (at most `max`).
struct Site {
    const void* function = nullptr;
    Tally tally;
};
int plugin_sites(Site* out, int max);

}  // namespace alloc_hook
