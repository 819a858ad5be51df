#if defined(__clang__)
#  pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#  pragma GCC optimize("fp-contract=off")
#endif
/*
 * orvik_edge_summary.cpp - the exact accumulator of per-edge summaries
 * (orvik_edge_summary.h has the rule): fixed-point sums of doubles in units
 * of 2^-1074, their merge, the one rounding of each at the end, and the
 * big-integer D = n * S2 - S1^2 behind the standard deviation.
 *
 * Invariants: a sum is a two's complement integer of kSumWords words and
 * never overflows below 2^63 additions; every rounding to double is to
 * nearest, ties to even, done once from the exact integer.
 *
 * Thread safety: pure functions of their arguments; a cell belongs to one
 * thread.
 */
#include "orvik_edge_summary.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace orvik_summary ORVIK_HIDDEN {

namespace {

// Integers of up to 2 * kSumWords + 2 words: S1^2 and n * S2 * 2^1074.
constexpr int kWideWords = 2 * kSumWords + 2;

// Lowest bit of a double's unit (2^-1074) counted from 2^0 of an integer
// scaled by 2^-scale; the sums use scale 1074, D uses 2148.
constexpr int kSumScale = 1074;
constexpr int kSquareScale = 2 * kSumScale;

int top_bit(const uint64_t *w, int words) {
    for (int i = words - 1; i >= 0; --i)
        if (w[i] != 0) return 64 * i + 63 - __builtin_clzll(w[i]);
    return -1;
}

bool bit_at(const uint64_t *w, int words, int pos) {
    if (pos < 0 || pos >= 64 * words) return false;
    return (w[pos >> 6] >> (pos & 63)) & 1u;
}

// Bits pos .. pos + 52 as an integer (bits past the top read as 0).
uint64_t bits_from(const uint64_t *w, int words, int pos) {
    const int i = pos >> 6, s = pos & 63;
    uint64_t v = i < words ? w[i] >> s : 0;
    if (s != 0 && i + 1 < words) v |= w[i + 1] << (64 - s);
    return v & ((uint64_t(1) << 53) - 1);
}

bool any_below(const uint64_t *w, int pos) {
    if (pos <= 0) return false;
    const int full = pos >> 6;
    for (int i = 0; i < full; ++i)
        if (w[i] != 0) return true;
    const int s = pos & 63;
    return s != 0 && (w[full] & ((uint64_t(1) << s) - 1)) != 0;
}

// The nonnegative integer w times 2^-scale, rounded to nearest double with
// ties to even, subnormals included (+Inf past the range).
double round_scaled(const uint64_t *w, int words, int scale) {
    const int t = top_bit(w, words);
    if (t < 0) return 0.0;
    const int unit = scale - 1074;  // the bit worth 2^-1074, >= 0
    int low = t - 52;
    if (low < unit) low = unit;
    uint64_t mant = bits_from(w, words, low);
    const bool half = bit_at(w, words, low - 1);
    const bool sticky = any_below(w, low - 1);
    if (half && (sticky || (mant & 1u))) ++mant;
    return std::ldexp(static_cast<double>(mant), low - scale);
}

void negate(uint64_t *w, int words) {
    uint64_t carry = 1;
    for (int i = 0; i < words; ++i) {
        const uint64_t v = ~w[i] + carry;
        carry = carry && v == 0;
        w[i] = v;
    }
}

void magnitude(const exact_sum &s, uint64_t *out) {
    std::memcpy(out, s.word, sizeof s.word);
    if (s.negative()) negate(out, kSumWords);
}

// out[0 .. 2 * words) = a * a.
void square(const uint64_t *a, int words, uint64_t *out) {
    std::memset(out, 0, sizeof(uint64_t) * 2 * words);
    for (int i = 0; i < words; ++i) {
        if (a[i] == 0) continue;
        unsigned __int128 carry = 0;
        for (int j = 0; j < words; ++j) {
            const unsigned __int128 t =
                static_cast<unsigned __int128>(a[i]) * a[j] + out[i + j] + carry;
            out[i + j] = static_cast<uint64_t>(t);
            carry = t >> 64;
        }
        for (int k = i + words; carry != 0 && k < 2 * words; ++k) {
            const unsigned __int128 t = static_cast<unsigned __int128>(out[k]) + carry;
            out[k] = static_cast<uint64_t>(t);
            carry = t >> 64;
        }
    }
}

// out (kWideWords) = a * n * 2^shift, a of kSumWords words.
void scale_by(const uint64_t *a, uint64_t n, int shift, uint64_t *out) {
    uint64_t prod[kSumWords + 1];
    unsigned __int128 carry = 0;
    for (int i = 0; i < kSumWords; ++i) {
        const unsigned __int128 t = static_cast<unsigned __int128>(a[i]) * n + carry;
        prod[i] = static_cast<uint64_t>(t);
        carry = t >> 64;
    }
    prod[kSumWords] = static_cast<uint64_t>(carry);
    std::memset(out, 0, sizeof(uint64_t) * kWideWords);
    const int words = shift >> 6, bits = shift & 63;
    for (int i = 0; i <= kSumWords; ++i) {
        const int at = i + words;
        if (at < kWideWords) out[at] |= prod[i] << bits;
        if (bits != 0 && at + 1 < kWideWords) out[at + 1] |= prod[i] >> (64 - bits);
    }
}

// a -= b; false (a unchanged) when b > a.
bool subtract(uint64_t *a, const uint64_t *b, int words) {
    for (int i = words - 1; i >= 0; --i) {
        if (a[i] != b[i]) {
            if (a[i] < b[i]) return false;
            break;
        }
    }
    uint64_t borrow = 0;
    for (int i = 0; i < words; ++i) {
        const uint64_t d = a[i] - b[i] - borrow;
        borrow = (a[i] < b[i]) || (a[i] == b[i] && borrow);
        a[i] = d;
    }
    return true;
}

bool same_bits(double a, double b) {
    return orvik_common::bits_of(a) == orvik_common::bits_of(b);
}

// Dekker's exact square without fused multiply-add: x * x == hi + lo
// whenever hi is finite and not subnormal. Keep the order of operations:
// the documented rule, and R's check of it, evaluate exactly this.
void exact_square(double x, double *hi, double *lo) {
    const double c = 134217729.0 * x;
    const double xh = c - (c - x);
    const double xl = x - xh;
    *hi = x * x;
    *lo = ((xh * xh - *hi) + (xh * xl + xh * xl)) + xl * xl;
}

}  // namespace

/* ------------------------------------------------------- exact sums */

void exact_sum::add(double x) {
    const uint64_t bits = orvik_common::bits_of(x);
    const uint64_t field = (bits >> 52) & 0x7ff;
    uint64_t mant = bits & ((uint64_t(1) << 52) - 1);
    if (field != 0) mant |= uint64_t(1) << 52;
    if (mant == 0) return;
    const int pos = field != 0 ? static_cast<int>(field) - 1 : 0;
    const int i = pos >> 6, s = pos & 63;
    const uint64_t lo = mant << s;
    const uint64_t hi = s != 0 ? mant >> (64 - s) : 0;
    if ((bits >> 63) == 0) {
        uint64_t v = word[i] + lo;
        uint64_t carry = v < lo;
        word[i] = v;
        v = word[i + 1] + hi;
        uint64_t c2 = v < hi;
        v += carry;
        c2 |= v < carry;
        word[i + 1] = v;
        for (int k = i + 2; c2 != 0 && k < kSumWords; ++k) c2 = ++word[k] == 0;
    } else {
        uint64_t borrow = word[i] < lo;
        word[i] -= lo;
        const uint64_t w1 = word[i + 1];
        uint64_t v = w1 - hi;
        uint64_t b2 = w1 < hi;
        b2 |= v < borrow;
        v -= borrow;
        word[i + 1] = v;
        for (int k = i + 2; b2 != 0 && k < kSumWords; ++k) b2 = word[k]-- == 0;
    }
}

void exact_sum::merge(const exact_sum &other) {
    uint64_t carry = 0;
    for (int i = 0; i < kSumWords; ++i) {
        const uint64_t a = word[i], b = other.word[i];
        const uint64_t v = a + b;
        const uint64_t c1 = v < a;
        const uint64_t r = v + carry;
        carry = c1 | (r < v);
        word[i] = r;
    }
}

double exact_sum::rounded() const {
    uint64_t mag[kSumWords];
    magnitude(*this, mag);
    const double r = round_scaled(mag, kSumWords, kSumScale);
    return negative() ? -r : r;
}

/* ----------------------------------------------------------- a cell */

void cell::clear() {
    values = pos_inf = neg_inf = sq_inf = 0;
    min = max = 0.0;
    min_set = max_set = -1;
    s1.clear();
    s2.clear();
}

void cell::observe(double x, int64_t set) {
    if (x != x) return;
    ++values;
    if (min_set < 0) {
        min = max = x;
        min_set = max_set = set;
    } else {
        if (value_below(x, min) || (same_bits(x, min) && set < min_set)) {
            min = x;
            min_set = set;
        }
        if (value_below(max, x) || (same_bits(x, max) && set < max_set)) {
            max = x;
            max_set = set;
        }
    }
    if (std::isinf(x)) {
        ++(x > 0 ? pos_inf : neg_inf);
        return;
    }
    s1.add(x);
    double hi, lo;
    exact_square(x, &hi, &lo);
    if (std::isinf(hi)) {
        ++sq_inf;
        return;
    }
    s2.add(hi);
    if (std::isfinite(lo)) s2.add(lo);
}

void cell::merge(const cell &other) {
    if (other.values == 0) return;
    if (values == 0) {
        *this = other;
        return;
    }
    values += other.values;
    pos_inf += other.pos_inf;
    neg_inf += other.neg_inf;
    sq_inf += other.sq_inf;
    if (value_below(other.min, min) || (same_bits(other.min, min) && other.min_set < min_set)) {
        min = other.min;
        min_set = other.min_set;
    }
    if (value_below(max, other.max) || (same_bits(other.max, max) && other.max_set < max_set)) {
        max = other.max;
        max_set = other.max_set;
    }
    s1.merge(other.s1);
    s2.merge(other.s2);
}

namespace {

// fl(D) for D = n * S2 - S1^2, 0 when D < 0.
double rounded_spread(const cell &c) {
    if (c.s2.negative()) return 0.0;
    uint64_t a[kSumWords];
    magnitude(c.s1, a);
    uint64_t sq[kWideWords] = {};
    square(a, kSumWords, sq);
    uint64_t d[kWideWords];
    scale_by(c.s2.word, static_cast<uint64_t>(c.values), kSumScale, d);
    if (!subtract(d, sq, kWideWords)) return 0.0;
    return round_scaled(d, kWideWords, kSquareScale);
}

}  // namespace

statistics finish(const cell &c) {
    const double nan = orvik_common::quiet_nan();
    statistics s{c.values, nan, -1, nan, -1, nan, nan};
    if (c.values == 0) return s;
    s.min = c.min;
    s.min_set = c.min_set;
    s.max = c.max;
    s.max_set = c.max_set;
    const double n = static_cast<double>(c.values);
    if (c.pos_inf > 0 || c.neg_inf > 0) {
        s.mean = c.neg_inf == 0 ? INFINITY : c.pos_inf == 0 ? -INFINITY : nan;
        return s;
    }
    s.mean = c.s1.rounded() / n;
    if (c.values < 2) return s;
    if (c.sq_inf > 0) {
        s.sd = INFINITY;
        return s;
    }
    s.sd = std::sqrt(rounded_spread(c) / (n * static_cast<double>(c.values - 1)));
    return s;
}

void table::observe_row(const double *row, int32_t m, int64_t set) {
    ++sets;
    if (cells.empty() && m > 0) {
        cell empty;
        empty.clear();
        cells.assign(static_cast<size_t>(m), empty);
    }
    for (int32_t e = 0; e < m; ++e) cells[static_cast<size_t>(e)].observe(row[e], set);
}

void table::merge(const table &other) {
    sets += other.sets;
    if (other.cells.empty()) return;
    if (cells.empty()) {
        cells = other.cells;
        return;
    }
    for (size_t e = 0; e < cells.size(); ++e) cells[e].merge(other.cells[e]);
}

}  // namespace ORVIK_HIDDEN
