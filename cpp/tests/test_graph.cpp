/*
 * Checks the record orvik_init_graph builds against expectations worked out slowly from the edge
 * list. Random graphs go through expect_valid_record, which compares runs, weights and starting
 * values, while the precomputed pairs are compared with a plain merge over the record's own runs,
 * so that check relies on the runs being right. Small worked examples then pin down what the
 * random checks leave open, such as which reverse edge supplies a weight, and the last tests cover
 * empty, invalid and oversized input.
 */
#if defined(__clang__)
#  pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#  pragma GCC optimize("fp-contract=off")
#endif
// Graph record construction: the runs, weights and starting values of every
// variant, the precomputed common neighbours, and rejection of bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "orvik_test_util.h"

using namespace orvik_test;

namespace {

using Entry = std::pair<int32_t, int32_t>;  // (neighbour, edge id)

// Offsets are half-open: the run of x ends where that of x + 1 starts, so equal offsets give an
// empty run. Entries are copied in stored order, which lets comparisons check the sorting as well.
std::vector<Entry> run_of(const orvik_graph_t *g, int32_t x) {
    std::vector<Entry> run;
    for (int32_t k = g->adj_offset[x]; k < g->adj_offset[x + 1]; ++k)
        run.emplace_back(g->adj_target[k], g->adj_edge[k]);
    return run;
}

// Looks for the ordered pair by a linear scan, independent of the record under test. A self loop
// finds itself when asked for its own reverse.
bool has_edge(const EdgeInput &in, int32_t from, int32_t to) {
    for (int32_t e = 0; e < in.n_edges(); ++e)
        if (in.sources[e] == from && in.targets[e] == to) return true;
    return false;
}

// The runs each variant must produce, listed from the definition and sorted
// by (neighbour, edge id): the order the record keeps.
std::vector<std::vector<Entry>> expected_runs(const EdgeInput &in, int32_t variant) {
    std::vector<std::vector<Entry>> runs(static_cast<size_t>(in.n_vertices));
    for (int32_t e = 0; e < in.n_edges(); ++e) {
        int32_t u = in.sources[e], v = in.targets[e];
        switch (variant) {
            case ORVIK_UNDIRECTED:
                runs[u].emplace_back(v, e);
                runs[v].emplace_back(u, e);
                break;
            case ORVIK_DIRECTED:
                runs[u].emplace_back(v, e);
                // The target lists the source only when no edge runs back; otherwise that reverse
                // edge already puts the entry there. A self loop counts as its own reverse and so
                // gets one entry here, against two in the undirected case.
                if (!has_edge(in, v, u)) runs[v].emplace_back(u, e);
                break;
            case ORVIK_FORWARD:
                runs[u].emplace_back(v, e);
                break;
            default:
                runs[v].emplace_back(u, e);
                break;
        }
    }
    for (auto &run : runs) std::sort(run.begin(), run.end());
    return runs;
}

double weight_of(const EdgeInput &in, int32_t e) {
    return in.has_weights ? in.weights[e] : 1.0;
}

// Holds for a freshly built record only, as a fit changes edge_orvik and vertex_orvik. The ASSERT
// lines leave just this helper, not the calling test, but they stop the loops below from indexing
// with mismatched sizes.
void expect_valid_record(const EdgeInput &in, int32_t variant, const orvik_graph_t *g) {
    ASSERT_EQ(g->variant, variant);
    ASSERT_EQ(g->n_vertices, in.n_vertices);
    ASSERT_EQ(g->n_edges, in.n_edges());
    EXPECT_EQ(g->adj_offset[0], 0);
    auto want = expected_runs(in, variant);
    int32_t longest = 0;
    for (int32_t x = 0; x < in.n_vertices; ++x) {
        EXPECT_EQ(run_of(g, x), want[x]) << "run of vertex " << x;
        longest = std::max(longest, static_cast<int32_t>(want[x].size()));
    }
    EXPECT_EQ(g->max_degree, longest);
    for (int32_t e = 0; e < in.n_edges(); ++e) {
        int32_t u = in.sources[e], v = in.targets[e];
        double w = weight_of(in, e);
        double got = g->edge_weight[e];
        if (variant == ORVIK_UNDIRECTED) {
            EXPECT_EQ(got, w + w);
        } else if (variant == ORVIK_DIRECTED) {
            // w_e plus the weight of one reverse edge, when there is one
            std::vector<double> allowed;
            // Any reverse edge is accepted here: for 0 -> 1 of weight 1 with reverse edges of
            // weight 2 and 4, both 3 and 5 pass. DirectedTakesTheLowestReverseEdge fixes which one
            // is used.
            for (int32_t r = 0; r < in.n_edges(); ++r)
                if (in.sources[r] == v && in.targets[r] == u)
                    allowed.push_back(w + weight_of(in, r));
            if (allowed.empty()) allowed.push_back(w);
            EXPECT_NE(std::find(allowed.begin(), allowed.end(), got), allowed.end())
                << "edge " << e;
        } else {
            EXPECT_EQ(got, w);
        }
        EXPECT_EQ(g->edge_orvik[e], 1.0);
        EXPECT_EQ(g->edge_orvik_next[e], 1.0);
    }
    for (int32_t x = 0; x < in.n_vertices; ++x) {
        EXPECT_EQ(g->vertex_orvik[x], 0.0);
        // Missing vertex weights are filled in with 1.0 in the record, whereas missing edge
        // weights stay a null pointer, as checked below.
        EXPECT_EQ(g->vertex_weights[x], in.has_vertex_weights ? in.vertex_weights[x] : 1.0);
    }
    if (in.has_weights) {
        ASSERT_NE(g->weights, nullptr);
        EXPECT_TRUE(same_bits(g->weights, in.weights.data(), in.weights.size()));
    } else {
        EXPECT_EQ(g->weights, nullptr);
    }
}

// The common-neighbour pairs by the plain merge over the record's runs.
void expect_common_neighbours_of_merge(const orvik_graph_t *g) {
    ASSERT_NE(g->cn_offset, nullptr);
    EXPECT_EQ(g->cn_offset[0], 0);
    for (int32_t e = 0; e < g->n_edges; ++e) {
        std::vector<std::pair<int32_t, int32_t>> want, got;
        int32_t u = g->sources[e], v = g->targets[e];
        int32_t i = g->adj_offset[u], j = g->adj_offset[v];
        // A match advances both sides, so repeated neighbours pair off one to one instead of
        // forming every combination. Runs 1, 2, 2 and 2, 3 give one pair: 1 is skipped, the first
        // 2 matches, and the second 2 then meets 3 and is passed over. This needs both runs sorted
        // by neighbour.
        while (i < g->adj_offset[u + 1] && j < g->adj_offset[v + 1]) {
            int32_t a = g->adj_target[i], b = g->adj_target[j];
            if (a == b) want.emplace_back(g->adj_edge[i], g->adj_edge[j]);
            if (a <= b) ++i;
            if (a >= b) ++j;
        }
        for (int32_t k = g->cn_offset[e]; k < g->cn_offset[e + 1]; ++k)
            got.emplace_back(g->cn_source_edge[k], g->cn_target_edge[k]);
        // Compares order as well as content, because the pairs must follow the sequence in which
        // the merge meets them.
        ASSERT_EQ(got, want) << "edge " << e;
    }
}

// ------------------------------------------------------- invariants

TEST(GraphConstruction, RunsWeightsAndStartValuesOfEveryVariant) {
    for (const RandomGraphOptions &o : feature_grid(25, 70, 101)) {
        EdgeInput in = random_graph(o);
        for (int32_t variant : kVariants) {
            for (int32_t precompute : {0, 1}) {
                SCOPED_TRACE(describe(o) + " variant " + std::to_string(variant) + " precompute " +
                             std::to_string(precompute));
                GraphPtr g = build_graph(in, variant, precompute);
                ASSERT_TRUE(g);
                EXPECT_EQ(g->precompute, precompute);
                expect_valid_record(in, variant, g.get());
                if (precompute) {
                    expect_common_neighbours_of_merge(g.get());
                } else {
                    // Without precompute the three arrays stay null, so a null cn_offset tells
                    // that no pairs were stored.
                    EXPECT_EQ(g->cn_offset, nullptr);
                    EXPECT_EQ(g->cn_source_edge, nullptr);
                    EXPECT_EQ(g->cn_target_edge, nullptr);
                }
            }
        }
    }
}

// The record is a function of its input alone: no thread count, no
// allocation pattern changes a byte of it.
TEST(GraphConstruction, LargerGraphsWithPrecompute) {
    RandomGraphOptions o;
    o.n_vertices = 3000;
    o.n_edges = 20000;
    o.duplicates = o.mutual = o.self_loops = o.weights = true;
    EdgeInput in = random_graph(o);
    for (int32_t variant : kVariants) {
        SCOPED_TRACE(variant);
        GraphPtr g = build_graph(in, variant, 1);
        ASSERT_TRUE(g);
        expect_common_neighbours_of_merge(g.get());
        int32_t total = g->adj_offset[in.n_vertices];
        // Undirected edges leave two entries, one-sided variants one. Directed starts from one per
        // edge and gains another for each edge without a reverse; the negated bool adds 0 or 1.
        // That scan can take up to 20000 times 20000 comparisons, so larger sizes quickly get
        // slow.
        int32_t want_total = variant == ORVIK_UNDIRECTED ? 2 * in.n_edges() : in.n_edges();
        if (variant == ORVIK_DIRECTED)
            for (int32_t e = 0; e < in.n_edges(); ++e)
                want_total += !has_edge(in, in.targets[e], in.sources[e]);
        EXPECT_EQ(total, want_total);
    }
}

// Two hubs joined by 8000 parallel edges, with 9000 leaves of their own,
// 100 shared leaves and self loops: the scanned runs are long (so the pairs
// are counted before they are written) while the pairs are few.
TEST(GraphConstruction, ManyPossiblePairsAreCountedFirst) {
    EdgeInput in;
    // Ids 0 and 1 are the hubs, 2 to 9001 the leaves of hub 0, 9002 to 18001 those of hub 1, and
    // 18002 to 18101 the shared ones.
    in.n_vertices = 2 + 2 * 9000 + 100;
    auto add = [&](int32_t a, int32_t b) {
        in.sources.push_back(a);
        in.targets.push_back(b);
    };
    for (int32_t k = 0; k < 9000; ++k) {
        // Hub 0 points at its leaves while the leaves of hub 1 point at it, so the one-sided
        // variants see a long run at one hub and not at the other.
        add(0, 2 + k);
        add(2 + 9000 + k, 1);
    }
    for (int32_t k = 0; k < 100; ++k) {
        add(2 + 18000 + k, 0);
        add(1, 2 + 18000 + k);
    }
    // Alternates direction, giving 4000 edges each way. In the undirected record the hub runs hold
    // 17104 and 17102 entries, yet each joining edge has just 106 pairs: 100 shared leaves, 4 for
    // neighbour 0 (the loop entries of hub 0) and 2 for neighbour 1.
    for (int32_t k = 0; k < 8000; ++k) add(k % 2, 1 - k % 2);
    add(0, 0);
    add(1, 1);
    add(0, 0);
    for (int32_t variant : kVariants) {
        SCOPED_TRACE(variant);
        GraphPtr g = build_graph(in, variant, 1);
        ASSERT_TRUE(g);
        expect_common_neighbours_of_merge(g.get());
    }
}

// ------------------------------------------------------- worked examples

TEST(GraphConstruction, DirectedMutualPairSharesSummedWeight) {
    EdgeInput in = edges(2, {{0, 1}, {1, 0}});
    in.has_weights = true;
    in.weights = {2.0, 3.0};
    GraphPtr g = build_graph(in, ORVIK_DIRECTED);
    ASSERT_TRUE(g);
    // Each edge appears only at its source, since the other one supplies the entry at its target.
    // Both edges then carry 2 + 3.
    EXPECT_EQ(run_of(g.get(), 0), (std::vector<Entry>{{1, 0}}));
    EXPECT_EQ(run_of(g.get(), 1), (std::vector<Entry>{{0, 1}}));
    EXPECT_EQ(g->edge_weight[0], 5.0);
    EXPECT_EQ(g->edge_weight[1], 5.0);

    EdgeInput single = edges(2, {{0, 1}});
    single.has_weights = true;
    single.weights = {2.0};
    GraphPtr s = build_graph(single, ORVIK_DIRECTED);
    ASSERT_TRUE(s);
    EXPECT_EQ(run_of(s.get(), 0), (std::vector<Entry>{{1, 0}}));
    // With no edge back, the target does list the source, under the same edge id, and the weight
    // stays as given.
    EXPECT_EQ(run_of(s.get(), 1), (std::vector<Entry>{{0, 0}}));
    EXPECT_EQ(s->edge_weight[0], 2.0);
}

TEST(GraphConstruction, BackwardSingleEdgeListsThePredecessor) {
    GraphPtr g = build_graph(edges(2, {{0, 1}}), ORVIK_BACKWARD);
    ASSERT_TRUE(g);
    EXPECT_TRUE(run_of(g.get(), 0).empty());
    EXPECT_EQ(run_of(g.get(), 1), (std::vector<Entry>{{0, 0}}));
    EXPECT_EQ(g->edge_weight[0], 1.0);
}

TEST(GraphConstruction, UnitWeightsPerVariant) {
    EdgeInput in = edges(3, {{0, 1}, {1, 0}, {1, 2}});
    // Rows are indexed by the variant's numeric value, so their order must follow the constants:
    // undirected, directed, forward, backward. In the directed row 0 -> 1 and 1 -> 0 add each
    // other's weight, while 1 -> 2 has no reverse and keeps 1.
    const double want[][3] = {{2, 2, 2}, {2, 2, 1}, {1, 1, 1}, {1, 1, 1}};
    for (int32_t variant : kVariants) {
        GraphPtr g = build_graph(in, variant);
        ASSERT_TRUE(g);
        for (int32_t e = 0; e < 3; ++e)
            EXPECT_EQ(g->edge_weight[e], want[variant][e]) << variant << " " << e;
    }
}

TEST(GraphConstruction, RepeatedPairsAndSelfLoops) {
    // Undirected: a repeated pair gives two entries per side, a self loop two
    // entries in its own run.
    GraphPtr g = build_graph(edges(3, {{0, 1}, {2, 2}, {1, 0}}), ORVIK_UNDIRECTED);
    ASSERT_TRUE(g);
    // Edge 2 was given as 1, 0 but lands in the same runs as edge 0; the lower id comes first.
    EXPECT_EQ(run_of(g.get(), 0), (std::vector<Entry>{{1, 0}, {1, 2}}));
    EXPECT_EQ(run_of(g.get(), 1), (std::vector<Entry>{{0, 0}, {0, 2}}));
    EXPECT_EQ(run_of(g.get(), 2), (std::vector<Entry>{{2, 1}, {2, 1}}));
    // Directed: a self loop is its own reverse edge.
    EdgeInput loop = edges(1, {{0, 0}});
    loop.has_weights = true;
    loop.weights = {1.5};
    GraphPtr d = build_graph(loop, ORVIK_DIRECTED);
    ASSERT_TRUE(d);
    EXPECT_EQ(run_of(d.get(), 0), (std::vector<Entry>{{0, 0}}));
    // The loop's weight is added to itself, 1.5 + 1.5, although its run holds a single entry.
    EXPECT_EQ(d->edge_weight[0], 3.0);
}

TEST(GraphConstruction, DirectedTakesTheLowestReverseEdge) {
    // Two reverse edges of 0 -> 1 and two self loops on 2: each edge adds the
    // weight of the lowest-id edge running the other way, and only edges
    // without one leave an entry at their target's end.
    EdgeInput in = edges(3, {{0, 1}, {1, 0}, {1, 0}, {2, 2}, {2, 2}});
    in.has_weights = true;
    // Powers of two make every sum reveal which weights went into it.
    in.weights = {1, 2, 4, 8, 16};
    GraphPtr g = build_graph(in, ORVIK_DIRECTED);
    ASSERT_TRUE(g);
    // Edge 0 takes edge 1 and not edge 2, so 3 rather than 5. Edges 1 and 2 both take edge 0. Loop
    // 3 is its own lowest reverse and gives 16, while loop 4 takes loop 3 and gives 24, not 32.
    const double want[] = {1 + 2, 2 + 1, 4 + 1, 8 + 8, 16 + 8};
    for (int32_t e = 0; e < 5; ++e) EXPECT_EQ(g->edge_weight[e], want[e]) << "edge " << e;
    EXPECT_EQ(run_of(g.get(), 0), (std::vector<Entry>{{1, 0}}));
    EXPECT_EQ(run_of(g.get(), 1), (std::vector<Entry>{{0, 1}, {0, 2}}));
    EXPECT_EQ(run_of(g.get(), 2), (std::vector<Entry>{{2, 3}, {2, 4}}));
    EXPECT_EQ(g->max_degree, 2);
}

TEST(GraphConstruction, EmptyGraphs) {
    for (int32_t variant : kVariants) {
        for (int32_t precompute : {0, 1}) {
            // Calls orvik_init_graph directly so that null arrays reach it; with no edges, null
            // ids are valid input.
            GraphPtr none(
                orvik_init_graph(0, 0, nullptr, nullptr, nullptr, nullptr, variant, precompute));
            ASSERT_TRUE(none);
            // The offset array has one entry more than there are vertices, so even a graph without
            // vertices has a readable first offset.
            EXPECT_EQ(none->adj_offset[0], 0);
            EXPECT_EQ(none->max_degree, 0);

            GraphPtr isolated(
                orvik_init_graph(3, 0, nullptr, nullptr, nullptr, nullptr, variant, precompute));
            ASSERT_TRUE(isolated);
            for (int32_t x = 0; x <= 3; ++x) EXPECT_EQ(isolated->adj_offset[x], 0);
            EXPECT_EQ(isolated->max_degree, 0);
            for (int32_t x = 0; x < 3; ++x) EXPECT_EQ(isolated->vertex_weights[x], 1.0);
            // The pair offsets follow the same rule: with no edges there is still a leading 0.
            if (precompute) EXPECT_EQ(isolated->cn_offset[0], 0);
        }
    }
}

// ------------------------------------------------------- rejection

// Every rejected call frees the four arrays it was handed (ASan and
// valgrind runs of this test would report a leak otherwise).
TEST(GraphConstruction, InvalidInputGivesNull) {
    struct Case {
        const char *what;
        int32_t n, variant;
        std::vector<int32_t> src, dst;
        bool null_ids;
    } cases[] = {
        {"negative vertex count", -1, ORVIK_UNDIRECTED, {}, {}, false},
        {"source below 0", 3, ORVIK_UNDIRECTED, {-1}, {1}, false},
        {"target past the last vertex", 3, ORVIK_FORWARD, {0}, {3}, false},
        {"source past the last vertex", 3, ORVIK_DIRECTED, {0, 7}, {1, 1}, false},
        {"ids without vertices", 0, ORVIK_BACKWARD, {0}, {0}, false},
        {"variant below 0", 3, -1, {0}, {1}, false},
        {"variant past the last", 3, kVariantCount, {0}, {1}, false},
        {"null id arrays with edges", 3, ORVIK_UNDIRECTED, {0}, {1}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The edge count comes from src even when null ids are passed, so that case needs a
        // placeholder edge; with an empty list it would be a valid graph.
        int32_t m = static_cast<int32_t>(c.src.size());
        int32_t *src = c.null_ids ? nullptr : malloc_copy(c.src);
        int32_t *dst = c.null_ids ? nullptr : malloc_copy(c.dst);
        double *w = malloc_copy(std::vector<double>(c.src.size(), 1.0));
        // Three vertex weights are allocated whatever c.n says, as the vertex count itself may be
        // the invalid value.
        double *vw = malloc_copy(std::vector<double>(3, 1.0));
        // Precompute is on, so bad ids have to be refused before any run is scanned for pairs. The
        // arrays belong to the callee from here on, and the test must not free them.
        EXPECT_EQ(orvik_init_graph(c.n, m, src, dst, w, vw, c.variant, 1), nullptr);
    }
    // A negative edge count.
    EXPECT_EQ(orvik_init_graph(3, -1, malloc_copy(std::vector<int32_t>{0}),
                               malloc_copy(std::vector<int32_t>{1}), nullptr, nullptr,
                               ORVIK_UNDIRECTED, 0),
              nullptr);
    // One null id array.
    EXPECT_EQ(orvik_init_graph(3, 1, malloc_copy(std::vector<int32_t>{0}), nullptr, nullptr,
                               nullptr, ORVIK_UNDIRECTED, 0),
              nullptr);
}

// 32768 self loops on one vertex: every loop has 65536 common-neighbour
// pairs, 2^31 in all, past the int32 offsets. Without precompute the same
// graph is fine.
TEST(GraphConstruction, CommonNeighbourTotalPastInt32IsRejected) {
    EdgeInput in;
    in.n_vertices = 1;
    // An undirected loop leaves two entries, so the run has 65536, and merging it with itself
    // matches at every step. 32768 times 65536 is 2147483648, one more than an int32 can hold, so
    // one loop fewer would fit the offsets.
    in.sources.assign(32768, 0);
    in.targets.assign(32768, 0);
    GraphPtr too_many = build_graph(in, ORVIK_UNDIRECTED, 1);
    EXPECT_FALSE(too_many);
    GraphPtr plain = build_graph(in, ORVIK_UNDIRECTED, 0);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->max_degree, 65536);
}

TEST(GraphConstruction, FreeNullDoesNothing) {
    // Passing means no crash: there is no result to check. Callers can thus release a failed build
    // without testing for null.
    orvik_free_graph(nullptr);
}

}  // namespace
