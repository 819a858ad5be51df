// Pinned results: a checksum of the exact bytes that fits and pair queries
// leave on fixed graphs of every variant. Every build - with or without
// OpenMP, any optimisation level, any -march - must reproduce them; a
// changed checksum means some operation was reordered, contracted into a
// fused multiply-add, or summed differently.
#include <gtest/gtest.h>

#include <cstring>

#include "orvik_test_util.h"

using namespace orvik_test;

namespace {

// FNV-1a over raw bytes.
struct Checksum {
    uint64_t h = 0xcbf29ce484222325ull;
    void add(const void *p, size_t n) {
        const unsigned char *b = static_cast<const unsigned char *>(p);
        for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 0x100000001b3ull;
    }
};

uint64_t fit_checksum(orvik_fit_fn fit, int32_t variant, int32_t precompute) {
    RandomGraphOptions o;
    o.n_vertices = 300;
    o.n_edges = 2000;
    o.seed = 2026;
    o.weights = o.vertex_weights = o.duplicates = o.mutual = o.self_loops = true;
    GraphPtr g = build_graph(random_graph(o), variant, precompute);
    EXPECT_TRUE(g);
    if (!g) return 0;
    int32_t it = -1;
    double delta = -1;
    fit(g.get(), 40, 1e-12, &it, &delta);
    Checksum c;
    c.add(g->edge_orvik, sizeof(double) * g->n_edges);
    c.add(g->vertex_orvik, sizeof(double) * g->n_vertices);
    c.add(&it, sizeof it);
    c.add(&delta, sizeof delta);
    for (int32_t u = 0; u < 40; ++u)
        for (int32_t v = 0; v < 40; ++v) {
            double q = orvik_get(g.get(), u, v, 100, 1e-10, 1.25);
            c.add(&q, sizeof q);
        }
    return c.h;
}

TEST(PinnedResults, EveryVariantSerialAndParallel) {
    // Precomputed pairs give the same bytes as the merge, so one checksum
    // per variant.
    const uint64_t want[4] = {0x47ab8ac25da6cf2full, 0x82d28452d48f74c0ull, 0x565ddd0202b0a8ecull,
                              0xf2345002f6f0a420ull};
    for (int32_t variant = 0; variant < 4; ++variant)
        for (int32_t precompute = 0; precompute < 2; ++precompute) {
            uint64_t serial = fit_checksum(orvik_fit, variant, precompute);
            uint64_t parallel = fit_checksum(orvik_fit_omp, variant, precompute);
            EXPECT_EQ(serial, parallel);
            EXPECT_EQ(serial, want[variant]) << "variant " << variant << " precompute "
                                             << precompute << ": 0x" << std::hex << serial;
        }
}

}  // namespace
