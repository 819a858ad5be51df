/*
 * orvik_hist_pack.h - the compact form in which a worker process hands a
 * sorted histogram (value and count columns) back to the session: the
 * numbers as the gaps between their order keys, in blocks of 16 of one
 * byte width each (four or five bytes a value where the columns take
 * sixteen), the counts beside them in a width of their own (none when all
 * are 1); the NaN entries, if any, as they are.
 *
 * Layout, every number little-endian:
 *    0  "ORVKPACK"      8  numbers (uint64)    16  NaN entries (uint64)
 *   24  bytes of the number blocks (uint64)
 *   32  the number blocks, 16 numbers each (the last may hold fewer): a
 *       byte of widths (gaps' bytes in the low four bits, counts' in the
 *       high four, 0 to 8 each, counts' 0 meaning every count is 1), then
 *       the gaps, each from the previous number's order key (from 0 for
 *       the first number), then the counts
 *       then per NaN entry: its bits (8 bytes) and its count (8 bytes)
 *
 * Invariants: the numbers come first, each order key above the one before
 * (a histogram holds each number once, ascending), then the NaN entries in
 * the order they were given; counts are whole numbers from 0 to 2^63 - 1.
 * Columns that are not so (or hold a count of -0) are not packed
 * (pack_size() says so) and travel as they are. Decoding gives back the
 * columns bit for bit; it reads only within the bytes it is given, and
 * refuses blocks that are short, long, or whose numbers would not ascend.
 * The same decoder writes value and count columns or a flat pair array
 * (the value's bits and an int64 count per entry), the form the sweep's
 * merge of sorted runs reads.
 *
 * Internal header (C++ only, no R, no allocation); pure functions, safe
 * from any thread on distinct outputs.
 */
#ifndef ORVIK_HIST_PACK_H
#define ORVIK_HIST_PACK_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "orvik_common.h"
#include "orvik_value_order.h"

namespace orvik_hist_pack ORVIK_HIDDEN {

constexpr size_t kHeaderBytes = 32;
constexpr char kMagic[9] = "ORVKPACK";
constexpr size_t kNanEntryBytes = 16;
constexpr size_t kBlock = 16;

inline void put64(unsigned char *p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

inline uint64_t get64(const unsigned char *p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

/* The low width bytes of v at p. */
inline void put_bytes(unsigned char *p, uint64_t v, unsigned width) {
    for (unsigned i = 0; i < width; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

inline uint64_t get_bytes(const unsigned char *p, unsigned width) {
    uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

/* get_bytes() for p with 8 bytes readable: one load and a mask, where the
   loop of bytes takes a branch per byte. */
inline uint64_t get_bytes_wide(const unsigned char *p, unsigned width) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return width >= 8 ? v : v & ((uint64_t(1) << (8 * width)) - 1);
#else
    return get_bytes(p, width);
#endif
}

inline unsigned width_of(uint64_t v) {
    unsigned w = 0;
    for (; v != 0; v >>= 8) ++w;
    return w;
}

inline uint64_t bits_at(const double *values, size_t i) {
    uint64_t b;
    std::memcpy(&b, &values[i], sizeof b);
    return b;
}

/* A count that comes back as the same double: whole, from 0 to 2^63 - 1,
   and not -0. */
inline bool packable_count(double c) {
    return orvik_value_order::whole_count(c) && !std::signbit(c);
}

/* The widths byte of the block of numbers [from, to) whose first number
   follows order key last. */
inline unsigned block_widths(const double *values, const double *counts, size_t from, size_t to,
                             uint64_t last) {
    uint64_t gaps = 0, other = 0;
    for (size_t i = from; i < to; ++i) {
        const uint64_t key = orvik_value_order::order_key(bits_at(values, i));
        gaps |= key - last;
        last = key;
        if (counts[i] != 1) other |= static_cast<uint64_t>(counts[i]) | (uint64_t(1) << 63);
    }
    const unsigned count_width = other == 0 ? 0 : width_of(other & ~(uint64_t(1) << 63));
    /* a block whose counts are 0 and 1 alone still needs a byte each */
    return width_of(gaps) | ((other == 0 ? 0 : (count_width == 0 ? 1 : count_width)) << 4);
}

inline size_t block_bytes(unsigned widths, size_t n) {
    return 1 + n * ((widths & 15) + (widths >> 4));
}

/* The packed size of n entries, or 0 when they cannot be packed (out of
   the order above, or a count packable_count() refuses). *numbers is set
   to how many entries are numbers. */
inline size_t pack_size(const double *values, const double *counts, size_t n, size_t *numbers) {
    size_t i = 0;
    uint64_t last = 0;
    for (; i < n; ++i) {
        const uint64_t b = bits_at(values, i);
        if (orvik_value_order::is_nan_bits(b)) break;
        const uint64_t key = orvik_value_order::order_key(b);
        if ((i > 0 && key <= last) || !packable_count(counts[i])) return 0;
        last = key;
    }
    *numbers = i;
    for (; i < n; ++i)
        if (!orvik_value_order::is_nan_bits(bits_at(values, i)) || !packable_count(counts[i]))
            return 0;
    size_t bytes = kHeaderBytes + (n - *numbers) * kNanEntryBytes;
    last = 0;
    for (size_t from = 0; from < *numbers; from += kBlock) {
        const size_t to = from + kBlock < *numbers ? from + kBlock : *numbers;
        bytes += block_bytes(block_widths(values, counts, from, to, last), to - from);
        last = orvik_value_order::order_key(bits_at(values, to - 1));
    }
    return bytes;
}

/* Writes the n entries, numbers of them numbers, into out (pack_size()
   bytes, which it must have accepted). */
inline void pack(const double *values, const double *counts, size_t n, size_t numbers,
                 size_t bytes, unsigned char *out) {
    const size_t stream = bytes - kHeaderBytes - (n - numbers) * kNanEntryBytes;
    std::memcpy(out, kMagic, 8);
    put64(out + 8, numbers);
    put64(out + 16, n - numbers);
    put64(out + 24, stream);
    unsigned char *p = out + kHeaderBytes;
    uint64_t last = 0;
    for (size_t from = 0; from < numbers; from += kBlock) {
        const size_t to = from + kBlock < numbers ? from + kBlock : numbers;
        const unsigned widths = block_widths(values, counts, from, to, last);
        const unsigned gap_width = widths & 15, count_width = widths >> 4;
        *p++ = static_cast<unsigned char>(widths);
        for (size_t i = from; i < to; ++i, p += gap_width) {
            const uint64_t key = orvik_value_order::order_key(bits_at(values, i));
            put_bytes(p, key - last, gap_width);
            last = key;
        }
        if (count_width != 0)
            for (size_t i = from; i < to; ++i, p += count_width)
                put_bytes(p, static_cast<uint64_t>(counts[i]), count_width);
    }
    for (size_t i = numbers; i < n; ++i, p += kNanEntryBytes) {
        put64(p, bits_at(values, i));
        put64(p + 8, static_cast<uint64_t>(counts[i]));
    }
}

/* The number of entries of a packed histogram of bytes bytes, or -1 when
   its header is not one or does not fit its size. */
inline int64_t packed_entries(const unsigned char *in, size_t bytes) {
    if (bytes < kHeaderBytes || std::memcmp(in, kMagic, 8) != 0) return -1;
    const uint64_t numbers = get64(in + 8), nans = get64(in + 16), stream = get64(in + 24);
    const uint64_t room = bytes - kHeaderBytes;
    /* every number takes a byte at least: each gap is 1 or more (the
       first, a key of 0, would be a NaN), so no width is 0 */
    if (stream > room || numbers > stream || nans > (room - stream) / kNanEntryBytes ||
        nans * kNanEntryBytes != room - stream)
        return -1;
    return static_cast<int64_t>(numbers + nans);
}

/* Decodes a packed histogram (packed_entries() accepted it) entry by entry
   into out, which takes out.put(i, bits, count) for entry i; false when its
   blocks are malformed (short, long, a width past 8, a number that does not
   ascend or is a NaN, a count past 2^63 - 1). */
template <class Out>
inline bool decode(const unsigned char *in, Out out) {
    const uint64_t numbers = get64(in + 8), nans = get64(in + 16), stream = get64(in + 24);
    const unsigned char *p = in + kHeaderBytes, *end = p + stream;
    uint64_t last = 0, first_bits = 0, last_bits = 0;
    for (uint64_t from = 0; from < numbers; from += kBlock) {
        const uint64_t to = from + kBlock < numbers ? from + kBlock : numbers;
        if (p == end) return false;
        const unsigned widths = *p++;
        const unsigned gap_width = widths & 15, count_width = widths >> 4;
        if (gap_width > 8 || count_width > 8 ||
            static_cast<size_t>(end - p) < block_bytes(widths, to - from) - 1)
            return false;
        const unsigned char *count_at = p + (to - from) * gap_width;
        /* the block's bytes and 8 more lie within the stream: wide loads */
        const bool wide = static_cast<size_t>(end - p) >= block_bytes(widths, to - from) - 1 + 8;
        for (uint64_t i = from; i < to; ++i, p += gap_width) {
            const uint64_t gap = wide ? get_bytes_wide(p, gap_width) : get_bytes(p, gap_width);
            if ((i > 0 && gap == 0) || gap > ~last) return false;
            last += gap;
            const uint64_t b = orvik_value_order::bits_of_order_key(last);
            uint64_t count = 1;
            if (count_width != 0) {
                count = wide ? get_bytes_wide(count_at, count_width)
                             : get_bytes(count_at, count_width);
                count_at += count_width;
                if (count >> 63) return false;
            }
            if (i == 0) first_bits = b;
            last_bits = b;
            out.put(i, b, count);
        }
        p = count_at;
    }
    /* The keys of the numbers lie between those of -Inf and +Inf, the NaNs'
       outside: ascending keys are numbers when the first and last are. */
    if (p != end || (numbers > 0 && (orvik_value_order::is_nan_bits(first_bits) ||
                                     orvik_value_order::is_nan_bits(last_bits))))
        return false;
    for (uint64_t i = numbers; i < numbers + nans; ++i, p += kNanEntryBytes) {
        const uint64_t b = get64(p), count = get64(p + 8);
        if (!orvik_value_order::is_nan_bits(b) || count >> 63) return false;
        out.put(i, b, count);
    }
    return true;
}

/* Where decode() puts entries: value and count columns. */
struct column_out {
    double *values;
    double *counts;
    void put(uint64_t i, uint64_t bits, uint64_t count) const {
        std::memcpy(&values[i], &bits, sizeof bits);
        counts[i] = static_cast<double>(count);
    }
};

/* Where decode() puts entries: a flat pair array (bits, int64 count), the
   form the sweep's own merge of sorted runs reads. */
struct pair_out {
    orvik_value_order::keyed_pair *pairs;
    void put(uint64_t i, uint64_t bits, uint64_t count) const {
        pairs[i] = orvik_value_order::keyed_pair{bits, static_cast<int64_t>(count)};
    }
};

/* decode() into value and count columns. */
inline bool unpack(const unsigned char *in, double *values, double *counts) {
    return decode(in, column_out{values, counts});
}

/* decode() into a flat pair array of packed_entries() pairs. */
inline bool unpack_pairs(const unsigned char *in, orvik_value_order::keyed_pair *pairs) {
    return decode(in, pair_out{pairs});
}

}  // namespace ORVIK_HIDDEN

#endif /* ORVIK_HIST_PACK_H */
