/*
 * orvik_variant.h - what a variant means, written once: the table kVariants
 * (code, the name users give it, where its edges stand in the adjacency
 * runs, its effective-weight rule, whether its sums are one-sided) with a
 * compile-time consistency check, and the rules every switch of
 * construction, fit and query reads from it.
 *
 * Invariants: row v describes code v (the ORVIK_* constants of orvik.h);
 * a code without a row is refused by orvik_init_graph; a switch over a
 * rule that misses one is a compile error (-Werror=switch below).
 *
 * Internal header (C++ only, not installed), self-contained: namespace
 * orvik_core with hidden visibility.
 *
 * Thread safety: constants and pure functions only.
 */
#ifndef ORVIK_VARIANT_H
#define ORVIK_VARIANT_H

#include <cstdint>

#include "orvik.h"
#include "orvik_common.h"

namespace orvik_core ORVIK_HIDDEN {

/*
 * What a variant means, written once: the table below is the only place
 * that names variant codes, and every rule of construction, fit and query
 * reads it. A variant is one row; a code without a row is refused by
 * orvik_init_graph. A switch over a rule (here and in orvik_construct.cpp)
 * is a compile error when it misses one.
 */

// Where an edge stands in the adjacency runs.
enum class EntryRule : uint8_t {
    both_ends,       // in its source's run and in its target's run
    merging_mutual,  // in its source's run, and in its target's run unless
                     // a reverse edge exists (a mutual pair shares entries)
    source_end,      // in its source's run only
    target_end,      // in its target's run only
};

// The effective weight of an edge of caller weight w.
enum class WeightRule : uint8_t {
    doubled,       // w + w
    plus_reverse,  // w + w(reverse), or w when the edge has no reverse
    as_given,      // w
};

struct VariantTraits {
    int32_t code;
    const char *name;  // as users name it
    EntryRule entries;
    WeightRule weight;
    // The self and vertex terms of a sum count the source's end alone;
    // otherwise both ends, each once.
    bool one_sided;
};

constexpr VariantTraits kVariants[] = {
    {ORVIK_UNDIRECTED, "undirected", EntryRule::both_ends, WeightRule::doubled, false},
    {ORVIK_DIRECTED, "directed", EntryRule::merging_mutual, WeightRule::plus_reverse, false},
    {ORVIK_FORWARD, "forward", EntryRule::source_end, WeightRule::as_given, true},
    {ORVIK_BACKWARD, "backward", EntryRule::target_end, WeightRule::as_given, true},
};

constexpr int32_t kVariantCount = static_cast<int32_t>(sizeof kVariants / sizeof kVariants[0]);

// Row v describes code v, and only a variant whose entries merge mutual
// pairs has the reverse edges its weight rule would read.
constexpr bool variant_table_consistent() {
    for (int32_t v = 0; v < kVariantCount; ++v) {
        if (kVariants[v].code != v) return false;
        if ((kVariants[v].weight == WeightRule::plus_reverse) !=
            (kVariants[v].entries == EntryRule::merging_mutual))
            return false;
    }
    return true;
}
static_assert(variant_table_consistent(),
              "kVariants: row v is variant v; reverse weights need merged entries");

inline bool variant_known(int32_t variant) {
    return variant >= 0 && variant < kVariantCount;
}

// The traits of a record's variant (always known: construction checks it).
inline const VariantTraits &traits_of(const orvik_graph_t *g) {
    return kVariants[g->variant];
}

inline bool one_sided(const orvik_graph_t *g) {
    return traits_of(g).one_sided;
}

#if defined(__GNUC__) || defined(__clang__)
#  pragma GCC diagnostic push
#  pragma GCC diagnostic error "-Wswitch"
#endif

// The most adjacency entries an edge of the rule takes: a merged mutual
// pair shares them, so two is the most for every two-ended rule.
inline constexpr int32_t entries_per_edge(EntryRule rule) {
    switch (rule) {
        case EntryRule::both_ends:
        case EntryRule::merging_mutual:
            return 2;
        case EntryRule::source_end:
        case EntryRule::target_end:
            return 1;
    }
    return 2;
}

// The weight rule: construction applies it to every edge, the pair query
// to its virtual edge (which has no reverse).
inline double effective_weight(WeightRule rule, double w, bool has_reverse, double w_reverse) {
    switch (rule) {
        case WeightRule::doubled:
            return w + w;
        case WeightRule::plus_reverse:
            return has_reverse ? w + w_reverse : w;
        case WeightRule::as_given:
            break;
    }
    return w;
}

#if defined(__GNUC__) || defined(__clang__)
#  pragma GCC diagnostic pop
#endif

}  // namespace ORVIK_HIDDEN

#endif /* ORVIK_VARIANT_H */
