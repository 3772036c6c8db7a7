// SPDX-License-Identifier: Apache-2.0
// The known word that a word a user typed most likely misspells: for the
// "did you mean" of an unknown option or settings key.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace sys {

// Edits (insert, delete, replace, swap two neighbours) between a and b.
inline std::size_t edits(const std::string& a, const std::string& b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                                d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// The word of `known` nearest to `word`, or "" when none is near enough to
// be worth naming: fewer than 3 edits and fewer than half the known word's
// length ("adress": "address"); else a known word of 3 characters or more
// that `word` starts with, the longest ("baudrate": "baud"), or the one
// known word that starts with `word` ("db-retention": "db-retention-days").
// Words over 32 characters are no typo.
template <class Words>
std::string near_miss(const std::string& word, const Words& known) {
    if (word.empty() || word.size() > 32) return "";
    std::string best;
    std::size_t best_edits = 3;
    for (const auto& k : known) {
        const std::string candidate(k);
        const std::size_t e = edits(word, candidate);
        if (e < best_edits && 2 * e < candidate.size()) {
            best = candidate;
            best_edits = e;
        }
    }
    if (!best.empty()) return best;
    std::size_t extensions = 0;
    std::string extended;
    for (const auto& k : known) {
        const std::string candidate(k);
        if (candidate.size() >= 3 && word.compare(0, candidate.size(), candidate) == 0 &&
            candidate.size() > best.size())
            best = candidate;
        if (word.size() >= 3 && candidate.compare(0, word.size(), word) == 0) {
            ++extensions;
            extended = candidate;
        }
    }
    if (!best.empty()) return best;
    return extensions == 1 ? extended : "";
}

}  // namespace sys
