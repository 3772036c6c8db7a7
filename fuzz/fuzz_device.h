// SPDX-License-Identifier: Apache-2.0
// Shared by the fuzz harnesses that drive a whole device: a mirvak_419 whose
// serial line exists only in memory, the record's blocks as each decoder may
// write them, and checks on what the device hands the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/harness.h"
#include "record/mirvak_data.h"
#include "support/probe.h"

namespace fuzz {

// The port "opens" without a file and whatever the frame layer sends is
// dropped: the commands are seen through the controller's OnCommand. No
// harness touches a device or a file of the system.
class LineDevice : public MirvakProbe {
public:
    ~LineDevice() override { HLXSPDeviceHost::of(*this).fd = -1; }
    bool OpenPort() override {
        HLXSPDeviceHost::of(*this).fd = kMemoryLine;
        return true;
    }
    void ClosePort() override { HLXSPDeviceHost::of(*this).fd = -1; }
    int SendData(const unsigned char*, unsigned int count) override { return int(count); }

private:
    // Far above any descriptor the process has; never used as one.
    static constexpr int kMemoryLine = 1 << 28;
};

using Bytes = std::vector<unsigned char>;

// The record bytes that the decoders of one poll step may write (the counts
// of the reply decide more, see `within_counts`).
inline std::vector<bool> writable(int step) {
    using D = mirvak_Data_t;
    using A = mirvak_ac_t;
    using C = mirvak_ac_channel_t;
    using M = mirvak_rc_channel_t;
    using G = mirvak_dc_t;
    std::vector<bool> w(sizeof(D), false);
    auto mark = [&](std::size_t off, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) w[off + i] = true;
    };
    const std::size_t ac = offsetof(D, ac), rc = offsetof(D, rc);
    auto channel = [&](int i) { return ac + offsetof(A, acChannel) + std::size_t(i) * sizeof(C); };
    auto module = [&](int i) {
        return rc + offsetof(mirvak_rc_t, rcChannel) + std::size_t(i) * sizeof(M);
    };
    const std::size_t groups[2] = {offsetof(D, dc), offsetof(D, dc2)};
    switch (step) {
        case 0:  // AC analog
            mark(ac + offsetof(A, common), 12);
            mark(ac + offsetof(A, channel_count), 1);
            for (int i = 0; i < A::kChannels; ++i) mark(channel(i) + offsetof(C, a), 17);
            break;
        case 1:  // AC switch status
            mark(ac + offsetof(A, airlock_count), 1 + A::kAIRLOCK_MAX + 1);
            break;
        case 2:  // AC alarm status
            mark(ac + offsetof(A, common_alarm), 3);
            for (int i = 0; i < A::kChannels; ++i) mark(channel(i) + offsetof(C, alarm), 5);
            break;
        case 4:  // rectifier analog
            mark(rc + offsetof(mirvak_rc_t, common), 5);
            for (int i = 0; i < mirvak_rc_t::kModules; ++i) mark(module(i) + offsetof(M, value), 5);
            break;
        case 5:  // rectifier switch status
            for (int i = 0; i < mirvak_rc_t::kModules; ++i) mark(module(i) + offsetof(M, state), 4);
            break;
        case 6:  // rectifier alarm status
            for (int i = 0; i < mirvak_rc_t::kModules; ++i) mark(module(i) + offsetof(M, alarm), 2);
            break;
        case 7:  // DC analog, both groups
            for (std::size_t g : groups) mark(g + offsetof(G, out_v), offsetof(G, alarm));
            break;
        case 8:  // DC alarm status, both groups
            for (std::size_t g : groups)
                mark(g + offsetof(G, alarm), sizeof(G) - offsetof(G, alarm));
            break;
        default:
            break;
    }
    return w;
}

// What the counts of the record after a step allow: entries beyond a stored
// count (or beyond the capacity) are never written, and a count above the
// capacity leaves the entries of a DC value list or the AC switch states as
// they were.
inline bool within_counts(int step, const unsigned char* before, const unsigned char* after) {
    using D = mirvak_Data_t;
    using A = mirvak_ac_t;
    using C = mirvak_ac_channel_t;
    using M = mirvak_rc_channel_t;
    using G = mirvak_dc_t;
    auto same = [&](std::size_t off, std::size_t n) {
        return std::memcmp(before + off, after + off, n) == 0;
    };
    const std::size_t ac = offsetof(D, ac), rc = offsetof(D, rc);
    switch (step) {
        case 0: {
            const unsigned n = after[ac + offsetof(A, channel_count)];
            for (unsigned i = n; i < unsigned(A::kChannels); ++i)
                if (!same(ac + offsetof(A, acChannel) + i * sizeof(C), sizeof(C))) return false;
            return true;
        }
        case 1: {
            const unsigned s = after[ac + offsetof(A, airlock_count)];
            const std::size_t states = ac + offsetof(A, airlock);
            if (s > unsigned(A::kAIRLOCK_MAX))
                return same(states, A::kAIRLOCK_MAX) && same(ac + offsetof(A, p40_43_count), 1);
            return same(states + s, A::kAIRLOCK_MAX - s);
        }
        case 4:
        case 5:
        case 6: {
            const unsigned m = after[rc + offsetof(mirvak_rc_t, channel_count)];
            const std::size_t first = rc + offsetof(mirvak_rc_t, rcChannel);
            for (unsigned i = m; i < unsigned(mirvak_rc_t::kModules); ++i)
                if (!same(first + i * sizeof(M), sizeof(M))) return false;
            return true;
        }
        case 7:
            for (std::size_t g : {offsetof(D, dc), offsetof(D, dc2)}) {
                const unsigned mc = after[g + offsetof(G, m_count)];
                const unsigned nc = after[g + offsetof(G, n_count)];
                const unsigned m_kept = mc > unsigned(G::kM_SIZE) ? 0 : mc;
                const unsigned n_kept = nc > unsigned(G::kN_SIZE) ? 0 : nc;
                if (!same(g + offsetof(G, m_value) + 4 * m_kept, 4 * (G::kM_SIZE - m_kept)) ||
                    !same(g + offsetof(G, n_value) + 4 * n_kept, 4 * (G::kN_SIZE - n_kept)))
                    return false;
            }
            return true;
        default:
            return true;
    }
}

// Every byte that changed is one the step may write, or the end-of-round
// time when the round ended.
inline bool only_owned_changed(int step, bool round_ended, const unsigned char* before,
                               const unsigned char* after) {
    const std::vector<bool> w = writable(step);
    const std::size_t time = offsetof(mirvak_Data_t, time);
    for (std::size_t i = 0; i < w.size(); ++i) {
        if (before[i] == after[i] || w[i]) continue;
        if (round_ended && i >= time && i < time + 7) continue;
        return false;
    }
    return within_counts(step, before, after);
}

// Every publication is the whole record under 5535, and the history copy of
// the same round carries the same bytes.
inline void check_publications(const RecordingController& host) {
    FUZZ_CHECK(host.published.size() == host.publication_ids.size());
    FUZZ_CHECK(host.published.size() == host.history.size());
    for (std::size_t i = 0; i < host.published.size(); ++i) {
        FUZZ_CHECK(host.publication_ids[i] == 5535);
        FUZZ_CHECK(host.published[i].size() == sizeof(mirvak_Data_t));
        FUZZ_CHECK(host.history[i] == host.published[i]);
    }
}

inline bool poll_step(int step) {
    switch (step) {
        case 0:
        case 1:
        case 2:
        case 4:
        case 5:
        case 6:
        case 7:
        case 8:
        case 10:
        case 300:
        case 310:
            return true;
        default:
            return false;
    }
}

}  // namespace fuzz
