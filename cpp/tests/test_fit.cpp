// Fixed-point fit: the worked examples and the driver's reporting rules.
#include <gtest/gtest.h>

#include <cmath>

#include "orvik_test_util.h"

using namespace orvik_test;

namespace {

TEST(FitExamples, PathConvergesOnSeventhPass) {
    GraphPtr g = build_graph(edges(3, {{0, 1}, {1, 2}}), ORVIK_UNDIRECTED);
    ASSERT_TRUE(g);
    int32_t it = -1;
    double delta = -1;
    orvik_fit(g.get(), 100, 1e-6, &it, &delta);
    EXPECT_EQ(it, 6);
    EXPECT_NEAR(g->edge_orvik[0], 1.658967, 1e-6);
    EXPECT_NEAR(g->edge_orvik[1], 1.658967, 1e-6);
    EXPECT_NEAR(g->vertex_orvik[0], 2.705168, 1e-6);
    EXPECT_NEAR(g->vertex_orvik[1], 3.261268, 1e-6);
    EXPECT_NEAR(g->vertex_orvik[2], 2.705168, 1e-6);
    EXPECT_NEAR(orvik_get(g.get(), 0, 2, 100, 1e-6, 1.0), 2.0, 1e-5);
}

}  // namespace
