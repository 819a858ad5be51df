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

#include <algorithm>
#include <cmath>
#include <cstddef>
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

// Branch-free on the common path: the value, shifted into place, is one
// signed 128-bit addend of words i and i + 1, and only a carry or borrow
// out of them (rare: the sum's higher words must be all ones or zeros)
// takes the loop. Values of random sign or exponent would otherwise
// mispredict a branch per addition.
void exact_sum::add(double x) {
    const uint64_t bits = orvik_common::bits_of(x);
    const uint64_t field = (bits >> 52) & 0x7ff;
    const uint64_t mant = (bits & ((uint64_t(1) << 52) - 1)) | (uint64_t(field != 0) << 52);
    const int pos = static_cast<int>(field) - (field != 0);
    const int i = pos >> 6;
    const uint64_t negative = (bits >> 63) & uint64_t(mant != 0);
    const unsigned __int128 flip = -static_cast<unsigned __int128>(negative);
    const unsigned __int128 v =
        ((static_cast<unsigned __int128>(mant) << (pos & 63)) ^ flip) + negative;
    const unsigned __int128 old =
        (static_cast<unsigned __int128>(word[i + 1]) << 64) | word[i];
    const unsigned __int128 sum = old + v;
    word[i] = static_cast<uint64_t>(sum);
    word[i + 1] = static_cast<uint64_t>(sum >> 64);
    // What reaches word i + 2: the carry out, plus all ones (-1) for a
    // negative addend's sign extension.
    const int carry = static_cast<int>(sum < old) - static_cast<int>(negative);
    if (carry > 0) {
        for (int k = i + 2; k < kSumWords && ++word[k] == 0; ++k) {
        }
    } else if (carry < 0) {
        for (int k = i + 2; k < kSumWords && word[k]-- == 0; ++k) {
        }
    }
}

void exact_sum::add_wide(int pos, unsigned __int128 magnitude, bool negative) {
    const int i = pos >> 6, s = pos & 63;
    const uint64_t lo = static_cast<uint64_t>(magnitude), hi = static_cast<uint64_t>(magnitude >> 64);
    uint64_t part[3] = {lo << s, s != 0 ? (lo >> (64 - s)) | (hi << s) : hi,
                        s != 0 ? hi >> (64 - s) : 0};
    if (!negative) {
        uint64_t carry = 0;
        for (int j = 0; j < 3 && i + j < kSumWords; ++j) {
            const uint64_t v = word[i + j] + part[j];
            const uint64_t c1 = v < part[j];
            word[i + j] = v + carry;
            carry = c1 | (word[i + j] < v);
        }
        for (int k = i + 3; carry != 0 && k < kSumWords; ++k) carry = ++word[k] == 0;
    } else {
        uint64_t borrow = 0;
        for (int j = 0; j < 3 && i + j < kSumWords; ++j) {
            const uint64_t w = word[i + j];
            const uint64_t v = w - part[j];
            const uint64_t b1 = w < part[j];
            word[i + j] = v - borrow;
            borrow = b1 | (v < borrow);
        }
        for (int k = i + 3; borrow != 0 && k < kSumWords; ++k) borrow = word[k]-- == 0;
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

namespace {

// Binades of x where Dekker's hi + lo is x * x exactly (no underflow, no
// overflow in the split): there the square goes in as the integer
// mant^2, and only outside them as the documented hi + lo. Both are the
// same number where both apply; keep the rule as hi + lo.
constexpr uint64_t kExactSquareLow = 1023 - 400;
constexpr uint64_t kExactSquareHigh = 1023 + 400;
// A window of 128 bits takes a value 2^d times its anchor for d in
// 0..kReach, with room for kSettleEvery additions: 53 + 57 + 10 < 127
// (signed), 106 + 11 + 10 < 128 (squares, unsigned).
constexpr int kReach1 = 57;
constexpr int kReach2 = 11;
constexpr int kBelow1 = 24;  // how far below the first value the anchor lies
constexpr int kBelow2 = 5;

// A window's two words as one integer, and the addition of one.
struct words {
    uint64_t lo, hi;
};
inline unsigned __int128 value_of(const uint64_t *w) {
    return (static_cast<unsigned __int128>(w[1]) << 64) | w[0];
}
inline void add_words(uint64_t *w, words v) {
    const uint64_t lo = w[0] + v.lo;
    w[1] += v.hi + (lo < v.lo);
    w[0] = lo;
}
inline void add_words(uint64_t *w, unsigned __int128 v) {
    add_words(w, words{static_cast<uint64_t>(v), static_cast<uint64_t>(v >> 64)});
}

// v * 2^d for 0 <= d < 64 as two words (two's complement for signed v),
// by 64-bit shifts: a 128-bit shift by any count costs a test and two
// moves more. The result fits (the windows' reach).
inline words shifted_below_64(int64_t v, int d) {
    return words{static_cast<uint64_t>(v) << d, static_cast<uint64_t>((v >> (63 - d)) >> 1)};
}
inline words shifted_below_64(unsigned __int128 v, int d) {
    const uint64_t lo = static_cast<uint64_t>(v), hi = static_cast<uint64_t>(v >> 64);
    return words{lo << d, (hi << d) | ((lo >> (63 - d)) >> 1)};
}

// The exponent fields of the values both windows take as they stand
// (windows::accept_lo, accept_span): a normal x of field f has pos = f - 1,
// d1 = f - 1 - base1 in 0..kReach1, d2 = 2f - 1076 - base2 in 0..kReach2,
// and its square exact (f in kExactSquareLow..kExactSquareHigh).
void accept_both(windows &w) {
    w.accept_lo = w.accept_span = 0;
    if (w.base1 < 0 || w.base2 < 0) return;
    const int lo = std::max({static_cast<int>(kExactSquareLow), w.base1 + 1, (w.base2 + 1077) / 2});
    const int hi = std::min({static_cast<int>(kExactSquareHigh), w.base1 + 1 + kReach1,
                             (w.base2 + 1076 + kReach2) / 2});
    if (hi < lo) return;
    w.accept_lo = lo;
    w.accept_span = hi - lo + 1;
}

// add_to_sums for the values its fast path leaves: zeros, the first
// value, values outside the windows' reach or the exact squares' binades.
__attribute__((noinline)) void add_to_sums_rest(windows &w, exact_sum &s1, exact_sum &s2,
                                                int64_t &sq_inf, double x) {
    const uint64_t bits = orvik_common::bits_of(x);
    const uint64_t field = (bits >> 52) & 0x7ff;
    const uint64_t mant = (bits & ((uint64_t(1) << 52) - 1)) | (uint64_t(field != 0) << 52);
    if (mant == 0) return;  // +-0 adds nothing to either sum
    const int pos = static_cast<int>(field) - (field != 0);
    const bool negative = (bits >> 63) != 0;
    if (w.base1 < 0) {
        w.base1 = pos > kBelow1 ? pos - kBelow1 : 0;
        accept_both(w);
    }
    const int d1 = pos - w.base1;
    if (d1 >= 0 && d1 <= kReach1) {
        const __int128 v = static_cast<__int128>(static_cast<unsigned __int128>(mant) << d1);
        add_words(w.sum1, negative ? -static_cast<unsigned __int128>(v)
                                   : static_cast<unsigned __int128>(v));
    } else {
        s1.add(x);
    }
    if (field >= kExactSquareLow && field <= kExactSquareHigh) {
        const int p2 = 2 * pos - 1074;
        if (w.base2 < 0) {
            w.base2 = p2 - kBelow2;
            accept_both(w);
        }
        const int d2 = p2 - w.base2;
        const unsigned __int128 square = static_cast<unsigned __int128>(mant) * mant;
        if (d2 >= 0 && d2 <= kReach2) {
            add_words(w.sum2, square << d2);
        } else {
            s2.add_wide(p2, square, false);
        }
        return;
    }
    double hi, lo;
    exact_square(x, &hi, &lo);
    if (std::isinf(hi)) {
        ++sq_inf;
        return;
    }
    s2.add(hi);
    if (std::isfinite(lo)) s2.add(lo);
}

// Adds finite x to S1 and S2 through the windows w; s1, s2 and sq_inf are
// touched only when a window cannot take x (or its square overflows). The
// fast path is add_to_sums_rest's for a value both windows take (its
// field accepted, accept_both), written without its branches.
inline void add_to_sums(windows &w, exact_sum &s1, exact_sum &s2, int64_t &sq_inf, double x) {
    const uint64_t bits = orvik_common::bits_of(x);
    const int field = static_cast<int>((bits >> 52) & 0x7ff);
    if (static_cast<uint32_t>(field - w.accept_lo) < static_cast<uint32_t>(w.accept_span)) {
        const int d1 = field - 1 - w.base1;
        const int d2 = 2 * field - 1076 - w.base2;
        const uint64_t mant = (bits & ((uint64_t(1) << 52) - 1)) | (uint64_t(1) << 52);
        const int64_t sign = -static_cast<int64_t>(bits >> 63);
        const int64_t signed_mant = (static_cast<int64_t>(mant) ^ sign) - sign;
        add_words(w.sum1, shifted_below_64(signed_mant, d1));
        const unsigned __int128 square = static_cast<unsigned __int128>(mant) * mant;
        add_words(w.sum2, shifted_below_64(square, d2));
        return;
    }
    add_to_sums_rest(w, s1, s2, sq_inf, x);
}

// Moves the windows w into s1 and s2.
void settle_windows(windows &w, exact_sum &s1, exact_sum &s2) {
    const unsigned __int128 sum1 = value_of(w.sum1), sum2 = value_of(w.sum2);
    if (sum1 != 0) {
        const bool negative = (w.sum1[1] >> 63) != 0;
        const unsigned __int128 magnitude = negative ? -sum1 : sum1;
        s1.add_wide(w.base1, magnitude, negative);
    }
    if (sum2 != 0) s2.add_wide(w.base2, sum2, false);
    w.sum1[0] = w.sum1[1] = 0;
    w.sum2[0] = w.sum2[1] = 0;
}

// Whether x of set `set` takes the place of the minimum (maximum) `kept`
// of set kept_set: below (above) it, or of the same bits and an earlier
// set. kept_set is read only on a tie of bits.
inline bool takes_min(double x, int64_t set, double kept, const int64_t &kept_set) {
    return value_below(x, kept) || (same_bits(x, kept) && set < kept_set);
}
inline bool takes_max(double x, int64_t set, double kept, const int64_t &kept_set) {
    return value_below(kept, x) || (same_bits(x, kept) && set < kept_set);
}

// Keeps x of set `set` as the minimum or maximum where it takes its place;
// min and max hold a value. Most values lie strictly between them and
// change neither: one test, and the sets are not read.
inline void keep_extremes(double x, int64_t set, double &min, double &max, int64_t &min_set,
                          int64_t &max_set) {
    if (x > min && x < max) return;
    if (takes_min(x, set, min, min_set)) {
        min = x;
        min_set = set;
    }
    if (takes_max(x, set, max, max_set)) {
        max = x;
        max_set = set;
    }
}

}  // namespace

void cell::clear() {
    values = pos_inf = neg_inf = sq_inf = 0;
    min = max = 0.0;
    min_set = max_set = -1;
    s1.clear();
    s2.clear();
    win.clear();
    pending = 0;
}

void cell::settle() {
    settle_windows(win, s1, s2);
    pending = 0;
}

bool same_record(const cell &a, const cell &b) {
    cell x = a, y = b;
    x.settle();
    y.settle();
    return std::memcmp(&x, &y, offsetof(cell, win)) == 0;
}

void cell::observe(double x, int64_t set) {
    if (x != x) return;
    ++values;
    if (min_set < 0) {
        min = max = x;
        min_set = max_set = set;
    } else {
        keep_extremes(x, set, min, max, min_set, max_set);
    }
    if (std::isinf(x)) {
        ++(x > 0 ? pos_inf : neg_inf);
        return;
    }
    add_to_sums(win, s1, s2, sq_inf, x);
    if (++pending == kSettleEvery) settle();
}

void cell::merge(const cell &other) {
    if (other.values == 0) return;
    if (values == 0) {
        *this = other;
        settle();
        return;
    }
    settle();
    values += other.values;
    pos_inf += other.pos_inf;
    neg_inf += other.neg_inf;
    sq_inf += other.sq_inf;
    if (takes_min(other.min, other.min_set, min, min_set)) {
        min = other.min;
        min_set = other.min_set;
    }
    if (takes_max(other.max, other.max_set, max, max_set)) {
        max = other.max;
        max_set = other.max_set;
    }
    cell theirs = other;
    theirs.settle();
    s1.merge(theirs.s1);
    s2.merge(theirs.s2);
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

statistics finish(const cell &settled_or_not) {
    cell c = settled_or_not;
    c.settle();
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

/* ------------------------------------------------------ a whole table */

cell cell_columns::operator[](size_t e) const {
    const hot_part &h = hot_[e];
    const cold_part &c = cold_[e];
    cell out;
    out.values = rows_ + c.values_minus_rows;
    out.pos_inf = c.pos_inf;
    out.neg_inf = c.neg_inf;
    out.sq_inf = c.sq_inf;
    const bool seen = h.min == h.min;
    out.min = seen ? h.min : 0.0;
    out.max = seen ? h.max : 0.0;
    out.min_set = seen ? firsts_[e].min_set : -1;
    out.max_set = seen ? firsts_[e].max_set : -1;
    out.s1 = c.s1;
    out.s2 = c.s2;
    out.win = h.win;
    out.pending = since_settle_;  // at least the values its windows hold
    return out;
}

cell_columns::operator std::vector<cell>() const {
    std::vector<cell> out;
    out.reserve(size());
    for (size_t e = 0; e < size(); ++e) out.push_back((*this)[e]);
    return out;
}

cell_columns &cell_columns::operator=(const std::vector<cell> &cells) {
    make(cells.size());
    for (size_t e = 0; e < cells.size(); ++e) set(e, cells[e]);
    return *this;
}

void cell_columns::make(size_t m) {
    hot_part h;
    h.min = h.max = orvik_common::quiet_nan();
    h.win.clear();
    cold_part c;
    c.values_minus_rows = c.pos_inf = c.neg_inf = c.sq_inf = 0;
    c.s1.clear();
    c.s2.clear();
    hot_.assign(m, h);
    firsts_.assign(m, first_sets{-1, -1});
    cold_.assign(m, c);
    rows_ = 0;
    since_settle_ = 0;
}

// The cell comes in settled: the windows then hold no more values than
// the rows since they last settled here.
void cell_columns::set(size_t e, const cell &unsettled) {
    cell from = unsettled;
    from.settle();
    hot_part &h = hot_[e];
    cold_part &c = cold_[e];
    const bool seen = from.values > 0;
    h.min = seen ? from.min : orvik_common::quiet_nan();
    h.max = seen ? from.max : orvik_common::quiet_nan();
    h.win = from.win;
    firsts_[e] = first_sets{from.min_set, from.max_set};
    c.values_minus_rows = from.values - rows_;
    c.pos_inf = from.pos_inf;
    c.neg_inf = from.neg_inf;
    c.sq_inf = from.sq_inf;
    c.s1 = from.s1;
    c.s2 = from.s2;
}

void cell_columns::row_done() {
    ++rows_;
    if (++since_settle_ < kSettleEvery) return;
    for (size_t e = 0; e < hot_.size(); ++e) settle_windows(hot_[e].win, cold_[e].s1, cold_[e].s2);
    since_settle_ = 0;
}

// cell::observe on the parts: the same rule, with the count kept by the
// rows (row_done). A value strictly between the extremes (most of them)
// is neither NaN nor infinite, nor the first, and changes no extreme: one
// test passes it on to the windows.
inline void cell_columns::observe(hot_part &h, first_sets &f, cold_part &c, double x,
                                  int64_t set) {
    if (!(x > h.min && x < h.max)) {
        if (x != x) {
            --c.values_minus_rows;
            return;
        }
        if (h.min != h.min) {
            h.min = h.max = x;
            f = first_sets{set, set};
        } else {
            keep_extremes(x, set, h.min, h.max, f.min_set, f.max_set);
        }
        if (std::isinf(x)) {
            ++(x > 0 ? c.pos_inf : c.neg_inf);
            return;
        }
    }
    add_to_sums(h.win, c.s1, c.s2, c.sq_inf, x);
}

// The parts' addresses are read once: the compiler cannot tell that the
// cells' stores leave the vectors alone.
void cell_columns::observe_row(const double *row, int32_t m, int64_t set) {
    hot_part *hot = hot_.data();
    first_sets *firsts = firsts_.data();
    cold_part *cold = cold_.data();
    for (int32_t e = 0; e < m; ++e) observe(hot[e], firsts[e], cold[e], row[e], set);
    for (size_t e = static_cast<size_t>(m); e < size(); ++e) --cold[e].values_minus_rows;
    row_done();
}

void cell_columns::observe_norms(const norm_view &v, int64_t set) {
    hot_part *hot = hot_.data();
    first_sets *firsts = firsts_.data();
    cold_part *cold = cold_.data();
    int32_t gone = 0;
    for (int32_t x = 0; x < v.n; ++x) {
        if (gone < v.n_absent && v.absent[gone] == x) {
            ++gone;
            --cold[x].values_minus_rows;
            continue;
        }
        const int64_t at = v.by_source ? x : x - gone;
        observe(hot[x], firsts[x], cold[x], v.at[at * v.stride], set);
    }
    for (size_t x = static_cast<size_t>(v.n); x < size(); ++x) --cold[x].values_minus_rows;
    row_done();
}

void table::observe_row(const double *row, int32_t m, int64_t set) {
    ++sets;
    if (cells.empty() && m > 0) cells.make(static_cast<size_t>(m));
    cells.observe_row(row, m, set);
}

void table::observe_norms(const norm_view &v, int64_t set) {
    if (!v.at) return;
    ++sets;
    if (cells.empty() && v.n > 0) cells.make(static_cast<size_t>(v.n));
    cells.observe_norms(v, set);
}

void table::merge(const table &other) {
    sets += other.sets;
    if (other.cells.empty()) return;
    if (cells.empty()) {
        cells = other.cells;
        return;
    }
    for (size_t e = 0; e < cells.size(); ++e) {
        cell mine = cells[e];
        mine.merge(other.cells[e]);
        cells.set(e, mine);
    }
}

}  // namespace ORVIK_HIDDEN
