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

#include "orvik_lanes.h"
#include "orvik_omp.h"

namespace orvik_test {

// Saves the lane target and the team size on construction and restores
// both on destruction; `target` is the one the process had chosen.
struct EngineState {
    orvik_core::LaneTarget target = orvik_core::lane_target();
    int threads = omp_get_max_threads();

    EngineState() = default;
    EngineState(const EngineState &) = delete;
    EngineState &operator=(const EngineState &) = delete;
    ~EngineState() {
        orvik_core::set_lane_target(target);
        omp_set_num_threads(threads);
    }
};

}  // namespace orvik_test

#endif  // ORVIK_TEST_ENGINE_STATE_H
