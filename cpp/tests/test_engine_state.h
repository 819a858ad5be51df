/*
 * test_engine_state.h - the process-wide choices of the sweep engine that
 * a test may change, put back however the test ends: the lane target
 * (which vector width the lane fit runs) and the OpenMP team size. A test
 * program runs its tests one after another in one process, so a choice
 * left behind by a failed assertion would silently change what every later
 * test checks.
 *
 * The lane target lives inside liborvik's hidden internals: only programs
 * linked with the static library (ORVIK_INTERNAL_TESTS in CMakeLists.txt)
 * include this header. Main thread only, outside any parallel region.
 */
#ifndef ORVIK_TEST_ENGINE_STATE_H
#define ORVIK_TEST_ENGINE_STATE_H

#include <gtest/gtest.h>

#include "orvik_lanes.h"
#include "orvik_omp.h"

namespace orvik_test {

// The choices the program started with, read before any test runs (the
// lane target is chosen on first use, from ORVIK_LANES or the CPU).
inline const orvik_core::LaneTarget kStartTarget = orvik_core::lane_target();
inline const int kStartThreads = omp_get_max_threads();

// Saves the lane target and the team size on construction and restores
// both on destruction; `target` is the one the process had chosen. It
// also expects to find the choices the program started with: a guard that
// failed to restore, or a call that left a setting changed, would
// otherwise go unseen, as every path gives the same results and a later
// test would merely stop checking the path it means to.
struct EngineState {
    orvik_core::LaneTarget target = orvik_core::lane_target();
    int threads = omp_get_max_threads();

    EngineState() {
        EXPECT_EQ(target, kStartTarget) << "an earlier test left the lane target "
                                        << orvik_core::lane_target_name(target) << " behind";
        EXPECT_EQ(threads, kStartThreads) << "an earlier test left the team size changed";
    }
    EngineState(const EngineState &) = delete;
    EngineState &operator=(const EngineState &) = delete;
    ~EngineState() {
        orvik_core::set_lane_target(target);
        omp_set_num_threads(threads);
    }
};

// The same expectation once every test of the program has run, for the
// guard of its last test (in some programs its only one).
class EngineStateAtEnd : public ::testing::Environment {
public:
    void TearDown() override {
        EXPECT_EQ(orvik_core::lane_target(), kStartTarget) << "the lane target was left changed";
        EXPECT_EQ(omp_get_max_threads(), kStartThreads) << "the team size was left changed";
    }
};

inline ::testing::Environment *const kEngineStateAtEnd =
    ::testing::AddGlobalTestEnvironment(new EngineStateAtEnd);

}  // namespace orvik_test

#endif  // ORVIK_TEST_ENGINE_STATE_H
