// Regression tests for leaks on the sweeps' out-of-memory paths, found by
// the allocation-failure injection driver (cpp/failalloc). This program
// replaces the global operator new and delete, so an allocation of the
// library's C++ scratch (histogram runs, merge heads) can be made to throw
// std::bad_alloc while a sweep runs; under AddressSanitizer a leak check
// after every sweep ties a leak to its case. Without ASan the cases still
// check the degraded result and that nothing crashes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#ifdef _OPENMP
#  include <omp.h>
#endif

#include "orvik_test_util.h"
#include "test_sweep_util.h"

#if defined(__SANITIZE_ADDRESS__)
#  define ORVIK_REGRESS_LSAN 1
#elif defined(__has_feature)
#  if __has_feature(address_sanitizer)
#    define ORVIK_REGRESS_LSAN 1
#  endif
#endif
#ifdef ORVIK_REGRESS_LSAN
#  include <sanitizer/lsan_interface.h>
#endif

// clang links its sanitizer runtimes statically, with their own operator
// new and delete, so a replacement would be defined twice; those builds
// skip these cases (the allocation-failure driver covers them).
#define ORVIK_REGRESS_REPLACE_NEW 1
#if defined(__clang__) && defined(__has_feature)
#  if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
      __has_feature(memory_sanitizer)
#    undef ORVIK_REGRESS_REPLACE_NEW
#  endif
#endif

namespace {

std::atomic<bool> g_armed{false};
std::atomic<long> g_count{0};
std::atomic<long> g_fail_at{0};
std::atomic<bool> g_hit{false};

bool should_fail() {
    if (!g_armed.load(std::memory_order_acquire)) return false;
    const long n = g_count.fetch_add(1) + 1;
    if (n != g_fail_at.load()) return false;
    g_hit = true;
    return true;
}

void *allocate(std::size_t size) {
    void *p = should_fail() ? nullptr : std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    return p;
}

}  // namespace

#ifdef ORVIK_REGRESS_REPLACE_NEW
void *operator new(std::size_t size) {
    return allocate(size);
}
void *operator new[](std::size_t size) {
    return allocate(size);
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    return should_fail() ? nullptr : std::malloc(size ? size : 1);
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
    return should_fail() ? nullptr : std::malloc(size ? size : 1);
}
void operator delete(void *p) noexcept {
    std::free(p);
}
void operator delete[](void *p) noexcept {
    std::free(p);
}
void operator delete(void *p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void *p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void *p, const std::nothrow_t &) noexcept {
    std::free(p);
}
void operator delete[](void *p, const std::nothrow_t &) noexcept {
    std::free(p);
}
#endif

namespace {

using namespace orvik_test;

using FlatSweep = sweep_test::flat_sweep_fn;

// Fails the N-th operator new of one sweep for N = 1, 2, ... until a sweep
// completes untouched; each run must give the undisturbed histogram or
// none, and leave nothing behind.
void fail_each_new(FlatSweep sweep, const char *name) {
#ifndef ORVIK_REGRESS_REPLACE_NEW
    GTEST_SKIP() << "operator new cannot be replaced in this build";
#endif
    RandomGraphOptions o;
    o.n_vertices = 7;
    o.n_edges = 14;
    o.seed = 5;
    o.weights = true;
    GraphPtr g = build_graph(random_graph(o), ORVIK_UNDIRECTED);
    ASSERT_TRUE(g);
    int32_t want_len = 0;
    double *want = sweep(g.get(), 2, 30, 1e-9, 0, 1, &want_len, 0, nullptr, nullptr, 0, 1);
    ASSERT_NE(want, nullptr);
    for (long n = 1; n < 100000; ++n) {
        int32_t len = -1;
        g_count = 0;
        g_hit = false;
        g_fail_at = n;
        g_armed = true;
        double *got = sweep(g.get(), 2, 30, 1e-9, 0, 1, &len, 0, nullptr, nullptr, 0, 1);
        g_armed = false;
        if (got) {
            EXPECT_EQ(len, want_len) << name << " N=" << n;
            EXPECT_EQ(0, std::memcmp(got, want, sizeof(double) * want_len)) << name << " N=" << n;
        } else {
            EXPECT_EQ(len, 0) << name << " N=" << n;
        }
        std::free(got);
#ifdef ORVIK_REGRESS_LSAN
        ASSERT_EQ(__lsan_do_recoverable_leak_check(), 0) << name << " leaks at N=" << n;
#endif
        if (!g_hit) break;
    }
    std::free(want);
}

TEST(RegressSweepOutOfMemory, NablaSerialReleasesEverything) {
    fail_each_new(orvik_nabla_fit_strided_flat, "nabla serial");
}

TEST(RegressSweepOutOfMemory, DeltaSerialReleasesSubgraphWhenCountingFails) {
    // Once leaked: the subgraph record, when counting its values threw
    // std::bad_alloc between its construction and its release.
    fail_each_new(orvik_delta_fit_strided_flat, "delta serial");
}

TEST(RegressSweepOutOfMemory, ParallelSweepsReleaseThreadResultsWhenMergeFails) {
    // Once leaked: every thread's pair array, when the merge's scratch
    // threw std::bad_alloc before the arrays were freed.
#ifdef _OPENMP
    const int saved = omp_get_max_threads();
    omp_set_num_threads(3);
#endif
    fail_each_new(orvik_nabla_fit_omp_strided_flat, "nabla omp");
    fail_each_new(orvik_delta_fit_omp_strided_flat, "delta omp");
#ifdef _OPENMP
    omp_set_num_threads(saved);
#endif
}

}  // namespace
