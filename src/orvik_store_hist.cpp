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
 *    number of pairs, and with a team a small block per checking thread;
 *    a merge in parts holds about twice that (smaller blocks for each
 *    thread's part, and a set to read its output back).
 *
 * A merge with a team of threads merges on the calling thread (which alone
 * polls the progress hook) while the other threads check the inputs, each
 * through positional reads of the input's own open file, so the pairs
 * checked are the pairs merged; past kPartsFrom pairs the whole team
 * merges, each thread a range of values at a time (see "merge in key
 * ranges"), the inputs still checked in full beside it. Either way its
 * result, the file written or the fault reported, is the one-thread
 * merge's for every input with at most one fault (with several, the
 * first input's fault is the one reported).
 *
 * No C++ exception leaves this file: the only allocations are malloc'd
 * blocks (or a nothrow array) whose failure is a status. Reentrant.
 */
#include <atomic>
#include <cstring>
#include <ctime>
#include <new>
#include <thread>

#include "orvik_internal.h"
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

    /* The file, for a body written apart (not through push()). */
    temp_file &file() { return file_; }

    /* commit() of a body of n entries written apart, whose count total
       and checksum chain the caller kept. */
    int commit_apart(int64_t n, uint64_t total, uint64_t hash) {
        n_ = n;
        total_ = total;
        hash_ = hash;
        used_ = 0;
        const int status = file_.end_body_apart(kPairSize * n, hash);
        return status == ORVIK_STORE_OK ? commit() : status;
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
    /* The open file, for positional reads (read_apart) only. */
    FILE *stream() const { return file_.stream(); }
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

/* ------------------------------------------------ merge in key ranges */

/* A merge with a team over many pairs is cut into parts by value: part p
   holds, of every input, the pairs from cut p to cut p + 1, where a cut
   falls before the first pair whose merge key is at least the cut's key
   (keys read from the largest input at evenly spaced pairs). All entries
   of one number, and every NaN, fall in one part, so the parts merged
   each on its own and laid end to end are the one merge's output, entry
   for entry. The team first counts every part's entries (which fixes
   where each part starts in the output) while other threads check the
   inputs in full, then writes every part at its place; the calling thread
   reads the parts back in order as they are done, for the output's
   checksum (a chain through every pair) and the writer's checks of the
   whole. */

/* Merges of fewer pairs are not cut, and no part has fewer than
   kLeastPartPairs; parts per thread, so a part that merges slowly does
   not leave the others idle at the end. */
constexpr int64_t kPartsFrom = int64_t(1) << 16;
constexpr int64_t kLeastPartPairs = 4096;
constexpr int32_t kPartsPerThread = 4;
/* The most threads a merge in parts uses: each holds a block per input and
   one for its output. */
constexpr int kMostPartThreads = 16;

/* One input's pairs from begin to end, read into a block by positional
   reads of the input's open file: a run of merge_runs in one part. The
   runs of other parts and the checking threads read the same file
   meanwhile. */
class range_run {
public:
    int start(FILE *f, int64_t begin, int64_t end, unsigned char *block, int64_t block_pairs) {
        f_ = f;
        next_ = begin;
        end_ = end;
        block_ = block;
        block_pairs_ = block_pairs;
        have_ = at_ = 0;
        return load();
    }
    bool empty() const { return at_ == have_ && next_ == end_; }
    uint64_t bits() const { return pair_bits(block_ + kPairSize * at_); }
    int64_t count() const { return pair_count(block_ + kPairSize * at_); }
    int next() { return ++at_ < have_ ? ORVIK_STORE_OK : load(); }

private:
    int load() {
        at_ = have_ = 0;
        if (next_ >= end_) return ORVIK_STORE_OK;
        const int64_t want = end_ - next_ < block_pairs_ ? end_ - next_ : block_pairs_;
        if (!orvik_store_file::read_apart(f_, kHeaderSize + kPairSize * next_, block_,
                                          static_cast<size_t>(want) * kPairSize))
            return ORVIK_STORE_ERR_IO;
        have_ = want;
        next_ += want;
        return ORVIK_STORE_OK;
    }

    FILE *f_ = nullptr;
    unsigned char *block_ = nullptr;
    int64_t block_pairs_ = 1, next_ = 0, end_ = 0, have_ = 0, at_ = 0;
};

/* The merge key of pair index of f's file (positional read). */
int key_at(FILE *f, int64_t index, uint64_t *key) {
    unsigned char p[kPairSize];
    if (!orvik_store_file::read_apart(f, kHeaderSize + kPairSize * index, p, sizeof p))
        return ORVIK_STORE_ERR_IO;
    *key = orvik_value_order::merge_key(pair_bits(p));
    return ORVIK_STORE_OK;
}

/* The first pair from lo to hi whose merge key is at least key (hi when
   none is). A damaged input may be out of order: the search still ends,
   at some cut, and the check of that input reports it. */
int cut_before(FILE *f, int64_t lo, int64_t hi, uint64_t key, int64_t *cut) {
    while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        uint64_t k = 0;
        const int status = key_at(f, mid, &k);
        if (status != ORVIK_STORE_OK) return status;
        if (k < key) lo = mid + 1;
        else hi = mid;
    }
    *cut = lo;
    return ORVIK_STORE_OK;
}

/* What a part's merge returns when it stopped for another thread's fault
   (never a merge's result: that fault is). */
constexpr int kAbandoned = -2;

/* What the threads of a merge in parts share: the stop flags, the pairs
   written so far, and the interrupt hook, which only the calling thread
   polls (with the pairs written so far, none while the parts are
   counted). */
struct part_team {
    const orvik_progress_t *hook;
    std::atomic<bool> stopped{false}, faulty{false};
    std::atomic<int64_t> done{0};

    /* Between blocks of a part that wrote written more pairs (none while
       counting): the calling thread polls the hook; every thread stops
       once the merge is stopped or an input was found faulty. */
    int between_blocks(bool polls, int64_t written) {
        const int64_t done_now = done.fetch_add(written, std::memory_order_relaxed) + written;
        if (polls) poll(done_now);
        if (stopped.load(std::memory_order_relaxed)) return ORVIK_STORE_ERR_STOPPED;
        return faulty.load(std::memory_order_relaxed) ? kAbandoned : ORVIK_STORE_OK;
    }
    /* Never again once the hook asked to stop. */
    void poll(int64_t done_now) {
        if (hook != nullptr && !stopped.load(std::memory_order_relaxed) &&
            hook->poll(hook->ctx, done_now) != 0)
            stopped.store(true);
    }
};

/* The calling thread's wait between polls once it has no task left: a
   millisecond, well below how often an interrupt is looked for, and no
   spinning on a core that the team's threads need. */
void pause_briefly() {
#ifdef _WIN32
    std::this_thread::yield();
#else
    const struct timespec wait = {0, 1000000};
    nanosleep(&wait, nullptr);
#endif
}

/* Runs task(i, thread, polls) for i from 0 to tasks - 1 on the team, each
   once, in order of i as threads come free; the calling thread (polls
   true) polls the hook meanwhile until every task is done. */
template <class Task>
void run_on_team(int32_t tasks, part_team &team, Task &&task) {
    std::atomic<int32_t> next{0}, finished{0};
#pragma omp parallel
    {
        const int thread = omp_get_thread_num();
        const bool polls = thread == 0;
        for (int32_t i; (i = next.fetch_add(1)) < tasks;) {
            task(i, thread, polls);
            finished.fetch_add(1);
        }
        while (polls && finished.load() < tasks) {
            team.poll(team.done.load(std::memory_order_relaxed));
            pause_briefly();
        }
    }
}

/* Counts a part's entries as merge_runs emits them. */
struct part_tally {
    part_team *team;
    bool polls;
    int64_t block;
    int64_t n = 0;
    int64_t left = block;

    int operator()(uint64_t, int64_t) {
        ++n;
        if (--left != 0) return ORVIK_STORE_OK;
        left = block;
        return team->between_blocks(polls, 0);
    }
};

/* Writes a part's entries into the output from entry first on, at most
   length of them, a block at a time. */
struct part_writer {
    part_team *team;
    bool polls;
    const temp_file *file;
    unsigned char *buffer;
    int64_t block;
    int64_t first;
    int64_t length;
    int64_t n = 0;
    int64_t used = 0;

    int operator()(uint64_t bits, int64_t count) {
        // More entries than counted: an input changed between the passes.
        if (n == length) return ORVIK_STORE_ERR_ORDER;
        encode_pair(buffer + kPairSize * used, bits, count);
        ++n;
        if (++used != block) return ORVIK_STORE_OK;
        const int status = flush();
        return status != ORVIK_STORE_OK ? status : team->between_blocks(polls, block);
    }
    int flush() {
        const int64_t at = first + n - used;
        const size_t bytes = static_cast<size_t>(used) * kPairSize;
        used = 0;
        return bytes == 0 ? ORVIK_STORE_OK : file->write_body_apart(kPairSize * at, buffer, bytes);
    }
};

/* The plan and working memory of a merge in parts, in malloc'd arrays:
   cut[p * n + i], input i's first pair of part p (p up to parts, the
   inputs' ends); entries[p] and first[p], part p's entries and where they
   start in the output; states[p], whether part p is written yet; per
   thread, the runs, heads and blocks of the part it merges, and one more
   set of blocks where the calling thread reads the output back. */
struct part_plan {
    int32_t n = 0, parts = 0, threads = 0;
    int64_t block = 0;
    block_memory cut, entries, first, states, runs, heads, blocks;

    int64_t *cuts() const { return reinterpret_cast<int64_t *>(cut.p); }
    range_run *runs_of(int thread) const {
        return reinterpret_cast<range_run *>(runs.p + slot_bytes(sizeof(range_run)) * thread);
    }
    orvik_value_order::merge_head *heads_of(int thread) const {
        return reinterpret_cast<orvik_value_order::merge_head *>(
            heads.p + slot_bytes(sizeof(orvik_value_order::merge_head)) * thread);
    }
    /* A thread's runs or heads, n of size bytes, and a cache line apart
       from the next thread's: every step of a merge writes to them. */
    size_t slot_bytes(size_t size) const {
        return (size * static_cast<size_t>(n) + 63) / 64 * 64 + 64;
    }
    /* block i of thread: i < n for the inputs, n for the output */
    unsigned char *block_of(int thread, int32_t i) const {
        return blocks.p + (static_cast<size_t>(thread) * (n + 1) + i) * block * kPairSize;
    }
    /* the calling thread's block for reading the output back */
    unsigned char *seal_block() const { return block_of(threads, 0); }
    std::atomic<int> *part_states() const { return reinterpret_cast<std::atomic<int> *>(states.p); }
    int64_t &entries_of(int32_t p) const { return reinterpret_cast<int64_t *>(entries.p)[p]; }
    int64_t &first_of(int32_t p) const { return reinterpret_cast<int64_t *>(first.p)[p]; }
};

/* The parts a merge of total pairs on threads threads is cut into: one
   when it is too small to be worth cutting. */
int32_t parts_for(int64_t total, int threads) {
    if (threads < 2 || total < kPartsFrom) return 1;
    const int64_t most = total / kLeastPartPairs;
    const int64_t want = static_cast<int64_t>(threads) * kPartsPerThread;
    return static_cast<int32_t>(most < want ? (most > 0 ? most : 1) : want);
}

/* The block of each run of a merge in parts on threads threads, from the
   merge's block: the team's blocks together as much as the one merge's
   (which the readers and the writer hold beside them), but no block
   below 1024 pairs (16 KB reads) unless the merge's own is. */
int64_t part_block(int64_t block, int threads) {
    const int64_t least = block < 1024 ? block : 1024;
    const int64_t share = block / threads;
    return share > least ? share : least;
}

/* Allocates the plan's memory; false when some of it cannot be had. */
bool make_plan(part_plan &plan, int32_t n, int32_t parts, int threads, int64_t block) {
    plan.n = n;
    plan.parts = parts;
    plan.threads = threads;
    plan.block = block;
    const size_t t = static_cast<size_t>(threads), un = static_cast<size_t>(n);
    const size_t up = static_cast<size_t>(parts);
    plan.cut.p = static_cast<unsigned char *>(std::malloc(sizeof(int64_t) * (up + 1) * un));
    plan.entries.p = static_cast<unsigned char *>(std::malloc(sizeof(int64_t) * up));
    plan.first.p = static_cast<unsigned char *>(std::malloc(sizeof(int64_t) * up));
    plan.runs.p = static_cast<unsigned char *>(std::malloc(plan.slot_bytes(sizeof(range_run)) * t));
    plan.heads.p = static_cast<unsigned char *>(
        std::malloc(plan.slot_bytes(sizeof(orvik_value_order::merge_head)) * t));
    plan.states.p = static_cast<unsigned char *>(std::malloc(sizeof(std::atomic<int>) * up));
    plan.blocks.p = static_cast<unsigned char *>(
        std::malloc((t + 1) * (un + 1) * static_cast<size_t>(block) * kPairSize));
    if (plan.states.p)
        for (int32_t p = 0; p < parts; ++p) new (plan.part_states() + p) std::atomic<int>(0);
    if (plan.runs.p)
        for (int thread = 0; thread < threads; ++thread)
            for (int32_t i = 0; i < n; ++i) new (plan.runs_of(thread) + i) range_run();
    return plan.cut.p && plan.entries.p && plan.first.p && plan.states.p && plan.runs.p &&
           plan.heads.p && plan.blocks.p;
}

/* Fills the plan's cuts: keys at evenly spaced pairs of the largest input,
   every input cut before its first pair of at least that key. */
int plan_cuts(const part_plan &plan, const reader *readers) {
    int32_t largest = 0;
    for (int32_t i = 1; i < plan.n; ++i)
        if (readers[i].header().n_pairs > readers[largest].header().n_pairs) largest = i;
    const int64_t span = readers[largest].header().n_pairs;
    int64_t *cut = plan.cuts();
    for (int32_t i = 0; i < plan.n; ++i) {
        cut[i] = 0;
        cut[static_cast<size_t>(plan.parts) * plan.n + i] = readers[i].header().n_pairs;
    }
    for (int32_t p = 1; p < plan.parts; ++p) {
        uint64_t key = 0;
        int status = key_at(readers[largest].stream(), span * p / plan.parts, &key);
        for (int32_t i = 0; status == ORVIK_STORE_OK && i < plan.n; ++i) {
            const int64_t lo = cut[static_cast<size_t>(p - 1) * plan.n + i];
            const int64_t hi = readers[i].header().n_pairs;
            status = cut_before(readers[i].stream(), lo, hi, key,
                                &cut[static_cast<size_t>(p) * plan.n + i]);
        }
        if (status != ORVIK_STORE_OK) return status;
    }
    return ORVIK_STORE_OK;
}

/* Merges part p on thread's runs and heads into emit. */
template <class Emit>
int merge_part(const part_plan &plan, const reader *readers, int32_t p, int thread,
               Emit &emit) {
    range_run *runs = plan.runs_of(thread);
    const int64_t *cut = plan.cuts();
    for (int32_t i = 0; i < plan.n; ++i) {
        const int status = runs[i].start(readers[i].stream(), cut[static_cast<size_t>(p) * plan.n + i],
                                         cut[static_cast<size_t>(p + 1) * plan.n + i],
                                         plan.block_of(thread, i), plan.block);
        if (status != ORVIK_STORE_OK) return status;
    }
    return orvik_value_order::merge_number_runs(runs, static_cast<size_t>(plan.n),
                                                plan.heads_of(thread), emit);
}

/* The first status of an array of statuses that is not OK, or OK. */
int first_fault(const int *statuses, int32_t n) {
    for (int32_t i = 0; i < n; ++i)
        if (statuses[i] != ORVIK_STORE_OK) return statuses[i];
    return ORVIK_STORE_OK;
}

/* The output's own checks and checksum, taken over its entries in order
   as they are read back: each entry's count and order as the writer
   checks them, the total, and the checksum's chain through every pair. */
struct output_chain {
    uint64_t hash = kHashStart, total = 0, last_bits = 0;
    int64_t last_count = 0, n = 0;

    int add(const unsigned char *pairs, int64_t count) {
        if (count > kMaxPairs - n) return ORVIK_STORE_ERR_ARGUMENT;
        for (int64_t i = 0; i < count; ++i) {
            const unsigned char *p = pairs + kPairSize * i;
            const uint64_t b = pair_bits(p);
            const int64_t c = pair_count(p);
            if (c < 0) return ORVIK_STORE_ERR_ORDER;
            if ((n > 0 || i > 0) && !pair_may_follow(last_bits, last_count, b, c))
                return ORVIK_STORE_ERR_ORDER;
            hash = (((hash ^ b) * kHashPrime) ^ static_cast<uint64_t>(c)) * kHashPrime;
            total = static_cast<uint64_t>(add_counts(static_cast<int64_t>(total), c));
            last_bits = b;
            last_count = c;
        }
        n += count;
        return ORVIK_STORE_OK;
    }
};

/* Writes part p of the plan at its place in w's file on thread's blocks. */
int write_part(const part_plan &plan, const reader *readers, writer &w, part_team &team,
               int32_t p, int thread, bool polls) {
    part_writer out{&team, polls, &w.file(), plan.block_of(thread, plan.n), plan.block,
                    plan.first_of(p), plan.entries_of(p)};
    int status = merge_part(plan, readers, p, thread, out);
    if (status == ORVIK_STORE_OK) status = out.flush();
    if (status == ORVIK_STORE_OK && out.n != plan.entries_of(p)) status = ORVIK_STORE_ERR_ORDER;
    if (status == ORVIK_STORE_OK)
        w.file().start_writeback(kPairSize * plan.first_of(p), kPairSize * plan.entries_of(p));
    return status;
}

/* Reads part p back from w's file into chain, a seal block at a time. */
int read_back_part(const part_plan &plan, writer &w, part_team &team, int32_t p,
                   output_chain &chain) {
    const int64_t block = plan.block * (plan.n + 1);
    unsigned char *buffer = plan.seal_block();
    const int64_t first = plan.first_of(p), end = first + plan.entries_of(p);
    for (int64_t at = first; at < end; at += block) {
        const int64_t want = end - at < block ? end - at : block;
        int status = w.file().read_body_apart(kPairSize * at, buffer,
                                              static_cast<size_t>(want) * kPairSize);
        if (status == ORVIK_STORE_OK) status = chain.add(buffer, want);
        if (status == ORVIK_STORE_OK) status = team.between_blocks(true, 0);
        if (status != ORVIK_STORE_OK) return status;
    }
    return ORVIK_STORE_OK;
}

/* The team writes the parts, taken in order as threads come free; the
   calling thread reads each part back once it is written, in order (and
   writes parts itself while the next one to read is not ready), so the
   output's checksum, a chain through all of it, trails the writing. A
   fault stops every thread at its next block. */
int write_and_seal(const part_plan &plan, const reader *readers, writer &w, part_team &team,
                   int64_t entries) {
    constexpr int kPending = -1;
    std::atomic<int> *written = plan.part_states();
    for (int32_t p = 0; p < plan.parts; ++p) written[p].store(kPending);
    std::atomic<int32_t> next{0};
    output_chain chain;
    int sealed = ORVIK_STORE_OK;
#pragma omp parallel
    {
        const int thread = omp_get_thread_num();
        if (thread != 0) {
            for (int32_t p; (p = next.fetch_add(1)) < plan.parts;) {
                const int status = write_part(plan, readers, w, team, p, thread, false);
                written[p].store(status, std::memory_order_release);
                if (status != ORVIK_STORE_OK) team.faulty.store(true);
            }
        } else {
            for (int32_t read = 0; read < plan.parts && sealed == ORVIK_STORE_OK;) {
                const int state = written[read].load(std::memory_order_acquire);
                if (state != kPending) {
                    sealed = state != ORVIK_STORE_OK ? state
                                                     : read_back_part(plan, w, team, read, chain);
                    ++read;
                    continue;
                }
                const int32_t p = next.fetch_add(1);
                if (p < plan.parts) {
                    const int status = write_part(plan, readers, w, team, p, 0, true);
                    written[p].store(status, std::memory_order_release);
                    continue;
                }
                team.poll(team.done.load(std::memory_order_relaxed));
                pause_briefly();
            }
            if (sealed != ORVIK_STORE_OK) team.faulty.store(true);
        }
    }
    if (team.stopped.load()) return ORVIK_STORE_ERR_STOPPED;
    for (int32_t p = 0; sealed == kAbandoned && p < plan.parts; ++p) {
        const int state = written[p].load();
        if (state != kPending && state != kAbandoned && state != ORVIK_STORE_OK) sealed = state;
    }
    if (sealed != ORVIK_STORE_OK) return sealed;
    if (chain.n != entries) return ORVIK_STORE_ERR_ORDER;
    return w.commit_apart(chain.n, chain.total, chain.hash);
}

/* The merge of the opened readers into w in parts (plan made, cuts
   unplanned), the inputs checked by the team beside the count (thread t
   in block t of apart). Reported as by merge_with_team: an interrupt
   first, then the fault of the first input found faulty, then the
   merge's own status. */
int merge_in_parts(reader *readers, part_plan &plan, writer &w, const orvik_progress_t *hook,
                   unsigned char *apart, int *verified) {
    int status = plan_cuts(plan, readers);
    if (status == ORVIK_STORE_OK) status = w.file().start_body_apart();
    if (status != ORVIK_STORE_OK) return status;
    const int32_t n = plan.n, parts = plan.parts;
    part_team team;
    team.hook = hook;
    // The checks of the inputs, longer tasks than counting a part, first.
    int *counted = verified + n;
    run_on_team(n + parts, team, [&](int32_t i, int thread, bool polls) {
        if (i < n) {
            unsigned char *mine = apart + kApartBlock * kPairSize * thread;
            verified[i] = readers[i].verify_apart(team.stopped, mine);
            if (verified[i] != ORVIK_STORE_OK) team.faulty.store(true);
            return;
        }
        part_tally tally{&team, polls, plan.block};
        counted[i - n] = merge_part(plan, readers, i - n, thread, tally);
        plan.entries_of(i - n) = tally.n;
    });
    if (team.stopped.load()) return ORVIK_STORE_ERR_STOPPED;
    if ((status = first_fault(verified, n)) != ORVIK_STORE_OK) return status;
    if ((status = first_fault(counted, parts)) != ORVIK_STORE_OK) return status;
    int64_t entries = 0;
    for (int32_t p = 0; p < parts; ++p) {
        plan.first_of(p) = entries;
        entries += plan.entries_of(p);
    }
    return write_and_seal(plan, readers, w, team, entries);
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
    int64_t pairs = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (!inputs[i]) return ORVIK_STORE_ERR_ARGUMENT;
        int status = readers[i].open(inputs[i], block);
        if (status != ORVIK_STORE_OK) return status;
        if (!same_merge_sweep(readers[i].header(), header)) return ORVIK_STORE_ERR_MISMATCH;
        status = readers[i].fill();
        if (status != ORVIK_STORE_OK) return status;
        pairs += readers[i].header().n_pairs;
    }
    if (repeats_a_shard(readers, n, seen, header.shards)) return ORVIK_STORE_ERR_DUPLICATE;
    /* Many pairs are merged in parts by the whole team (as many threads as
       there are, up to kMostPartThreads); otherwise one thread checks the
       inputs as it merges them, or with a team (no more threads than
       inputs besides the merging one), the others check them beside it.
       Either team needs memory for its blocks, else one thread merges. */
    const int most = omp_get_max_threads();
    const int part_threads = most < kMostPartThreads ? most : kMostPartThreads;
    /* Not under an address-space limit (ulimit -v, as schedulers set
       it): the threads of a larger team would keep their stacks mapped
       after the call, room that the sweep after the merge may need. */
    const bool parts_worth = orvik_store_file::kReadsApart && n > 0 &&
                             parts_for(pairs, part_threads) > 1 &&
                             !orvik_internal::read_address_space().limited;
    const int wanted = parts_worth ? part_threads : (n < most ? n + 1 : most);
    orvik_omp::TeamScope scope(true, wanted);
    const int threads = omp_get_max_threads();
    const int32_t parts = parts_worth ? parts_for(pairs, threads) : 1;
    block_memory apart, verified;
    part_plan plan;
    bool in_parts = false;
    if (orvik_store_file::kReadsApart && n > 0 && threads > 1) {
        apart.p = static_cast<unsigned char *>(
            std::malloc(static_cast<size_t>(threads) * kApartBlock * kPairSize));
        verified.p = static_cast<unsigned char *>(
            std::malloc(sizeof(int) * (slots + static_cast<size_t>(parts))));
        in_parts = parts > 1 && apart.p && verified.p &&
                   make_plan(plan, n, parts, threads, part_block(block, threads));
    }
    const bool team = apart.p != nullptr && verified.p != nullptr;
    writer w;
    int status = w.open(output, with_inputs_convergence(header, readers, n), block);
    if (status != ORVIK_STORE_OK) return status;
    if (in_parts)
        return merge_in_parts(readers, plan, w, hook, apart.p,
                              reinterpret_cast<int *>(verified.p));
    if (team) {
        status = merge_with_team(readers, n, heap, w, block, hook, apart.p,
                                 reinterpret_cast<int *>(verified.p));
        return status == ORVIK_STORE_OK ? w.commit() : status;
    }
    for (int32_t i = 0; i < n; ++i) readers[i].start_verify();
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
