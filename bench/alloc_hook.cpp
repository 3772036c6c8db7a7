// SPDX-License-Identifier: Apache-2.0
// The counting allocator of alloc_hook.h.
#include "bench/alloc_hook.h"

#include <dlfcn.h>
#include <unwind.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace alloc_hook {

namespace {

const void* g_plugin = nullptr;  // load base of the plug-in
const void* g_host = nullptr;    // load base of the executable
bool g_on = false;
Tally g_tally[3];
constexpr int kMaxSites = 64;
Site g_sites[kMaxSites];
int g_site_count = 0;
thread_local bool t_inside = false;

// Code that counts as run-time wherever it lives: the standard library's
// templates (std::, __gnu_cxx::, with the mangled abbreviations for
// std::string, std::allocator and the streams), operator new, and this
// hook's own entry points.
bool runtime_symbol(const char* name) {
    if (name == nullptr) return false;
    static const char* const kPrefixes[] = {
        "_ZNS", "_ZNKS", "_ZS", "_ZN9__gnu_cxx", "_ZNK9__gnu_cxx", "_Zn", "_ZN10alloc_hook"};
    for (const char* p : kPrefixes)
        if (std::strncmp(name, p, std::strlen(p)) == 0) return true;
    return std::strcmp(name, "malloc") == 0 || std::strcmp(name, "calloc") == 0 ||
           std::strcmp(name, "realloc") == 0;
}

struct Walk {
    Owner owner = kUnknown;
    const void* function = nullptr;
};

_Unwind_Reason_Code visit(_Unwind_Context* context, void* arg) {
    Walk& walk = *static_cast<Walk*>(arg);
    const std::uintptr_t ip = _Unwind_GetIP(context);
    if (ip == 0) return _URC_END_OF_STACK;
    Dl_info info;
    // The return address may be the first byte after the call's function.
    if (dladdr(reinterpret_cast<void*>(ip - 1), &info) == 0) return _URC_NO_REASON;
    if (info.dli_fbase != g_plugin && info.dli_fbase != g_host) return _URC_NO_REASON;
    if (runtime_symbol(info.dli_sname)) return _URC_NO_REASON;
    walk.owner = info.dli_fbase == g_plugin ? kPlugin : kHost;
    walk.function = info.dli_saddr;
    return _URC_END_OF_STACK;
}

void add_site(const void* function, std::size_t bytes) {
    for (int i = 0; i < g_site_count; ++i) {
        if (g_sites[i].function == function) {
            ++g_sites[i].tally.count;
            g_sites[i].tally.bytes += bytes;
            return;
        }
    }
    if (g_site_count == kMaxSites) return;
    g_sites[g_site_count].function = function;
    g_sites[g_site_count].tally = Tally{1, bytes};
    ++g_site_count;
}

}  // namespace

// Called by every interposed allocation function, before it allocates.
__attribute__((noinline)) void note(std::size_t bytes) {
    if (!g_on || t_inside) return;
    t_inside = true;  // the unwinder and dladdr must not count themselves
    Walk walk;
    _Unwind_Backtrace(visit, &walk);
    Tally& t = g_tally[walk.owner];
    ++t.count;
    t.bytes += bytes;
    if (walk.owner == kPlugin) add_site(walk.function, bytes);
    t_inside = false;
}

void set_plugin(const void* address) {
    Dl_info info;
    g_plugin = dladdr(address, &info) != 0 ? info.dli_fbase : nullptr;
    g_host =
        dladdr(reinterpret_cast<const void*>(&set_plugin), &info) != 0 ? info.dli_fbase : nullptr;
}

void enable(bool on) { g_on = on; }

void clear() {
    for (Tally& t : g_tally) t = Tally();
    g_site_count = 0;
}

Tally tally(Owner owner) { return g_tally[owner]; }

int plugin_sites(Site* out, int max) {
    const int n = g_site_count < max ? g_site_count : max;
    for (int i = 0; i < n; ++i) out[i] = g_sites[i];
    return n;
}

}  // namespace alloc_hook

#ifdef ALLOC_HOOK_MALLOC

// Every allocation of the process, C and C++ alike (libstdc++'s operator new
// calls malloc). glibc's own entry points do the work.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);

void* malloc(std::size_t n) {
    alloc_hook::note(n);
    return __libc_malloc(n);
}
void* calloc(std::size_t count, std::size_t size) {
    alloc_hook::note(count * size);
    return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t n) {
    alloc_hook::note(n);
    return __libc_realloc(p, n);
}
}

#else

// operator new and its deletes over malloc and free, so that every pair
// stays matched for whichever allocator lies below (the sanitizers' too).
// Named in the hook's namespace, so that the stack walk knows them.
namespace alloc_hook {
void* counted_new(std::size_t n) {
    alloc_hook::note(n);
    void* p = std::malloc(n != 0 ? n : 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* counted_new(std::size_t n, const std::nothrow_t&) noexcept {
    alloc_hook::note(n);
    return std::malloc(n != 0 ? n : 1);
}
}  // namespace alloc_hook

void* operator new(std::size_t n) { return alloc_hook::counted_new(n); }
void* operator new[](std::size_t n) { return alloc_hook::counted_new(n); }
void* operator new(std::size_t n, const std::nothrow_t& t) noexcept {
    return alloc_hook::counted_new(n, t);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept {
    return alloc_hook::counted_new(n, t);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

#endif
