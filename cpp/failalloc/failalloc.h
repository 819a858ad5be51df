/*
 * failalloc.h - an allocator that fails on request, for proving that every
 * allocation failure inside liborvik ends in the documented degraded result.
 *
 * The driver is linked with ld --wrap for malloc, calloc, realloc,
 * aligned_alloc, posix_memalign and every form of operator new, so each
 * allocation made from the library's objects passes through here. While
 * armed, allocations are numbered 1, 2, 3, ... across all threads (an
 * atomic counter: OpenMP workers allocate too); allocation number N fails,
 * and in persistent mode every later one fails as well. A failing malloc
 * returns NULL, a failing operator new throws std::bad_alloc (the nothrow
 * forms return NULL), exactly as a real exhaustion would.
 *
 * Thread safety: arm and disarm are called between library calls on the
 * driver's thread; the counter itself may be hit from any thread.
 */
#ifndef ORVIK_FAILALLOC_H
#define ORVIK_FAILALLOC_H

#include <cstdint>

namespace failalloc {

// Starts numbering allocations; number fail_at (1-based) fails, and with
// persistent every later one too.
void arm(int64_t fail_at, bool persistent);

// Stops numbering and failing; every allocation succeeds again.
void disarm();

// Allocations numbered since the last arm().
int64_t counted();

// Whether at least one allocation was failed since the last arm().
bool hit();

}  // namespace failalloc

#endif  // ORVIK_FAILALLOC_H
