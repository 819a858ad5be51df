#if defined(__clang__)
#  pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#  pragma GCC optimize("fp-contract=off")
#endif
/*
 * orvik_construct.cpp - the graph record: its construction from an edge
 * list (the adjacency runs of the variant, the effective edge weights, the
 * starting values and, on request, every edge's common-neighbour pairs)
 * and its release.
 *
 * Invariants of a record built here:
 *  - every adjacency run is sorted by neighbour id; entries with the same
 *    neighbour stand in ascending edge id (a self loop's two undirected
 *    entries side by side), so a record is the same bytes whatever the
 *    thread count;
 *  - every entry of vertex x names a neighbour n and an edge whose
 *    endpoints are x and n, and carries the weight edge_weight[edge];
 *  - the common neighbours of an edge are those of the merge over the two
 *    sorted runs of its endpoints: the i-th entry naming a neighbour in one
 *    run is paired with the i-th entry naming it in the other.
 *
 * Thread safety: records share no state; orvik_init_graph may run on many
 * threads at once (each call builds its own record, with a team of its own
 * for the pairs of a large graph).
 */
#include "orvik.h"
#include "orvik_construct.h"
#include "orvik_graph_common.h"
#include "orvik_omp.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

namespace orvik_core ORVIK_HIDDEN {
namespace {

void free_record(orvik_graph_t *g) {
    std::free(g->sources);
    std::free(g->targets);
    std::free(g->adj_offset);
    std::free(g->adj_target);
    std::free(g->adj_edge);
    std::free(g->weights);
    std::free(g->edge_weight);
    std::free(g->edge_orvik);
    std::free(g->edge_orvik_next);
    std::free(g->vertex_weights);
    std::free(g->vertex_orvik);
    std::free(g->cn_offset);
    std::free(g->cn_source_edge);
    std::free(g->cn_target_edge);
    std::free(g);
}

// ------------------------------------------------------------ construction

inline double edge_w(const double *weights, int32_t e) {
    return weights ? weights[e] : 1.0;
}

bool ids_valid(int32_t n, int32_t m, const int32_t *src, const int32_t *dst) {
    for (int32_t e = 0; e < m; ++e) {
        if (src[e] < 0 || src[e] >= n || dst[e] < 0 || dst[e] >= n) return false;
    }
    return true;
}

// Groups edge ids by key_of(e) with a counting sort, ascending edge id
// within each group.
template <class Key>
bool group_edges(int32_t n, int32_t m, Key &&key_of, Buffer<int32_t> &offset,
                 Buffer<int32_t> &edge) {
    if (!offset.allocate(int64_t(n) + 1, 0) || !edge.allocate(m)) return false;
    for (int32_t e = 0; e < m; ++e) ++offset[key_of(e) + 1];
    for (int32_t x = 0; x < n; ++x) offset[x + 1] += offset[x];
    for (int32_t e = 0; e < m; ++e) edge[offset[key_of(e)]++] = e;
    for (int32_t x = n; x > 0; --x) offset[x] = offset[x - 1];  // back to starts
    offset[0] = 0;
    return true;
}

// reverse[e] for merged mutual pairs: the lowest edge id of an edge
// targets[e] -> sources[e], or -1. Each vertex marks its successors with the
// first edge leading there, then looks its in-edges up.
bool find_reverse_edges(const orvik_graph_t *g, Buffer<int32_t> &reverse) {
    const int32_t n = g->n_vertices, m = g->n_edges;
    const int32_t *src = g->sources, *dst = g->targets;
    Buffer<int32_t> out_offset, out_edge, in_offset, in_edge, mark_owner, mark_edge;
    if (!group_edges(
            n, m, [&](int32_t e) { return src[e]; }, out_offset, out_edge) ||
        !group_edges(
            n, m, [&](int32_t e) { return dst[e]; }, in_offset, in_edge) ||
        !mark_owner.allocate(n, -1) || !mark_edge.allocate(n) || !reverse.allocate(m, -1))
        return false;
    for (int32_t v = 0; v < n; ++v) {
        for (int32_t k = out_offset[v]; k < out_offset[v + 1]; ++k) {
            const int32_t e = out_edge[k];
            if (mark_owner[dst[e]] != v) {
                mark_owner[dst[e]] = v;
                mark_edge[dst[e]] = e;
            }
        }
        for (int32_t k = in_offset[v]; k < in_offset[v + 1]; ++k) {
            const int32_t e = in_edge[k];  // src[e] -> v; its reverse is v -> src[e]
            if (mark_owner[src[e]] == v) reverse[e] = mark_edge[src[e]];
        }
    }
    return true;
}

// What build_adjacency lays out: the entries of a rule, or, for the
// directed build, both ends with ~e in the entry at the edge's target.
struct Layout {
    EntryRule entries;
    bool tag_targets;
};

constexpr Layout kBothEndsTaggingTargets{EntryRule::both_ends, true};

inline Layout entries_of(EntryRule rule) {
    return Layout{rule, false};
}

#if defined(__GNUC__) || defined(__clang__)
#  pragma GCC diagnostic push
#  pragma GCC diagnostic error "-Wswitch"
#endif

/*
 * Calls entry(owner, neighbour, e) for every adjacency entry of `layout`,
 * in edge id order (an edge at both ends gives its source's entry first).
 */
template <class Entry>
inline void for_each_entry(const orvik_graph_t *g, Layout layout, const int32_t *reverse,
                           Entry &&entry) {
    const int32_t m = g->n_edges;
    const int32_t *src = g->sources, *dst = g->targets;
    if (layout.tag_targets) {  // the target's entry carries ~e
        for (int32_t e = 0; e < m; ++e) {
            entry(src[e], dst[e], e);
            entry(dst[e], src[e], ~e);
        }
        return;
    }
    switch (layout.entries) {
        case EntryRule::both_ends:
            for (int32_t e = 0; e < m; ++e) {
                entry(src[e], dst[e], e);
                entry(dst[e], src[e], e);
            }
            break;
        case EntryRule::merging_mutual:
            for (int32_t e = 0; e < m; ++e) {
                entry(src[e], dst[e], e);
                if (reverse[e] < 0) entry(dst[e], src[e], e);
            }
            break;
        case EntryRule::source_end:
            for (int32_t e = 0; e < m; ++e) entry(src[e], dst[e], e);
            break;
        case EntryRule::target_end:
            for (int32_t e = 0; e < m; ++e) entry(dst[e], src[e], e);
            break;
    }
}

#if defined(__GNUC__) || defined(__clang__)
#  pragma GCC diagnostic pop
#endif

/*
 * The adjacency by two counting sorts: the entries are first grouped by
 * neighbour, then dealt out to their owners' runs in ascending neighbour
 * order, so every run comes out sorted with equal neighbours in ascending
 * edge id. Returns false when the entry total reaches 2^31 or memory runs
 * out.
 */
bool build_adjacency(orvik_graph_t *g, Layout layout, const int32_t *reverse) {
    const int32_t n = g->n_vertices;
    g->adj_offset = alloc_array<int32_t>(int64_t(n) + 1);
    Buffer<int64_t> length;
    Buffer<int32_t> by_nbr_offset;
    if (!g->adj_offset || !length.allocate(n, 0) || !by_nbr_offset.allocate(int64_t(n) + 1, 0))
        return false;
    for_each_entry(g, layout, reverse, [&](int32_t owner, int32_t nbr, int32_t) {
        ++length[owner];
        ++by_nbr_offset[nbr + 1];
    });
    int64_t total = 0;
    int32_t max_degree = 0;
    g->adj_offset[0] = 0;
    for (int32_t x = 0; x < n; ++x) {
        total += length[x];
        if (total >= kInt32Limit) return false;
        g->adj_offset[x + 1] = static_cast<int32_t>(total);
        max_degree = std::max(max_degree, static_cast<int32_t>(length[x]));
    }
    g->max_degree = max_degree;
    for (int32_t y = 0; y < n; ++y) by_nbr_offset[y + 1] += by_nbr_offset[y];

    g->adj_target = alloc_array<int32_t>(total);
    g->adj_edge = alloc_array<int32_t>(total);
    Buffer<int32_t> by_nbr_owner, by_nbr_edge, fill;
    if (!g->adj_target || !g->adj_edge || !by_nbr_owner.allocate(total) ||
        !by_nbr_edge.allocate(total) || !fill.allocate(n))
        return false;
    std::copy(by_nbr_offset.get(), by_nbr_offset.get() + n, fill.get());
    for_each_entry(g, layout, reverse, [&](int32_t owner, int32_t nbr, int32_t e) {
        const int32_t k = fill[nbr]++;
        by_nbr_owner[k] = owner;
        by_nbr_edge[k] = e;
    });
    std::copy(g->adj_offset, g->adj_offset + n, fill.get());
    for (int32_t y = 0; y < n; ++y) {
        for (int32_t k = by_nbr_offset[y]; k < by_nbr_offset[y + 1]; ++k) {
            const int32_t pos = fill[by_nbr_owner[k]]++;
            g->adj_target[pos] = y;
            g->adj_edge[pos] = by_nbr_edge[k];
        }
    }
    return true;
}

/*
 * Runs that merge mutual pairs, from the undirected adjacency, where every
 * edge stands at both ends and the entry at its target's end carries ~e:
 * within v's block of entries naming u, the out-edges v -> u and the
 * in-edges u -> v stand in ascending id, so the first out-edge is the
 * reverse of each in-edge there (a self loop's in-entry follows its
 * out-entry). An in-edge keeps its entry only when it has no reverse.
 * Dropping entries from sorted runs keeps them sorted, so the runs are
 * those the directed entries would give. One stream over the runs,
 * compacting in place.
 */
void drop_reverse_entries(orvik_graph_t *g, int32_t *reverse) {
    const int32_t n = g->n_vertices;
    int32_t *target = g->adj_target, *edge = g->adj_edge;
    int32_t kept = 0, max_degree = 0;
    int32_t k = 0;
    for (int32_t v = 0; v < n; ++v) {
        const int32_t end = g->adj_offset[v + 1], run_start = kept;
        g->adj_offset[v] = kept;
        while (k < end) {
            const int32_t u = target[k];
            int32_t block_end = k, first_out = -1;
            for (; block_end < end && target[block_end] == u; ++block_end)
                if (first_out < 0 && edge[block_end] >= 0) first_out = edge[block_end];
            for (; k < block_end; ++k) {
                int32_t e = edge[k];
                if (e < 0) {
                    e = ~e;
                    reverse[e] = first_out;
                    if (first_out >= 0) continue;
                }
                target[kept] = u;
                edge[kept++] = e;
            }
        }
        max_degree = std::max(max_degree, kept - run_start);
    }
    g->adj_offset[n] = kept;
    g->max_degree = max_degree;
    // Shrinking cannot fail in practice; if it does the larger arrays stay.
    const size_t bytes = sizeof(int32_t) * static_cast<size_t>(kept > 0 ? kept : 1);
    if (void *t = std::realloc(g->adj_target, bytes)) g->adj_target = static_cast<int32_t *>(t);
    if (void *e = std::realloc(g->adj_edge, bytes)) g->adj_edge = static_cast<int32_t *>(e);
}

// The runs and reverse[e] (the lowest id of an edge targets[e] ->
// sources[e], or -1) of merged mutual pairs. When the undirected runs would
// pass the entry limit the directed ones may not: the reverse edges are
// then found first and only the directed entries are laid out.
bool build_directed_adjacency(orvik_graph_t *g, Buffer<int32_t> &reverse) {
    if (2 * int64_t(g->n_edges) >= kInt32Limit)
        return find_reverse_edges(g, reverse) &&
               build_adjacency(g, entries_of(EntryRule::merging_mutual), reverse.get());
    if (!reverse.allocate(g->n_edges) || !build_adjacency(g, kBothEndsTaggingTargets, nullptr))
        return false;
    drop_reverse_entries(g, reverse.get());
    return true;
}

// One pass over the edges, so every effective weight is stored once, by
// one writer. reverse is null unless the variant merges mutual pairs.
void build_edge_weights(orvik_graph_t *g, const int32_t *reverse) {
    const int32_t m = g->n_edges;
    const WeightRule rule = traits_of(g).weight;
    for (int32_t e = 0; e < m; ++e) {
        const bool has_reverse = reverse && reverse[e] >= 0;
        const double w_reverse = has_reverse ? edge_w(g->weights, reverse[e]) : 0.0;
        g->edge_weight[e] = effective_weight(rule, edge_w(g->weights, e), has_reverse, w_reverse);
    }
}

// end_of_block[k]: one past the last position of the block of entries
// naming the same neighbour as entry k, within k's run.
void build_block_ends(const orvik_graph_t *g, int32_t *end_of_block) {
    for (int32_t x = 0; x < g->n_vertices; ++x) {
        const int32_t begin = g->adj_offset[x], end = g->adj_offset[x + 1];
        int32_t k = end;
        while (k > begin) {
            const int32_t y = g->adj_target[k - 1];
            const int32_t block_end = k;
            while (k > begin && g->adj_target[k - 1] == y) end_of_block[--k] = block_end;
        }
    }
}

// The shared setup of the pair builders: owner lists, the owner chunks of
// the team and their marks.
struct PairWalk {
    OwnerLists owners;
    MarkSpace space;
    Buffer<int32_t> bounds;
    int32_t chunks = 1;
    bool team = false;

    bool prepare(const orvik_graph_t *g) {
        const int32_t n = g->n_vertices;
        team = wants_team(g);
        chunks = team ? omp_get_max_threads() : 1;
        if (!owners.build(g, team) || !bounds.allocate(int64_t(chunks) + 1) ||
            !space.allocate(chunks, n))
            return false;
        if (chunks == 1) {
            bounds[0] = 0;
            bounds[1] = n;
        } else {
            owner_bounds(g, owners, chunks, bounds.get());
        }
        return true;
    }

    // Calls visit(e, k, marks) for every edge e owned by a vertex of chunk
    // c (k its position in the owner lists), with the owner's run marked.
    template <class Visit>
    void walk_chunk(const orvik_graph_t *g, int32_t c, const RunMarks &marks, Visit &&visit) const {
        for (int32_t x = bounds[c]; x < bounds[c + 1]; ++x) {
            if (owners.offset[x] == owners.offset[x + 1]) continue;
            const int32_t xb = g->adj_offset[x], xe = g->adj_offset[x + 1];
            marks.mark(g->adj_target, xb, xe);
            for (int32_t k = owners.offset[x]; k < owners.offset[x + 1]; ++k)
                visit(owners.edge[k], k, x);
            marks.unmark(g->adj_target, xb, xe);
        }
    }
};

// Prefix sums of the pair counts stored in cn_offset[1..E], with the int32
// limit checked.
bool pair_offsets(orvik_graph_t *g) {
    int64_t total = 0;
    g->cn_offset[0] = 0;
    for (int32_t e = 0; e < g->n_edges; ++e) {
        total += g->cn_offset[e + 1];
        if (total >= kInt32Limit) return false;
        g->cn_offset[e + 1] = static_cast<int32_t>(total);
    }
    g->cn_source_edge = alloc_array<int32_t>(total);
    g->cn_target_edge = alloc_array<int32_t>(total);
    return g->cn_source_edge && g->cn_target_edge;
}

// Pairs of one chunk in walk order, grown by doubling.
struct ChunkPairs {
    int32_t *source_side = nullptr, *target_side = nullptr;
    int64_t size = 0, capacity = 0;
    bool failed = false;
    ChunkPairs() = default;
    ChunkPairs(const ChunkPairs &) = delete;
    ChunkPairs &operator=(const ChunkPairs &) = delete;
    ~ChunkPairs() {
        std::free(source_side);
        std::free(target_side);
    }
    void push(int32_t a, int32_t b) {
        if (size == capacity && !grow()) return;
        source_side[size] = a;
        target_side[size] = b;
        ++size;
    }

private:
    bool grow() {
        if (failed) return false;
        const int64_t wanted = capacity ? 2 * capacity : 1024;
        int32_t *s =
            static_cast<int32_t *>(std::realloc(source_side, sizeof(int32_t) * size_t(wanted)));
        if (s) source_side = s;
        int32_t *t =
            s ? static_cast<int32_t *>(std::realloc(target_side, sizeof(int32_t) * size_t(wanted)))
              : nullptr;
        if (t) target_side = t;
        if (!s || !t) {
            failed = true;
            return false;
        }
        capacity = wanted;
        return true;
    }
};

// The source's side of a pair goes to cn_source_edge: the marked run is the
// source's unless the target owns the edge.
template <class Store>
inline void walk_pairs(const orvik_graph_t *g, const OwnerLists &owners, const RunMarks &marks,
                       int32_t e, int32_t k, int32_t owner, Store &&store) {
    const int32_t o = owners.other[k];
    const bool owner_is_source = g->sources[e] == owner;
    scan_marked(g->adj_target, g->adj_edge, marks, g->adj_offset[owner + 1], g->adj_offset[o],
                g->adj_offset[o + 1], [&](int32_t a, int32_t b) {
                    if (owner_is_source)
                        store(a, b);
                    else
                        store(b, a);
                });
}

/*
 * One scan: every chunk keeps its pairs in walk order, then they are copied
 * to their edges' places. Used when the pairs are bounded by a modest
 * number (their count is at most the total length of the scanned runs), so
 * the copies never cost much memory. Returns false when memory runs out.
 */
bool pairs_in_one_scan(orvik_graph_t *g, const PairWalk &walk) {
    const int32_t m = g->n_edges, chunks = walk.chunks;
    Buffer<int32_t> start;
    std::unique_ptr<ChunkPairs[]> found(new (std::nothrow) ChunkPairs[static_cast<size_t>(chunks)]);
    if (!found || !start.allocate(m)) return false;
    int32_t *count = g->cn_offset + 1;
#pragma omp parallel if (walk.team)
    {
        const RunMarks marks = walk.space.for_thread(omp_get_thread_num());
#pragma omp for schedule(static)
        for (int32_t c = 0; c < chunks; ++c) {
            ChunkPairs &mine = found[c];
            walk.walk_chunk(g, c, marks, [&](int32_t e, int32_t k, int32_t owner) {
                walk.owners.prefetch_ahead(g, k);
                const int64_t before = mine.size;
                start[e] = static_cast<int32_t>(before);
                walk_pairs(g, walk.owners, marks, e, k, owner,
                           [&](int32_t a, int32_t b) { mine.push(a, b); });
                count[e] = static_cast<int32_t>(mine.size - before);
            });
        }
    }
    for (int32_t c = 0; c < chunks; ++c)
        if (found[c].failed) return false;
    if (!pair_offsets(g)) return false;
#pragma omp parallel for schedule(static) if (walk.team)
    for (int32_t c = 0; c < chunks; ++c) {
        const ChunkPairs &mine = found[c];
        for (int32_t x = walk.bounds[c]; x < walk.bounds[c + 1]; ++x) {
            for (int32_t k = walk.owners.offset[x]; k < walk.owners.offset[x + 1]; ++k) {
                const int32_t e = walk.owners.edge[k];
                const int32_t to = g->cn_offset[e], n_pairs = g->cn_offset[e + 1] - to;
                std::copy(mine.source_side + start[e], mine.source_side + start[e] + n_pairs,
                          g->cn_source_edge + to);
                std::copy(mine.target_side + start[e], mine.target_side + start[e] + n_pairs,
                          g->cn_target_edge + to);
            }
        }
    }
    return true;
}

/*
 * Two scans, for graphs with many pairs: a count pass (block by block, so
 * repeated pairs cost one step per distinct neighbour, and a total past
 * the int32 limit is found before anything is written), the offsets, then
 * a fill pass straight into the record.
 */
// The count pass: count[e] = the pairs of edge e, block by block. A count
// of one edge stays below 2^31 (it is at most a run's length).
void count_pairs(const orvik_graph_t *g, const PairWalk &walk, const int32_t *block_end,
                 int32_t *count) {
    const int32_t *target = g->adj_target;
#pragma omp parallel if (walk.team)
    {
        const RunMarks marks = walk.space.for_thread(omp_get_thread_num());
#pragma omp for schedule(static)
        for (int32_t c = 0; c < walk.chunks; ++c) {
            walk.walk_chunk(g, c, marks, [&](int32_t e, int32_t k, int32_t) {
                walk.owners.prefetch_ahead(g, k, block_end);
                const int32_t o = walk.owners.other[k];
                int32_t pairs = 0;
                for (int32_t j = g->adj_offset[o]; j < g->adj_offset[o + 1];) {
                    const int32_t q = marks.find(target[j]);
                    if (q >= 0) pairs += std::min(block_end[j] - j, block_end[q] - q);
                    j = block_end[j];
                }
                count[e] = pairs;
            });
        }
    }
}

bool pairs_in_two_scans(orvik_graph_t *g, const PairWalk &walk) {
    const int32_t n = g->n_vertices;
    Buffer<int32_t> block_end;
    if (!block_end.allocate(g->adj_offset[n])) return false;
    build_block_ends(g, block_end.get());
    count_pairs(g, walk, block_end.get(), g->cn_offset + 1);
    if (!pair_offsets(g)) return false;
#pragma omp parallel if (walk.team)
    {
        const RunMarks marks = walk.space.for_thread(omp_get_thread_num());
#pragma omp for schedule(static)
        for (int32_t c = 0; c < walk.chunks; ++c) {
            walk.walk_chunk(g, c, marks, [&](int32_t e, int32_t k, int32_t owner) {
                walk.owners.prefetch_ahead(g, k);
                int32_t at = g->cn_offset[e];
                walk_pairs(g, walk.owners, marks, e, k, owner, [&](int32_t a, int32_t b) {
                    g->cn_source_edge[at] = a;
                    g->cn_target_edge[at] = b;
                    ++at;
                });
            });
        }
    }
    return true;
}

// Past this many possible pairs the single scan's copies could cost too
// much memory, and the two-scan build is used.
constexpr int64_t kOneScanPairLimit = int64_t(1) << 26;

/*
 * The common-neighbour pairs of every edge, in merge order, found by the
 * marking walk and split over threads by owner cost.
 */
bool build_common_neighbours(orvik_graph_t *g) {
    const int32_t m = g->n_edges;
    g->cn_offset = alloc_array<int32_t>(int64_t(m) + 1);
    PairWalk walk;
    if (!g->cn_offset || !walk.prepare(g)) return false;
    int64_t possible = 0;  // each edge has at most its scanned run's length
    for (int32_t k = 0; k < m; ++k) possible += run_length(g, walk.owners.other[k]);
    if (possible <= kOneScanPairLimit && pairs_in_one_scan(g, walk)) return true;
    std::free(g->cn_source_edge);
    std::free(g->cn_target_edge);
    g->cn_source_edge = g->cn_target_edge = nullptr;
    return pairs_in_two_scans(g, walk);
}

orvik_graph_t *build_graph(orvik_graph_t *g, double *vertex_weights) {
    const int32_t n = g->n_vertices, m = g->n_edges;
    g->vertex_orvik = alloc_array<double>(n);
    if (!g->vertex_orvik) return nullptr;
    std::fill(g->vertex_orvik, g->vertex_orvik + n, 0.0);
    if (vertex_weights) {
        g->vertex_weights = vertex_weights;
    } else {
        g->vertex_weights = alloc_array<double>(n);
        if (!g->vertex_weights) return nullptr;
        std::fill(g->vertex_weights, g->vertex_weights + n, 1.0);
    }
    const EntryRule entries = traits_of(g).entries;
    Buffer<int32_t> reverse;
    if (entries == EntryRule::merging_mutual) {
        if (!build_directed_adjacency(g, reverse)) return nullptr;
    } else if (!build_adjacency(g, entries_of(entries), nullptr)) {
        return nullptr;
    }
    g->edge_weight = alloc_array<double>(m);
    g->edge_orvik = alloc_array<double>(m);
    g->edge_orvik_next = alloc_array<double>(m);
    if (!g->edge_weight || !g->edge_orvik || !g->edge_orvik_next) return nullptr;
    build_edge_weights(g, reverse.get());
    std::fill(g->edge_orvik, g->edge_orvik + m, 1.0);
    std::fill(g->edge_orvik_next, g->edge_orvik_next + m, 1.0);
    if (g->precompute && !build_common_neighbours(g)) return nullptr;
    return g;
}

}  // namespace

// ------------------------------------------------------------ record sizes

int64_t record_bytes(int32_t n, int32_t m, int32_t variant, bool weighted, bool vertex_weighted,
                     bool precompute, int64_t pairs) {
    const int64_t N = n > 0 ? n : 0, M = m > 0 ? m : 0;
    const int64_t per_edge =
        variant_known(variant) ? entries_per_edge(kVariants[variant].entries) : 2;
    const int64_t entries = per_edge * M;
    // sources, targets (and weights): taken over from the caller's copies
    int64_t bytes = 8 * M + (weighted ? 8 * M : 0);
    // vertex_orvik and vertex_weights (caller's or ones), adj_offset
    bytes += 16 * N + 4 * (N + 1);
    (void)vertex_weighted;  // the record holds vertex weights either way
    // adj_target, adj_edge; edge_weight, edge_orvik, edge_orvik_next
    bytes += 8 * entries + 24 * M;
    // build_adjacency's temporaries (length, by-neighbour offsets and
    // entries, fill), or the directed build's reverse edges and groups
    // when those are larger
    const int64_t adjacency_scratch = 8 * N + 4 * (N + 1) + 4 * N + 8 * entries;
    const int64_t directed_scratch =
        variant_known(variant) && kVariants[variant].entries == EntryRule::merging_mutual
            ? 4 * M + 2 * (4 * (N + 1) + 4 * M) + 8 * N
            : 0;
    bytes += std::max(adjacency_scratch, directed_scratch);
    if (precompute) {
        const int64_t P = pairs > 0 ? pairs : 0;
        // cn_offset and the pair arrays; the walk's owner lists and block
        // ends, its marks for every thread, the start of every edge
        const int64_t threads = omp_get_max_threads();
        bytes += 4 * (M + 1) + 8 * P;
        bytes += 4 * (N + 1) + 12 * entries + 4 * entries + threads * (4 * N + (N + 63) / 64 * 8) +
                 4 * M;
        // one scan copies the pairs of every chunk, grown by doubling
        if (P <= kOneScanPairLimit) bytes += 16 * P;
    }
    return bytes;
}

int64_t common_pair_bound(int32_t n, int32_t m, const int32_t *sources, const int32_t *targets,
                          int32_t variant) {
    if (!variant_known(variant) || n < 0 || m < 0) return -1;
    Buffer<int64_t> length;
    if (!length.allocate(n, 0)) return -1;
    // merged mutual pairs have fewer entries than both ends
    const EntryRule rule = kVariants[variant].entries;
    for (int32_t e = 0; e < m; ++e) {
        if (rule != EntryRule::target_end) ++length[sources[e]];
        if (rule != EntryRule::source_end) ++length[targets[e]];
    }
    int64_t bound = 0;
    for (int32_t e = 0; e < m; ++e) bound += std::min(length[sources[e]], length[targets[e]]);
    return bound;
}

int64_t common_pair_total(const orvik_graph_t *g) {
    PairWalk walk;
    Buffer<int32_t> block_end, count;
    if (!walk.prepare(g) || !block_end.allocate(g->adj_offset[g->n_vertices]) ||
        !count.allocate(g->n_edges))
        return -1;
    build_block_ends(g, block_end.get());
    count_pairs(g, walk, block_end.get(), count.get());
    int64_t total = 0;
    for (int32_t e = 0; e < g->n_edges; ++e) total += count[e];
    return total;
}

bool add_common_pairs(orvik_graph_t *g) {
    if (g->precompute) return true;
    bool built = false;
    try {
        built = build_common_neighbours(g);
    } catch (...) {
        built = false;
    }
    if (built) {
        g->precompute = 1;
        return true;
    }
    std::free(g->cn_offset);
    std::free(g->cn_source_edge);
    std::free(g->cn_target_edge);
    g->cn_offset = g->cn_source_edge = g->cn_target_edge = nullptr;
    return false;
}

}  // namespace ORVIK_HIDDEN

// ================================================================= exports

using orvik_core::build_graph;
using orvik_core::free_record;
using orvik_core::ids_valid;
using orvik_core::variant_known;

extern "C" {

ORVIK_API orvik_graph_t *orvik_init_graph(int32_t n_vertices, int32_t n_edges, int32_t *sources,
                                          int32_t *targets, double *weights, double *vertex_weights,
                                          int32_t variant, int32_t precompute) {
    const orvik_omp::TeamScope team(precompute != 0);  // the pair build opens regions
    auto reject = [&]() -> orvik_graph_t * {
        std::free(sources);
        std::free(targets);
        std::free(weights);
        std::free(vertex_weights);
        return nullptr;
    };
    if (n_vertices < 0 || n_edges < 0 || !variant_known(variant)) return reject();
    if (n_edges > 0 && (!sources || !targets)) return reject();
    if (!ids_valid(n_vertices, n_edges, sources, targets)) return reject();

    orvik_graph_t *g = static_cast<orvik_graph_t *>(std::calloc(1, sizeof(orvik_graph_t)));
    if (!g) return reject();
    g->variant = variant;
    g->n_vertices = n_vertices;
    g->n_edges = n_edges;
    g->sources = sources;
    g->targets = targets;
    g->weights = weights;
    g->precompute = precompute;
    orvik_graph_t *built = nullptr;
    try {
        built = build_graph(g, vertex_weights);
    } catch (...) {
        built = nullptr;
    }
    if (!built) {
        // The record already owns sources, targets and weights; it owns
        // vertex_weights only once build_graph has stored it.
        if (g->vertex_weights != vertex_weights) std::free(vertex_weights);
        free_record(g);
    }
    return built;
}

ORVIK_API void orvik_free_graph(orvik_graph_t *graph) {
    if (graph) free_record(graph);
}

}  // extern "C"
