/*
 * failalloc.cpp - the wrapped allocation entry points (see failalloc.h).
 *
 * Only references from the objects linked into the driver are wrapped; the
 * C++ runtime, the OpenMP runtime and the sanitizer runtime allocate through
 * the real functions, so exceptions can still be thrown and thread teams
 * still start while the library's own allocations fail.
 */
#include "failalloc.h"

#include <atomic>
#include <cstddef>
#include <new>

extern "C" {
// With ld --wrap, a reference to malloc binds to __wrap_malloc, and __real_malloc binds to the
// original. The wrappers must call these names: a plain malloc from here could be redirected into
// its own wrapper and recurse.
void *__real_malloc(size_t size);
void *__real_calloc(size_t count, size_t size);
void *__real_realloc(void *ptr, size_t size);
void *__real_aligned_alloc(size_t alignment, size_t size);
int __real_posix_memalign(void **out, size_t alignment, size_t size);
// Mangled operator new: nw is the single-object form, na the array form, and the m after it
// encodes size_t as unsigned long. On a target where size_t is another type the symbols have other
// names, and these would not match.
void *__real__Znwm(size_t size);
void *__real__Znam(size_t size);
void *__real__ZnwmRKSt9nothrow_t(size_t size, const std::nothrow_t &);
void *__real__ZnamRKSt9nothrow_t(size_t size, const std::nothrow_t &);
void *__real__ZnwmSt11align_val_t(size_t size, std::align_val_t);
void *__real__ZnamSt11align_val_t(size_t size, std::align_val_t);
void *__real__ZnwmSt11align_val_tRKSt9nothrow_t(size_t size, std::align_val_t,
                                                const std::nothrow_t &);
void *__real__ZnamSt11align_val_tRKSt9nothrow_t(size_t size, std::align_val_t,
                                                const std::nothrow_t &);
}

namespace {

std::atomic<bool> g_armed{false};
std::atomic<bool> g_persistent{false};
std::atomic<bool> g_hit{false};
std::atomic<int64_t> g_fail_at{0};
std::atomic<int64_t> g_count{0};

// Numbers this allocation and says whether it must fail.
bool should_fail() {
    // Acquire pairs with the release store in arm(), so a thread that sees the flag set also sees
    // the new limit, mode and zeroed counter. Disarmed calls return before the counter and take no
    // number.
    if (!g_armed.load(std::memory_order_acquire)) return false;
    // fetch_add yields the old value, so adding 1 makes numbering start at 1. Being atomic, it
    // gives concurrent callers distinct numbers.
    const int64_t n = g_count.fetch_add(1, std::memory_order_relaxed) + 1;
    const int64_t at = g_fail_at.load(std::memory_order_relaxed);
    // With fail_at 3, calls 1 and 2 succeed and call 3 fails; call 4 fails only in persistent
    // mode.
    const bool fail = n == at || (n > at && g_persistent.load(std::memory_order_relaxed));
    if (fail) g_hit.store(true, std::memory_order_relaxed);
    return fail;
}

}  // namespace

namespace failalloc {

void arm(int64_t fail_at, bool persistent) {
    g_count.store(0, std::memory_order_relaxed);
    g_hit.store(false, std::memory_order_relaxed);
    g_fail_at.store(fail_at, std::memory_order_relaxed);
    g_persistent.store(persistent, std::memory_order_relaxed);
    // Must stay last: it publishes the four stores above.
    g_armed.store(true, std::memory_order_release);
}

void disarm() {
    // Counter and hit flag are left as they are, so the driver can read hit() after disarming.
    g_armed.store(false, std::memory_order_release);
}

// Includes the allocations that were made to fail.
int64_t counted() {
    return g_count.load(std::memory_order_relaxed);
}

// False after a run means it made fewer than fail_at allocations, which ends the driver's loop
// over N.
bool hit() {
    return g_hit.load(std::memory_order_relaxed);
}

}  // namespace failalloc

extern "C" {

void *__wrap_malloc(size_t size) {
    return should_fail() ? nullptr : __real_malloc(size);
}

void *__wrap_calloc(size_t count, size_t size) {
    return should_fail() ? nullptr : __real_calloc(count, size);
}

// An injected failure leaves the old block untouched, so the caller still owns ptr and must free
// it.
void *__wrap_realloc(void *ptr, size_t size) {
    return should_fail() ? nullptr : __real_realloc(ptr, size);
}

void *__wrap_aligned_alloc(size_t alignment, size_t size) {
    return should_fail() ? nullptr : __real_aligned_alloc(alignment, size);
}

// Reports failure through the return value and leaves *out unwritten.
int __wrap_posix_memalign(void **out, size_t alignment, size_t size) {
    return should_fail() ? 12 /* ENOMEM */ : __real_posix_memalign(out, alignment, size);
}

void *__wrap__Znwm(size_t size) {
    if (should_fail()) throw std::bad_alloc();
    return __real__Znwm(size);
}

void *__wrap__Znam(size_t size) {
    if (should_fail()) throw std::bad_alloc();
    return __real__Znam(size);
}

void *__wrap__ZnwmRKSt9nothrow_t(size_t size, const std::nothrow_t &nt) {
    return should_fail() ? nullptr : __real__ZnwmRKSt9nothrow_t(size, nt);
}

void *__wrap__ZnamRKSt9nothrow_t(size_t size, const std::nothrow_t &nt) {
    return should_fail() ? nullptr : __real__ZnamRKSt9nothrow_t(size, nt);
}

// Reached for types aligned more strictly than plain operator new guarantees.
void *__wrap__ZnwmSt11align_val_t(size_t size, std::align_val_t al) {
    if (should_fail()) throw std::bad_alloc();
    return __real__ZnwmSt11align_val_t(size, al);
}

void *__wrap__ZnamSt11align_val_t(size_t size, std::align_val_t al) {
    if (should_fail()) throw std::bad_alloc();
    return __real__ZnamSt11align_val_t(size, al);
}

void *__wrap__ZnwmSt11align_val_tRKSt9nothrow_t(size_t size, std::align_val_t al,
                                                const std::nothrow_t &nt) {
    return should_fail() ? nullptr : __real__ZnwmSt11align_val_tRKSt9nothrow_t(size, al, nt);
}

// Shares the one counter with the other wrappers, so N counts allocations of every kind together.
void *__wrap__ZnamSt11align_val_tRKSt9nothrow_t(size_t size, std::align_val_t al,
                                                const std::nothrow_t &nt) {
    return should_fail() ? nullptr : __real__ZnamSt11align_val_tRKSt9nothrow_t(size, al, nt);
}

}  // extern "C"
