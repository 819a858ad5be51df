/*
 * orvik_store_hist.cpp - histogram files: the header's fields, the writer,
 * the checked block reader, and the streaming k-way merge of several files
 * into one (orvik_store_format.h holds the layout).
 *
 * Invariants:
 *  - a file is trusted only after its magic, version, flags, field ranges,
 *    exact size and trailer have been checked; pair data is read only
 *    within the size the header implies;
 *  - every pair written or verified may follow the one before it
 *    (orvik_value_order.h's may_follow), and the merge is that header's
 *    merge_runs, so a merged file holds the same entries as the library's
 *    in-memory merge of the same histograms;
 *  - memory is one block per input plus one output block, whatever the
 *    number of pairs, and with a team a small block per checking thread.
 *
 * A merge with a team of threads merges on the calling thread (which alone
 * polls the progress hook) while the other threads check the inputs, each
 * through positional reads of the input's own open file, so the pairs
 * checked are the pairs merged; its result, the file written or the fault
 * reported, is the one-thread merge's for every input with at most one
 * fault (with several, the first input's fault is the one reported).
 *
 * No C++ exception leaves this file: the only allocations are malloc'd
 * blocks (or a nothrow array) whose failure is a status. Reentrant.
 */
#include <atomic>
#include <cstring>
#include <new>

#include "orvik_omp.h"
#include "orvik_store.h"
#include "orvik_store_file.h"
#include "orvik_store_format.h"
#include "orvik_store_internal.h"
#include "orvik_value_order.h"

namespace {

using namespace orvik_store_format;
using orvik_store_file::block_memory;
using orvik_store_file::sealed_reader;
using orvik_store_file::temp_file;
using orvik_value_order::add_counts;
using orvik_value_order::may_follow;

constexpr int64_t kDefaultBlock = 65536;
/* The largest block a merge may be asked for (256 MB per input). */
constexpr int64_t kMostBlock = int64_t(1) << 24;
constexpr int64_t kMaxPairs = max_entries(kPairSize);
/* The block of a thread that checks an input beside the merge (64 KB). */
constexpr int64_t kApartBlock = 4096;

/* ------------------------------------------------------------ header */

/* The header fields a writer may be given. */
bool header_fields_ok(const orvik_store_header_t &h) {
    if ((h.flags & ~ORVIK_STORE_FLAG_SETS_KNOWN) != 0) return false;
    if (!sweep_fields_ok(h) || h.shard < 0 || h.shard > h.shards) return false;
    return (h.flags & ORVIK_STORE_FLAG_SETS_KNOWN) ? h.n_sets >= 0 : h.n_sets == -1;
}

void encode_header(const orvik_store_header_t &h, int64_t n_pairs, uint64_t total,
                   unsigned char *out) {
    std::memset(out, 0, kHeaderSize);
    std::memcpy(out + header::kMagic, kHistMagic, kMagicSize);
    put32(out + header::kVersion, ORVIK_STORE_VERSION);
    put32(out + header::kFlags, h.flags);
    put64(out + header::kEntries, static_cast<uint64_t>(n_pairs));
    put64(out + header::kTotal, total);
    encode_sweep_fields(h, out);
}

int decode_header(const unsigned char *in, orvik_store_header_t *h) {
    if (std::memcmp(in + header::kMagic, kHistMagic, kMagicSize) != 0)
        return ORVIK_STORE_ERR_HEADER;
    std::memset(h, 0, sizeof *h);
    h->version = get32(in + header::kVersion);
    if (!version_read(h->version, ORVIK_STORE_VERSION)) return ORVIK_STORE_ERR_HEADER;
    h->flags = get32(in + header::kFlags);
    const uint64_t pairs = get64(in + header::kEntries);
    if (pairs > static_cast<uint64_t>(kMaxPairs)) return ORVIK_STORE_ERR_HEADER;
    h->n_pairs = static_cast<int64_t>(pairs);
    h->total_count = get64(in + header::kTotal);
    if (!decode_sweep_fields(in, h->version, h) || !header_fields_ok(*h))
        return ORVIK_STORE_ERR_HEADER;
    return ORVIK_STORE_OK;
}

inline void encode_pair(unsigned char *p, uint64_t bits, int64_t count) {
    put64(p, bits);
    put64(p + 8, static_cast<uint64_t>(count));
}
inline uint64_t pair_bits(const unsigned char *p) { return get64(p); }
inline int64_t pair_count(const unsigned char *p) { return static_cast<int64_t>(get64(p + 8)); }

/* may_follow() with one comparison of order keys when neither entry is a
   NaN (two numbers of one key are one number, which may not repeat); the
   full rule otherwise. */
inline bool pair_may_follow(uint64_t last_bits, int64_t last_count, uint64_t bits,
                            int64_t count) {
    if (orvik_value_order::is_nan_bits(bits) || orvik_value_order::is_nan_bits(last_bits))
        return may_follow(last_bits, last_count, bits, count);
    return orvik_value_order::order_key(last_bits) < orvik_value_order::order_key(bits);
}

/* ------------------------------------------------------------ writer */

/* Writes the pairs it is handed in blocks to a temporary file, checking
   their order and keeping the total as it goes; commit() writes the final
   header and trailer and renames. */
class writer {
public:
    int open(const char *path, const orvik_store_header_t &h, int64_t block) {
        if (!header_fields_ok(h)) return ORVIK_STORE_ERR_ARGUMENT;
        header_ = h;
        int status = file_.name(path);
        if (status != ORVIK_STORE_OK) return status;
        block_ = block;
        buffer_.p = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(block) * kPairSize));
        if (!buffer_.p) return ORVIK_STORE_ERR_MEMORY;
        return file_.create();
    }

    /* Appends one entry; checks it follows the last one. The body's
       checksum is kept entry by entry, where its multiplications overlap
       the caller's work, rather than over each block as it is written. */
    int push(uint64_t bits, int64_t count) {
        if (count < 0) return ORVIK_STORE_ERR_ORDER;
        if (n_ > 0 && !pair_may_follow(last_bits_, last_count_, bits, count))
            return ORVIK_STORE_ERR_ORDER;
        if (n_ == kMaxPairs) return ORVIK_STORE_ERR_ARGUMENT;
        encode_pair(buffer_.p + kPairSize * used_, bits, count);
        hash_ = (((hash_ ^ bits) * kHashPrime) ^ static_cast<uint64_t>(count)) * kHashPrime;
        last_bits_ = bits;
        last_count_ = count;
        total_ = static_cast<uint64_t>(add_counts(static_cast<int64_t>(total_), count));
        ++n_;
        if (++used_ == block_) return flush();
        return ORVIK_STORE_OK;
    }

    int commit() {
        int status = flush();
        if (status != ORVIK_STORE_OK) return status;
        unsigned char head[kHeaderSize];
        encode_header(header_, n_, total_, head);
        return file_.seal(head, static_cast<uint64_t>(n_), total_);
    }

private:
    int flush() {
        const size_t bytes = static_cast<size_t>(used_) * kPairSize;
        used_ = 0;
        return bytes == 0 ? ORVIK_STORE_OK : file_.write_hashed_body(buffer_.p, bytes, hash_);
    }

    orvik_store_header_t header_{};
    temp_file file_;
    block_memory buffer_;
    int64_t block_ = kDefaultBlock;
    int64_t used_ = 0;
    int64_t n_ = 0;
    uint64_t total_ = 0;
    uint64_t last_bits_ = 0;
    int64_t last_count_ = 0;
    uint64_t hash_ = kHashStart;
};

/* ------------------------------------------------------------ reader */

/* One checked file, read pair by pair through a block buffer: a run of
   orvik_value_order::merge_runs. In verify mode every pair is checked
   against the one before it as it is passed, and end_verify() checks the
   sum and the checksum once all have been. */
class reader {
public:
    int open(const char *path, int64_t block) {
        int status = file_.open(path, kHistMagic);
        if (status != ORVIK_STORE_OK) return status;
        if ((status = decode_header(file_.head(), &header_)) != ORVIK_STORE_OK) return status;
        status = file_.check_extent(header_.n_pairs, kPairSize, header_.total_count);
        if (status != ORVIK_STORE_OK) return status;
        block_ = block;
        buffer_.p = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(block) * kPairSize));
        if (!buffer_.p) return ORVIK_STORE_ERR_MEMORY;
        return seek_pair(0);
    }

    int seek_pair(int64_t index) {
        next_ = index;
        have_ = at_ = 0;
        return orvik_store_file::seek_to(file_.stream(), kHeaderSize + kPairSize * index)
                   ? ORVIK_STORE_OK
                   : ORVIK_STORE_ERR_IO;
    }

    const orvik_store_header_t &header() const { return header_; }
    bool empty() const { return at_ == have_ && next_ == header_.n_pairs; }

    /* Makes the current pair available (reads a block when needed). */
    int fill() {
        if (at_ < have_ || next_ >= header_.n_pairs) return ORVIK_STORE_OK;
        int64_t want = header_.n_pairs - next_;
        if (want > block_) want = block_;
        const size_t bytes = static_cast<size_t>(want) * kPairSize;
        if (std::fread(buffer_.p, 1, bytes, file_.stream()) != bytes) return ORVIK_STORE_ERR_IO;
        have_ = want;
        at_ = 0;
        next_ += want;
        return ORVIK_STORE_OK;
    }

    uint64_t bits() const { return pair_bits(buffer_.p + kPairSize * at_); }
    int64_t count() const { return pair_count(buffer_.p + kPairSize * at_); }

    /* Checks the current pair against the one before it and adds its words
       to the checksum (verify mode), and moves past it. The checksum is
       kept pair by pair, not block by block, so that its chain of
       multiplications overlaps the merge's comparisons. */
    int next() {
        if (verify_) {
            const uint64_t b = bits();
            const int64_t c = count();
            hash_ = (((hash_ ^ b) * kHashPrime) ^ static_cast<uint64_t>(c)) * kHashPrime;
            if (c < 0) return ORVIK_STORE_ERR_ORDER;
            if (seen_ > 0 && !pair_may_follow(last_bits_, last_count_, b, c)) return ORVIK_STORE_ERR_ORDER;
            sum_ = static_cast<uint64_t>(add_counts(static_cast<int64_t>(sum_), c));
            last_bits_ = b;
            last_count_ = c;
            ++seen_;
        }
        ++at_;
        return fill();
    }

    void start_verify() {
        verify_ = true;
        hash_ = kHashStart;
    }

    /* After a full check: later reads take the pairs as they come. */
    void stop_verify() { verify_ = false; }

    /* After every pair went through next(): the sum and the checksum. */
    int end_verify() const {
        if (sum_ != header_.total_count) return ORVIK_STORE_ERR_CHECKSUM;
        return file_.checksum_matches(hash_) ? ORVIK_STORE_OK : ORVIK_STORE_ERR_CHECKSUM;
    }

    /* The checks of a verified read (every pair's count and order, the sum
       and the checksum) made on another thread than the one reading pairs
       through fill() and next(): positional reads of the same open file
       into block (kApartBlock pairs). Ends early, with ORVIK_STORE_OK, once
       stop is set. */
    int verify_apart(const std::atomic<bool> &stop, unsigned char *block) const {
        uint64_t hash = kHashStart, sum = 0, last_bits = 0;
        int64_t last_count = 0;
        for (int64_t at = 0; at < header_.n_pairs; at += kApartBlock) {
            if (stop.load(std::memory_order_relaxed)) return ORVIK_STORE_OK;
            const int64_t want = header_.n_pairs - at < kApartBlock ? header_.n_pairs - at
                                                                     : kApartBlock;
            if (!orvik_store_file::read_apart(file_.stream(), kHeaderSize + kPairSize * at,
                                              block, static_cast<size_t>(want) * kPairSize))
                return ORVIK_STORE_ERR_IO;
            for (int64_t i = 0; i < want; ++i) {
                const unsigned char *p = block + kPairSize * i;
                const uint64_t b = pair_bits(p);
                const int64_t c = pair_count(p);
                hash = (((hash ^ b) * kHashPrime) ^ static_cast<uint64_t>(c)) * kHashPrime;
                if (c < 0) return ORVIK_STORE_ERR_ORDER;
                if ((at > 0 || i > 0) && !pair_may_follow(last_bits, last_count, b, c))
                    return ORVIK_STORE_ERR_ORDER;
                sum = static_cast<uint64_t>(add_counts(static_cast<int64_t>(sum), c));
                last_bits = b;
                last_count = c;
            }
        }
        if (sum != header_.total_count) return ORVIK_STORE_ERR_CHECKSUM;
        return file_.checksum_matches(hash) ? ORVIK_STORE_OK : ORVIK_STORE_ERR_CHECKSUM;
    }

private:
    sealed_reader file_;
    block_memory buffer_;
    orvik_store_header_t header_{};
    int64_t block_ = kDefaultBlock;
    int64_t next_ = 0, have_ = 0, at_ = 0;
    bool verify_ = false;
    uint64_t hash_ = kHashStart, sum_ = 0, last_bits_ = 0;
    int64_t last_count_ = 0, seen_ = 0;
};

int verify_all(reader &r) {
    r.start_verify();
    int status = r.seek_pair(0);
    if (status == ORVIK_STORE_OK) status = r.fill();
    while (status == ORVIK_STORE_OK && !r.empty()) status = r.next();
    r.stop_verify();
    return status == ORVIK_STORE_OK ? r.end_verify() : status;
}

/* Up to n pairs from pair start into values and counts; *got is set to 0
   first. */
int read_range(reader &r, int64_t start, int64_t n, double *values, int64_t *counts,
               int64_t *got) {
    *got = 0;
    if (start >= r.header().n_pairs) return ORVIK_STORE_OK;
    int status = r.seek_pair(start);
    if (status == ORVIK_STORE_OK) status = r.fill();
    int64_t i = 0;
    while (status == ORVIK_STORE_OK && i < n && !r.empty()) {
        const uint64_t b = r.bits();
        std::memcpy(&values[i], &b, sizeof b);
        counts[i] = r.count();
        ++i;
        status = r.next();
    }
    if (status == ORVIK_STORE_OK) *got = i;
    return status;
}

/* The block a reader of up to n pairs at a time needs. */
int64_t read_block_for(int64_t n) { return n < kDefaultBlock ? (n > 0 ? n : 1) : kDefaultBlock; }

bool flags_ok(uint32_t flags) { return (flags & ~ORVIK_STORE_UNVERIFIED) == 0; }

template <class Get>
int write_all(const char *path, const orvik_store_header_t *header, int64_t n, Get get) {
    if (!path || !header || n < 0) return ORVIK_STORE_ERR_ARGUMENT;
    writer w;
    int status = w.open(path, *header, kDefaultBlock);
    for (int64_t i = 0; status == ORVIK_STORE_OK && i < n; ++i) {
        uint64_t bits;
        int64_t count;
        status = get(i, &bits, &count);
        if (status == ORVIK_STORE_OK) status = w.push(bits, count);
    }
    return status == ORVIK_STORE_OK ? w.commit() : status;
}

/* ------------------------------------------------------------ merge */

/* Whether an input of header in may go into a merge whose output has header
   out: the same sweep, and the same number of sets where both know it. */
bool same_merge_sweep(const orvik_store_header_t &in, const orvik_store_header_t &out) {
    const bool both_know = (in.flags & out.flags & ORVIK_STORE_FLAG_SETS_KNOWN) != 0;
    return same_sweep(in, out) && (!both_know || in.n_sets == out.n_sets);
}

/* The output header of a merge with the convergence count of its n
   inputs: the sum of the sets that did not converge and the most passes,
   known when every input knows them. */
orvik_store_header_t with_inputs_convergence(const orvik_store_header_t &out,
                                             const reader *readers, int32_t n) {
    orvik_store_header_t h = out;
    h.convergence_known = 1;
    h.unconverged = 0;
    h.max_passes = 0;
    for (int32_t i = 0; i < n && h.convergence_known; ++i) {
        const orvik_store_header_t &in = readers[i].header();
        h.convergence_known = in.convergence_known ? 1 : 0;
        h.unconverged += in.unconverged;
        if (in.max_passes > h.max_passes) h.max_passes = in.max_passes;
    }
    if (!h.convergence_known) {
        h.unconverged = 0;
        h.max_passes = 0;
    }
    return h;
}

/* Whether two of the n inputs carry the same shard number (from 1). The
   inputs are few (a merge holds one open file for each), so a pass over
   the shards seen is cheap. */
bool repeats_a_shard(const reader *readers, int32_t n, unsigned char *seen, int32_t shards) {
    std::memset(seen, 0, static_cast<size_t>(shards) + 1);
    for (int32_t i = 0; i < n; ++i) {
        const int32_t s = readers[i].header().shard;
        if (s == 0) continue;
        if (seen[s]) return true;
        seen[s] = 1;
    }
    return false;
}

/* The writer of a merge, polling the hook (may be null) between output
   blocks; a countdown, not a division, per pair. Between blocks it also
   stops the merge once *faulty (may be null) is set: a thread checking
   the inputs found a fault, which is then the merge's result. */
struct polled_push {
    writer *w;
    const orvik_progress_t *hook;
    int64_t block;
    const std::atomic<bool> *faulty;
    int64_t left = block;
    int64_t pushed = 0;

    int operator()(uint64_t bits, int64_t count) {
        const int status = w->push(bits, count);
        if (status != ORVIK_STORE_OK || --left != 0) return status;
        left = block;
        pushed += block;
        if (faulty != nullptr && faulty->load(std::memory_order_relaxed))
            return ORVIK_STORE_ERR_ORDER;
        if (hook == nullptr) return ORVIK_STORE_OK;
        return hook->poll(hook->ctx, pushed) != 0 ? ORVIK_STORE_ERR_STOPPED : ORVIK_STORE_OK;
    }
};

/* The merge of the opened readers into w while the rest of the team
   checks the inputs (verify_apart), thread t in block t of apart (made by
   the calling thread: a thread that allocated would get an arena of its
   own, tens of MB of address space). Reported: an interrupt first, then
   the fault of the first input found faulty, then the merge's own status. */
int merge_with_team(reader *readers, int32_t n, orvik_value_order::merge_head *heap, writer &w,
                    int64_t block, const orvik_progress_t *hook, unsigned char *apart,
                    int *verified) {
    int merged = ORVIK_STORE_OK;
    std::atomic<bool> stopped{false}, faulty{false};
#pragma omp parallel
    {
#pragma omp master
        {
            merged = orvik_value_order::merge_runs(readers, static_cast<size_t>(n), heap,
                                                   polled_push{&w, hook, block, &faulty});
            if (merged == ORVIK_STORE_ERR_STOPPED) stopped.store(true);
        }
#pragma omp for schedule(dynamic, 1) nowait
        for (int32_t i = 0; i < n; ++i) {
            unsigned char *mine = apart + kApartBlock * kPairSize * omp_get_thread_num();
            verified[i] = readers[i].verify_apart(stopped, mine);
            if (verified[i] != ORVIK_STORE_OK) faulty.store(true);
        }
    }
    int status = merged == ORVIK_STORE_ERR_STOPPED ? merged : ORVIK_STORE_OK;
    for (int32_t i = 0; i < n && status == ORVIK_STORE_OK; ++i) status = verified[i];
    return status == ORVIK_STORE_OK ? merged : status;
}

int merge_files(const char *const *inputs, int32_t n, const char *output,
                const orvik_store_header_t &header, int64_t block,
                const orvik_progress_t *hook) {
    const size_t slots = n > 0 ? static_cast<size_t>(n) : 1;
    reader *readers = new (std::nothrow) reader[slots];
    if (!readers) return ORVIK_STORE_ERR_MEMORY;
    orvik_value_order::merge_head *heap = static_cast<orvik_value_order::merge_head *>(
        std::malloc(sizeof(orvik_value_order::merge_head) * slots));
    unsigned char *seen = static_cast<unsigned char *>(
        std::malloc(static_cast<size_t>(header.shards) + 1));
    struct cleanup {
        reader *r;
        orvik_value_order::merge_head *h;
        unsigned char *s;
        ~cleanup() {
            delete[] r;
            std::free(h);
            std::free(s);
        }
    } hold{readers, heap, seen};
    if (!heap || !seen) return ORVIK_STORE_ERR_MEMORY;
    /* One thread checks the inputs as it merges them; with a team (no more
       threads than inputs besides the merging one), the others check them
       beside it, should the memory for their blocks be had. */
    const int wanted = n < omp_get_max_threads() ? n + 1 : omp_get_max_threads();
    orvik_omp::TeamScope scope(true, wanted);
    const int threads = omp_get_max_threads();
    block_memory apart, verified;
    if (orvik_store_file::kReadsApart && n > 0 && threads > 1) {
        apart.p = static_cast<unsigned char *>(
            std::malloc(static_cast<size_t>(threads) * kApartBlock * kPairSize));
        verified.p = static_cast<unsigned char *>(std::malloc(sizeof(int) * slots));
    }
    const bool team = apart.p != nullptr && verified.p != nullptr;
    for (int32_t i = 0; i < n; ++i) {
        if (!inputs[i]) return ORVIK_STORE_ERR_ARGUMENT;
        int status = readers[i].open(inputs[i], block);
        if (status != ORVIK_STORE_OK) return status;
        if (!same_merge_sweep(readers[i].header(), header)) return ORVIK_STORE_ERR_MISMATCH;
        if (!team) readers[i].start_verify();
        status = readers[i].fill();
        if (status != ORVIK_STORE_OK) return status;
    }
    if (repeats_a_shard(readers, n, seen, header.shards)) return ORVIK_STORE_ERR_DUPLICATE;
    writer w;
    int status = w.open(output, with_inputs_convergence(header, readers, n), block);
    if (status != ORVIK_STORE_OK) return status;
    if (team) {
        status = merge_with_team(readers, n, heap, w, block, hook, apart.p,
                                 reinterpret_cast<int *>(verified.p));
        return status == ORVIK_STORE_OK ? w.commit() : status;
    }
    status = orvik_value_order::merge_runs(readers, static_cast<size_t>(n), heap,
                                           polled_push{&w, hook, block, nullptr});
    if (status != ORVIK_STORE_OK) return status;
    for (int32_t i = 0; i < n; ++i)
        if ((status = readers[i].end_verify()) != ORVIK_STORE_OK) return status;
    return w.commit();
}

}  // namespace

namespace orvik_store_internal {

/* The merge holds a block per input, so a fixed total (2^20 pairs, 16 MB)
   is shared out: 64k pairs each would take a megabyte per shard, more than
   the whole merged histogram of many small shards. Up to 16 inputs keep
   64k; a block never falls below 1024 pairs (16 KB reads). */
int64_t merge_block_pairs(int64_t n_inputs) {
    const int64_t total = int64_t(1) << 20, most = kDefaultBlock, least = 1024;
    const int64_t share = n_inputs > 0 ? total / n_inputs : most;
    return share > most ? most : (share < least ? least : share);
}

double merge_block_bytes(int64_t n_inputs, int64_t block_pairs) {
    return (static_cast<double>(n_inputs) + 1) * static_cast<double>(block_pairs) * kPairSize;
}

}  // namespace orvik_store_internal

extern "C" {

ORVIK_API int orvik_store_write_columns(const char *path, const orvik_store_header_t *header,
                                        const double *values, const double *counts, int64_t n) {
    if (n > 0 && (!values || !counts)) return ORVIK_STORE_ERR_ARGUMENT;
    return write_all(path, header, n, [&](int64_t i, uint64_t *bits, int64_t *count) {
        const double c = counts[i];
        if (!orvik_value_order::whole_count(c)) return ORVIK_STORE_ERR_ORDER;
        std::memcpy(bits, &values[i], sizeof *bits);
        *count = static_cast<int64_t>(c);
        return ORVIK_STORE_OK;
    });
}

ORVIK_API int orvik_store_write_pairs(const char *path, const orvik_store_header_t *header,
                                      const orvik_hist_pair_t *pairs, int64_t n) {
    if (n > 0 && !pairs) return ORVIK_STORE_ERR_ARGUMENT;
    return write_all(path, header, n, [&](int64_t i, uint64_t *bits, int64_t *count) {
        std::memcpy(bits, &pairs[i].value, sizeof *bits);
        *count = pairs[i].count;
        return ORVIK_STORE_OK;
    });
}

ORVIK_API int orvik_store_read_header(const char *path, orvik_store_header_t *header, int verify) {
    if (!path || !header) return ORVIK_STORE_ERR_ARGUMENT;
    reader r;
    int status = r.open(path, verify ? kDefaultBlock : 1);
    if (status == ORVIK_STORE_OK && verify) status = verify_all(r);
    if (status == ORVIK_STORE_OK) *header = r.header();
    return status;
}

ORVIK_API int orvik_store_read_pairs(const char *path, int64_t start, int64_t n, double *values,
                                     int64_t *counts, int64_t *got) {
    if (!path || !got || start < 0 || n < 0 || (n > 0 && (!values || !counts)))
        return ORVIK_STORE_ERR_ARGUMENT;
    *got = 0;
    reader r;
    const int status = r.open(path, read_block_for(n));
    return status == ORVIK_STORE_OK ? read_range(r, start, n, values, counts, got) : status;
}

}  // extern "C"

struct orvik_store_reader {
    reader r;
};

extern "C" {

ORVIK_API int orvik_store_open(const char *path, uint32_t flags, orvik_store_header_t *header,
                               orvik_store_reader_t **out) {
    if (!out) return ORVIK_STORE_ERR_ARGUMENT;
    *out = nullptr;
    if (!path || !flags_ok(flags)) return ORVIK_STORE_ERR_ARGUMENT;
    orvik_store_reader_t *handle = new (std::nothrow) orvik_store_reader_t;
    if (!handle) return ORVIK_STORE_ERR_MEMORY;
    int status = handle->r.open(path, kDefaultBlock);
    if (status == ORVIK_STORE_OK && !(flags & ORVIK_STORE_UNVERIFIED))
        status = verify_all(handle->r);
    if (status != ORVIK_STORE_OK) {
        delete handle;
        return status;
    }
    if (header) *header = handle->r.header();
    *out = handle;
    return ORVIK_STORE_OK;
}

ORVIK_API int orvik_store_reader_pairs(orvik_store_reader_t *reader, int64_t start, int64_t n,
                                       double *values, int64_t *counts, int64_t *got) {
    if (!reader || !got || start < 0 || n < 0 || (n > 0 && (!values || !counts)))
        return ORVIK_STORE_ERR_ARGUMENT;
    return read_range(reader->r, start, n, values, counts, got);
}

ORVIK_API void orvik_store_close(orvik_store_reader_t *reader) { delete reader; }

ORVIK_API int orvik_store_merge_progress(const char *const *inputs, int32_t n_inputs,
                                         const char *output, const orvik_store_header_t *header,
                                         int64_t block_pairs, const orvik_progress_t *progress) {
    if (!output || !header || n_inputs < 0 || (n_inputs > 0 && !inputs) || block_pairs < 0)
        return ORVIK_STORE_ERR_ARGUMENT;
    if (!header_fields_ok(*header)) return ORVIK_STORE_ERR_ARGUMENT;
    const int64_t block = block_pairs == 0 ? kDefaultBlock : block_pairs;
    if (block > kMostBlock) return ORVIK_STORE_ERR_ARGUMENT;
    const orvik_progress_t *hook = progress != nullptr && progress->poll != nullptr ? progress
                                                                                     : nullptr;
    return merge_files(inputs, n_inputs, output, *header, block, hook);
}

ORVIK_API int orvik_store_merge(const char *const *inputs, int32_t n_inputs, const char *output,
                                const orvik_store_header_t *header, int64_t block_pairs) {
    return orvik_store_merge_progress(inputs, n_inputs, output, header, block_pairs, nullptr);
}

} /* extern "C" */
