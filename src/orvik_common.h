/*
 * orvik_common.h - the small primitives every R-free source of the library
 * shares: hidden visibility for internal names, the zero-size-safe malloc,
 * the owned malloc'ed buffer, and the bit-level view of doubles (the quiet
 * NaN that marks "no value").
 *
 * Two ways of failing to get memory live side by side, each in its place:
 *  - records, histograms and every array that leaves the library through the
 *    C interface are malloc'ed (alloc_array, Buffer); a failed allocation is
 *    a null pointer or a false result that the caller turns into its
 *    documented failure (a null record, no histogram);
 *  - scratch that never leaves a call may be a std::vector; its
 *    std::bad_alloc is caught inside the exported function that started the
 *    work, so no exception reaches a C caller.
 *
 * Internal header (C++ only, not installed). Everything here lives in the
 * namespace orvik_common with hidden visibility, so liborvik exports none of
 * it.
 */
#ifndef ORVIK_COMMON_H
#define ORVIK_COMMON_H

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__GNUC__) || defined(__clang__)
#  define ORVIK_HIDDEN __attribute__((visibility("hidden")))
#else
#  define ORVIK_HIDDEN
#endif

namespace orvik_common ORVIK_HIDDEN {

/* ----------------------------------------------------------- memory */

// malloc that never returns NULL for a successful zero-size request, so a
// NULL result always means failure.
template <class T>
T *alloc_array(int64_t count) {
    size_t bytes = sizeof(T) * static_cast<size_t>(count > 0 ? count : 1);
    return static_cast<T *>(std::malloc(bytes));
}

// A malloc'ed array owned by one scope; allocation failure is a false
// result, never an exception.
template <class T>
class Buffer {
public:
    Buffer() = default;
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    ~Buffer() { std::free(p_); }
    bool allocate(int64_t count) {
        std::free(p_);
        p_ = alloc_array<T>(count);
        return p_ != nullptr;
    }
    bool allocate(int64_t count, T fill) {
        if (!allocate(count)) return false;
        std::fill(p_, p_ + (count > 0 ? count : 0), fill);
        return true;
    }
    T *get() const { return p_; }
    T &operator[](int64_t i) const { return p_[i]; }
    T *release() {
        T *p = p_;
        p_ = nullptr;
        return p;
    }

private:
    T *p_ = nullptr;
};

/* ----------------------------------------------------------- values */

// The quiet NaN that marks "no value" in every multisets matrix and in a
// fit or query that could not run.
constexpr uint64_t kNanBits = 0x7ff8000000000000ULL;

inline uint64_t bits_of(double x) {
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

inline double quiet_nan() {
    double x;
    std::memcpy(&x, &kNanBits, sizeof x);
    return x;
}

}  // namespace ORVIK_HIDDEN

#endif /* ORVIK_COMMON_H */
