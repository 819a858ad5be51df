/*
 * orvik_edge_summary.h - per-edge summaries of a sweep, accumulated set by
 * set as the sweep runs: how many sets give the edge a value, its smallest
 * and largest value with the first set attaining each, its mean and
 * standard deviation. The same cell serves a vertex's norm.
 *
 * The rule (docs/file-format.md states it for readers elsewhere):
 *  - a value is a number of a set's row; NaN is "no value", as in the
 *    multisets matrix, and is not counted;
 *  - min and max compare numerically with -0 below +0; of the sets giving
 *    the same bits, the one of smallest enumeration index is kept;
 *  - S1 is the exact sum of the finite values, S2 the exact sum of hi + lo
 *    for each finite x, where hi = fl(x * x) and lo is Dekker's error term
 *    computed without fused multiply-add (split with 134217729); both are
 *    held as fixed-point integers in units of 2^-1074, so adding and
 *    merging are exact and the order of sets, threads and shards cannot
 *    change a bit;
 *  - mean = fl(S1) / n, where fl is rounding to nearest, ties to even, and
 *    n is the number of values;
 *  - sd = sqrt(fl(D) / fl(n * (n - 1))) for n >= 2, where D = n * S2 - S1^2
 *    exactly (0 when negative), NaN for n < 2;
 *  - an infinite value counts in n, min and max, not in S1 or S2: the mean
 *    is then +Inf, -Inf or NaN (both signs) and sd NaN; a finite x whose
 *    square overflows makes sd +Inf.
 *
 * Memory: a cell's record is 608 bytes; a table keeps its cells split in
 * three parts (below), 656 bytes an edge, so a table of m edges takes
 * 656 * m bytes per thread of a sweep that keeps one, and the vertices'
 * table 656 * n.
 *
 * Internal header (C++ only, not installed); names have hidden visibility.
 * A cell or table belongs to one thread; merging reads the other only.
 */
#ifndef ORVIK_EDGE_SUMMARY_H
#define ORVIK_EDGE_SUMMARY_H

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "orvik_common.h"

namespace orvik_summary ORVIK_HIDDEN {

/* ------------------------------------------------------- exact sums */

// 2^-1074 .. 2^1024 of a double, 64 bits of headroom for 2^63 additions,
// and the sign: 2163 bits in 34 words.
constexpr int kSumWords = 34;

// A two's complement fixed-point integer in units of 2^-1074, little-endian
// 64-bit words: the exact sum of the finite doubles added to it.
struct exact_sum {
    uint64_t word[kSumWords];

    void clear() { std::memset(word, 0, sizeof word); }
    // Adds a finite double exactly; its sign decides addition or
    // subtraction. Infinite or NaN x must not reach here.
    void add(double x);
    // Adds magnitude * 2^pos (in units of 2^-1074), or subtracts it.
    void add_wide(int pos, unsigned __int128 magnitude, bool negative);
    void merge(const exact_sum &other);
    bool negative() const { return (word[kSumWords - 1] >> 63) != 0; }
    // The sum rounded to nearest double, ties to even (+-Inf past the range).
    double rounded() const;
};

/* ----------------------------------------------------------- a cell */

// The sums take most values through two 128-bit windows, anchored near the
// first value's bits: an edge's values rarely span more than a few
// binades, and an addition to a window is one shift and one add, where the
// full sums cost a carry chain each. Settling adds the windows into the
// sums (exactly: the windows are integers too) at least every
// kSettleEvery values and before anything reads the sums, so the record
// (a cell's fields up to s2) is the same however the values were split
// between windows and sums.
constexpr int32_t kSettleEvery = 1024;

// The windows of S1 and S2 (bit 0 at 2^(base - 1074); base -1 until the
// first value). A window is a 128-bit integer as two words, low first
// (S1's two's complement, S2's unsigned): added to word by word, it
// compiles to an add and an add with carry where a 128-bit type goes
// through memory. The values both windows take as they stand are those of
// exponent fields accept_lo .. accept_lo + accept_span - 1 (span 0 until
// both are anchored), so that most values need one test.
struct windows {
    uint64_t sum1[2];
    uint64_t sum2[2];
    int32_t base1;
    int32_t base2;
    int32_t accept_lo;
    int32_t accept_span;

    void clear() {
        sum1[0] = sum1[1] = 0;
        sum2[0] = sum2[1] = 0;
        base1 = base2 = -1;
        accept_lo = accept_span = 0;
    }
};

// What one edge (or vertex) has gathered over the sets seen. min_set and
// max_set are 0-based enumeration indices, -1 while no value was seen.
struct cell {
    int64_t values;     // numbers seen (NaN excluded)
    int64_t pos_inf;    // of them +Inf
    int64_t neg_inf;    // of them -Inf
    int64_t sq_inf;     // finite values whose square overflows
    double min;
    double max;
    int64_t min_set;
    int64_t max_set;
    exact_sum s1;
    exact_sum s2;
    // Not part of the record: the windows, and the finite values added to
    // them since they last settled (at most that many).
    windows win;
    int32_t pending;

    void clear();
    // Counts x of set `set`. Sets may come in any order.
    void observe(double x, int64_t set);
    // Adds what other gathered; the result does not depend on the order.
    void merge(const cell &other);
    // Moves the windows into s1 and s2.
    void settle();
};

// Whether two cells hold the same record (the windows settled).
bool same_record(const cell &a, const cell &b);

// -0 below +0, otherwise numeric; neither argument NaN.
inline bool value_below(double a, double b) {
    if (a < b) return true;
    if (a > b) return false;
    return std::signbit(a) && !std::signbit(b);
}

// The statistics a cell gives (the rule above). For no values, sets = 0
// and every other field NaN or -1.
struct statistics {
    int64_t sets;
    double min;
    int64_t min_set;
    double max;
    int64_t max_set;
    double mean;
    double sd;
};

statistics finish(const cell &c);

/* ------------------------------------------------------ a whole table */

// The vertex norms of one fitted set, as its fit left them. The set has a
// norm for every one of the n source vertices but the absent ones
// (absent[0..n_absent-1], ascending: a delta set's deleted vertices).
// With by_source, vertex v's norm is at[v * stride]; otherwise the norms
// are packed as a subgraph numbers its vertices, the i-th present vertex
// at at[i * stride]. A set that was not fitted has none (at null).
struct norm_view {
    const double *at = nullptr;
    int64_t stride = 1;
    const int32_t *absent = nullptr;
    int32_t n_absent = 0;
    int32_t n = 0;
    bool by_source = false;
};

// The cells of a table, each split in three parts so that a value touches
// one cache line of its edge's cell, not the 608 bytes of the whole:
//  - hot: what every value reads and writes, the extremes and the windows;
//  - firsts: the sets of the extremes, read only when a value has the
//    bits of one (a tie) and written when a value takes its place;
//  - cold: the counts and exact sums, touched only by a value outside the
//    windows' reach, an infinite value, no value (NaN, an absent vertex),
//    and settling.
// Read as whole cells (operator[], or as a vector) and assigned from
// them: the parts are the same record, kept apart. The cells count the
// rows they observe once for all: a cell's values are rows_ plus its
// cold.values_minus_rows, which each row without a value for it lowers;
// and all windows settle together every kSettleEvery rows (a row adds at
// most one value to a cell's windows). A cell's extremes are hot's, NaN
// while it has none.
class cell_columns {
public:
    bool empty() const { return hot_.empty(); }
    size_t size() const { return hot_.size(); }
    // The whole cell of edge e.
    cell operator[](size_t e) const;
    operator std::vector<cell>() const;
    cell_columns &operator=(const std::vector<cell> &cells);

    // m empty cells. Throws std::bad_alloc.
    void make(size_t m);
    // Cell e observes row[e] of set `set` for e < m <= size() (the rule
    // of cell::observe); the cells past m have no value in the row.
    void observe_row(const double *row, int32_t m, int64_t set);
    // Cell x observes vertex x's norm of set `set` (a set with norms,
    // norms.n <= size()).
    void observe_norms(const norm_view &norms, int64_t set);
    // Cell e becomes c.
    void set(size_t e, const cell &c);

private:
    struct alignas(64) hot_part {
        double min;
        double max;
        windows win;
    };
    static_assert(sizeof(hot_part) == 64, "a value touches one cache line of its cell");
    struct first_sets {
        int64_t min_set;
        int64_t max_set;
    };
    struct cold_part {
        int64_t values_minus_rows;
        int64_t pos_inf;
        int64_t neg_inf;
        int64_t sq_inf;
        exact_sum s1;
        exact_sum s2;
    };

    static void observe(hot_part &h, first_sets &f, cold_part &c, double x, int64_t set);
    // Counts a row observed; every kSettleEvery rows the windows settle.
    void row_done();

    std::vector<hot_part> hot_;
    std::vector<first_sets> firsts_;
    std::vector<cold_part> cold_;

public:
    // What one cell takes in a table (the sweep's admission counts it).
    static constexpr size_t kBytesPerCell =
        sizeof(hot_part) + sizeof(first_sets) + sizeof(cold_part);

private:
    int64_t rows_ = 0;          // the rows observed since make()
    int32_t since_settle_ = 0;  // of them since the windows last settled
};

// The cells of a sweep's m edges (or n vertices), made on the first row
// observed (a table that saw no set is empty, which means m empty cells).
struct table {
    cell_columns cells;
    int64_t sets = 0;  // the rows observed

    // Counts row[0..m-1] (NaN: no value) as set `set`. Throws
    // std::bad_alloc when the cells cannot be made.
    void observe_row(const double *row, int32_t m, int64_t set);
    // Counts the norms of set `set`, one cell per source vertex; a set
    // without norms counts nothing. Throws std::bad_alloc as observe_row.
    void observe_norms(const norm_view &norms, int64_t set);
    // Adds other's cells, edge by edge. Throws std::bad_alloc.
    void merge(const table &other);
};

}  // namespace ORVIK_HIDDEN

#endif /* ORVIK_EDGE_SUMMARY_H */
