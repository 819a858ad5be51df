/*
 * orvik_store_rows.cpp - rows files of kept multisets: the header's
 * fields, the streaming writer, the checked reader and the reader of a
 * range of sets across a sweep's shards (orvik_store_format.h holds the
 * layout).
 *
 * Invariants: a rows file's records are strictly ascending by set index,
 * each in its shard's stride class and below the sweep's number of sets
 * (row_fits): the writer refuses anything else, and every reader checks
 * the indices it reads, so a range read can find a set by binary search
 * and never writes outside the caller's block. A file is trusted only
 * after its header, exact size and trailer have been checked.
 *
 * No C++ exception leaves this file: the only allocations are malloc'd
 * blocks (or a nothrow writer) whose failure is a status. Reentrant; a
 * writer is used by one thread at a time.
 */
#include <cstdlib>
#include <cstring>
#include <new>

#include "orvik_store.h"
#include "orvik_store_file.h"
#include "orvik_store_format.h"
#include "orvik_store_internal.h"

namespace {

using namespace orvik_store_format;
using orvik_store_file::block_memory;
using orvik_store_file::read_at;
using orvik_store_file::sealed_reader;
using orvik_store_file::temp_file;

/* Bytes of read and write blocks of rows files (at least one record). */
constexpr int64_t kRowsBlockBytes = int64_t(1) << 18;

/* ------------------------------------------------------------ header */

bool rows_header_fields_ok(const orvik_store_rows_header_t &h) {
    return sweep_fields_ok(h) && h.m >= 0 && h.n_sets >= 0 && h.shard >= 1 &&
           h.shard <= h.shards;
}

/* Whether set `row` may follow set `last` (-1: none yet) in the file of
   header h. */
bool row_fits(const orvik_store_rows_header_t &h, int64_t last, int64_t row) {
    return row > last && row < h.n_sets && row % h.shards == h.shard - 1;
}

void encode_rows_header(const orvik_store_rows_header_t &h, int64_t n_rows, unsigned char *out) {
    std::memset(out, 0, kHeaderSize);
    std::memcpy(out + header::kMagic, kRowsMagic, kMagicSize);
    put32(out + header::kVersion, ORVIK_STORE_ROWS_VERSION);
    put32(out + header::kM, static_cast<uint32_t>(h.m));
    put64(out + header::kEntries, static_cast<uint64_t>(n_rows));
    encode_sweep_fields(h, out);
}

int decode_rows_header(const unsigned char *in, orvik_store_rows_header_t *h) {
    if (std::memcmp(in + header::kMagic, kRowsMagic, kMagicSize) != 0)
        return ORVIK_STORE_ERR_HEADER;
    std::memset(h, 0, sizeof *h);
    h->version = get32(in + header::kVersion);
    if (!version_read(h->version, ORVIK_STORE_ROWS_VERSION)) return ORVIK_STORE_ERR_HEADER;
    const uint32_t m = get32(in + header::kM);
    if (m > static_cast<uint32_t>(INT32_MAX)) return ORVIK_STORE_ERR_HEADER;
    h->m = static_cast<int32_t>(m);
    const uint64_t rows = get64(in + header::kEntries);
    if (rows > static_cast<uint64_t>(max_entries(record_bytes(h->m))))
        return ORVIK_STORE_ERR_HEADER;
    h->n_rows = static_cast<int64_t>(rows);
    if (!all_zero(in, header::kTotal, header::kSets)) return ORVIK_STORE_ERR_HEADER;
    if (!decode_sweep_fields(in, h->version, h)) return ORVIK_STORE_ERR_HEADER;
    return rows_header_fields_ok(*h) ? ORVIK_STORE_OK : ORVIK_STORE_ERR_HEADER;
}

/* Records per block for records of `record` bytes. */
int64_t records_per_block(int64_t record) {
    return kRowsBlockBytes / record > 0 ? kRowsBlockBytes / record : 1;
}

/* Allocates block records of `record` bytes into buffer. */
int allocate_block(block_memory &buffer, int64_t block, int64_t record) {
    if (static_cast<uint64_t>(record) > SIZE_MAX / static_cast<uint64_t>(block))
        return ORVIK_STORE_ERR_MEMORY;
    buffer.p = static_cast<unsigned char *>(
        std::malloc(static_cast<size_t>(block) * static_cast<size_t>(record)));
    return buffer.p ? ORVIK_STORE_OK : ORVIK_STORE_ERR_MEMORY;
}

inline void encode_record(unsigned char *p, int64_t row, const double *values, int32_t m) {
    put64(p, static_cast<uint64_t>(row));
    for (int32_t e = 0; e < m; ++e) {
        uint64_t b;
        std::memcpy(&b, &values[e], sizeof b);
        put64(p + 8 + 8 * static_cast<int64_t>(e), b);
    }
}
inline int64_t record_row(const unsigned char *p) { return static_cast<int64_t>(get64(p)); }
inline uint64_t record_value_bits(const unsigned char *p, int32_t e) {
    return get64(p + 8 + 8 * static_cast<int64_t>(e));
}

/* ------------------------------------------------------------ writer */

/* Writes records to a temporary file block by block, checking their
   order; commit() writes header and trailer and renames. The first
   failure sticks. */
class rows_writer {
public:
    int open(const char *path, const orvik_store_rows_header_t &h) {
        if (!path || !rows_header_fields_ok(h)) return ORVIK_STORE_ERR_ARGUMENT;
        header_ = h;
        int status = file_.name(path);
        if (status != ORVIK_STORE_OK) return status;
        record_ = record_bytes(h.m);
        block_ = records_per_block(record_);
        if ((status = allocate_block(buffer_, block_, record_)) != ORVIK_STORE_OK) return status;
        return file_.create();
    }

    int push(int64_t row, const double *values) {
        if (failed_ != ORVIK_STORE_OK) return failed_;
        if (!row_fits(header_, last_, row)) return failed_ = ORVIK_STORE_ERR_ROWS;
        if (header_.m > 0 && !values) return failed_ = ORVIK_STORE_ERR_ARGUMENT;
        if (n_ == max_entries(record_)) return failed_ = ORVIK_STORE_ERR_ARGUMENT;
        encode_record(buffer_.p + record_ * used_, row, values, header_.m);
        last_ = row;
        ++n_;
        if (++used_ == block_) failed_ = flush();
        return failed_;
    }

    /* The convergence count of the rows written, known only once they are
       all fitted; the header is encoded at commit. */
    int set_convergence(int64_t unconverged, int32_t max_passes) {
        if (unconverged < 0 || max_passes < 0) return ORVIK_STORE_ERR_ARGUMENT;
        header_.convergence_known = 1;
        header_.unconverged = unconverged;
        header_.max_passes = max_passes;
        return ORVIK_STORE_OK;
    }

    int commit() {
        if (failed_ != ORVIK_STORE_OK) return failed_;
        int status = flush();
        if (status != ORVIK_STORE_OK) return status;
        unsigned char head[kHeaderSize];
        encode_rows_header(header_, n_, head);
        return file_.seal(head, static_cast<uint64_t>(n_), static_cast<uint64_t>(header_.m));
    }

private:
    int flush() {
        const size_t bytes = static_cast<size_t>(used_ * record_);
        used_ = 0;
        return bytes == 0 ? ORVIK_STORE_OK : file_.write_body(buffer_.p, bytes);
    }

    orvik_store_rows_header_t header_{};
    temp_file file_;
    block_memory buffer_;
    int64_t record_ = 8;
    int64_t block_ = 1;
    int64_t used_ = 0;
    int64_t n_ = 0;
    int64_t last_ = -1;
    int failed_ = ORVIK_STORE_OK;
};

/* ------------------------------------------------------------ reader */

/* One checked rows file: header, exact size and trailer on open; records
   read by index, in blocks. */
class rows_reader {
public:
    int open(const char *path) {
        int status = file_.open(path, kRowsMagic);
        if (status != ORVIK_STORE_OK) return status;
        if ((status = decode_rows_header(file_.head(), &header_)) != ORVIK_STORE_OK) return status;
        record_ = record_bytes(header_.m);
        status = file_.check_extent(header_.n_rows, record_, static_cast<uint64_t>(header_.m));
        if (status != ORVIK_STORE_OK) return status;
        block_ = records_per_block(record_);
        if (block_ > header_.n_rows) block_ = header_.n_rows > 0 ? header_.n_rows : 1;
        return allocate_block(buffer_, block_, record_);
    }

    const orvik_store_rows_header_t &header() const { return header_; }
    const unsigned char *record_at(int64_t i) const { return buffer_.p + record_ * i; }

    /* Reads up to a block of records from record `index` into the buffer;
       *got receives how many. */
    int read_block(int64_t index, int64_t *got) {
        int64_t want = header_.n_rows - index;
        if (want > block_) want = block_;
        if (want < 0) want = 0;
        *got = want;
        if (want == 0) return ORVIK_STORE_OK;
        return read_at(file_.stream(), offset_of(index), buffer_.p,
                       static_cast<size_t>(want * record_))
                   ? ORVIK_STORE_OK
                   : ORVIK_STORE_ERR_IO;
    }

    /* The first record whose set index is at least `row`. Relies on the
       ascending order; a file that breaks it is caught by the checks of
       the records read afterwards or by verify(), never by a read past the
       file. */
    int lower_bound(int64_t row, int64_t *at) {
        int64_t lo = 0, hi = header_.n_rows;
        while (lo < hi) {
            const int64_t mid = lo + (hi - lo) / 2;
            unsigned char word[8];
            if (!read_at(file_.stream(), offset_of(mid), word, sizeof word))
                return ORVIK_STORE_ERR_IO;
            if (record_row(word) < row) lo = mid + 1; else hi = mid;
        }
        *at = lo;
        return ORVIK_STORE_OK;
    }

    /* Every record's index and the checksum. */
    int verify() {
        uint64_t hash = kHashStart;
        int64_t last = -1;
        for (int64_t i = 0; i < header_.n_rows;) {
            int64_t got;
            int status = read_block(i, &got);
            if (status != ORVIK_STORE_OK) return status;
            for (int64_t j = 0; j < got; ++j) {
                const int64_t row = record_row(record_at(j));
                if (!row_fits(header_, last, row)) return ORVIK_STORE_ERR_ROWS;
                last = row;
            }
            hash = hash_words(hash, buffer_.p, static_cast<size_t>(got * record_ / 8));
            i += got;
        }
        return file_.checksum_matches(hash) ? ORVIK_STORE_OK : ORVIK_STORE_ERR_CHECKSUM;
    }

private:
    int64_t offset_of(int64_t index) const { return kHeaderSize + record_ * index; }

    sealed_reader file_;
    block_memory buffer_;
    orvik_store_rows_header_t header_{};
    int64_t record_ = 8;
    int64_t block_ = 1;
};

bool same_rows_sweep(const orvik_store_rows_header_t &a, const orvik_store_rows_header_t &b) {
    return a.m == b.m && a.n_sets == b.n_sets && same_sweep(a, b);
}

/* The rows of sets from .. from + n - 1 that file r holds, into out. */
int read_rows_into(rows_reader &r, int64_t from, int64_t n, double *out, int64_t ld,
                   int64_t *found) {
    const orvik_store_rows_header_t &h = r.header();
    int64_t at;
    int status = r.lower_bound(from, &at);
    if (status != ORVIK_STORE_OK) return status;
    int64_t last = -1;
    while (at < h.n_rows) {
        int64_t got;
        if ((status = r.read_block(at, &got)) != ORVIK_STORE_OK) return status;
        for (int64_t j = 0; j < got; ++j) {
            const unsigned char *p = r.record_at(j);
            const int64_t row = record_row(p);
            if (!row_fits(h, last, row) || row < from) return ORVIK_STORE_ERR_ROWS;
            if (row - from >= n) return ORVIK_STORE_OK;
            last = row;
            double *cell = out + (row - from);
            for (int32_t e = 0; e < h.m; ++e) {
                const uint64_t b = record_value_bits(p, e);
                std::memcpy(cell + static_cast<int64_t>(e) * ld, &b, sizeof b);
            }
            ++*found;
        }
        at += got;
    }
    return ORVIK_STORE_OK;
}

int compare_int32(const void *a, const void *b) {
    const int32_t x = *static_cast<const int32_t *>(a), y = *static_cast<const int32_t *>(b);
    return (x > y) - (x < y);
}

/* Whether the n_paths rows files hold another shard each (shards: n_paths
   slots of scratch). */
bool shards_differ(int32_t *shards, int32_t n_paths) {
    std::qsort(shards, static_cast<size_t>(n_paths), sizeof(int32_t), compare_int32);
    for (int32_t i = 1; i < n_paths; ++i)
        if (shards[i] == shards[i - 1]) return false;
    return true;
}

int read_row_range(const char *const *paths, int32_t n_paths, int64_t from, int64_t n,
                   int32_t m, bool verify, double *out, int64_t ld, int64_t *found) {
    const size_t slots = n_paths > 0 ? static_cast<size_t>(n_paths) : 1;
    int32_t *shards = static_cast<int32_t *>(std::malloc(sizeof(int32_t) * slots));
    struct release {
        int32_t *p;
        ~release() { std::free(p); }
    } hold{shards};
    if (!shards) return ORVIK_STORE_ERR_MEMORY;
    if (m > 0 && ld < n) return ORVIK_STORE_ERR_ARGUMENT;
    orvik_store_rows_header_t first{};
    // Headers first, so a foreign, partial or damaged file, or one of other
    // dimensions than out's, refuses the call before any value is written
    // into out.
    for (int32_t i = 0; i < n_paths; ++i) {
        if (!paths[i]) return ORVIK_STORE_ERR_ARGUMENT;
        rows_reader r;
        int status = r.open(paths[i]);
        if (status != ORVIK_STORE_OK) return status;
        if (r.header().m != m) return ORVIK_STORE_ERR_DIMENSION;
        if (i == 0) first = r.header();
        if (!same_rows_sweep(first, r.header())) return ORVIK_STORE_ERR_MISMATCH;
        if (verify && (status = r.verify()) != ORVIK_STORE_OK) return status;
        shards[i] = r.header().shard;
    }
    if (!shards_differ(shards, n_paths)) return ORVIK_STORE_ERR_DUPLICATE;
    for (int32_t i = 0; i < n_paths && n > 0; ++i) {
        rows_reader r;
        int status = r.open(paths[i]);
        if (status == ORVIK_STORE_OK && !same_rows_sweep(first, r.header()))
            status = ORVIK_STORE_ERR_MISMATCH;
        if (status == ORVIK_STORE_OK && r.header().m != m) status = ORVIK_STORE_ERR_DIMENSION;
        if (status == ORVIK_STORE_OK) status = read_rows_into(r, from, n, out, ld, found);
        if (status != ORVIK_STORE_OK) return status;
    }
    return ORVIK_STORE_OK;
}

}  // namespace

extern "C" {

ORVIK_API int orvik_store_rows_begin(const char *path, const orvik_store_rows_header_t *header,
                                     orvik_store_rows_writer_t **out) {
    if (!out) return ORVIK_STORE_ERR_ARGUMENT;
    *out = nullptr;
    if (!path || !header) return ORVIK_STORE_ERR_ARGUMENT;
    rows_writer *w = new (std::nothrow) rows_writer;
    if (!w) return ORVIK_STORE_ERR_MEMORY;
    const int status = w->open(path, *header);
    if (status != ORVIK_STORE_OK) {
        delete w;
        return status;
    }
    *out = reinterpret_cast<orvik_store_rows_writer_t *>(w);
    return ORVIK_STORE_OK;
}

ORVIK_API int orvik_store_rows_append(orvik_store_rows_writer_t *writer, int64_t row,
                                      const double *values) {
    if (!writer) return ORVIK_STORE_ERR_ARGUMENT;
    return reinterpret_cast<rows_writer *>(writer)->push(row, values);
}

}  // extern "C"

namespace orvik_store_internal {

int rows_set_convergence(orvik_store_rows_writer_t *writer, int64_t unconverged,
                         int32_t max_passes) {
    if (!writer) return ORVIK_STORE_ERR_ARGUMENT;
    return reinterpret_cast<rows_writer *>(writer)->set_convergence(unconverged, max_passes);
}

}  // namespace orvik_store_internal

extern "C" {

ORVIK_API int orvik_store_rows_commit(orvik_store_rows_writer_t *writer) {
    if (!writer) return ORVIK_STORE_ERR_ARGUMENT;
    rows_writer *w = reinterpret_cast<rows_writer *>(writer);
    const int status = w->commit();
    delete w;
    return status;
}

ORVIK_API void orvik_store_rows_discard(orvik_store_rows_writer_t *writer) {
    delete reinterpret_cast<rows_writer *>(writer);
}

ORVIK_API int orvik_store_write_rows(const char *path, const orvik_store_rows_header_t *header,
                                     const int64_t *rows, const double *values, int64_t n) {
    if (!path || !header || n < 0 || (n > 0 && !rows) ||
        (n > 0 && header->m > 0 && !values))
        return ORVIK_STORE_ERR_ARGUMENT;
    rows_writer w;
    int status = w.open(path, *header);
    for (int64_t i = 0; status == ORVIK_STORE_OK && i < n; ++i)
        status = w.push(rows[i], header->m > 0 ? values + i * header->m : nullptr);
    return status == ORVIK_STORE_OK ? w.commit() : status;
}

ORVIK_API int orvik_store_read_rows_header(const char *path, orvik_store_rows_header_t *header,
                                           int verify) {
    if (!path || !header) return ORVIK_STORE_ERR_ARGUMENT;
    rows_reader r;
    int status = r.open(path);
    if (status == ORVIK_STORE_OK && verify) status = r.verify();
    if (status == ORVIK_STORE_OK) *header = r.header();
    return status;
}

ORVIK_API int orvik_store_read_row_range(const char *const *paths, int32_t n_paths,
                                         int64_t from, int64_t n, int32_t m, uint32_t flags,
                                         double *out, int64_t ld, int64_t *found) {
    if (!found) return ORVIK_STORE_ERR_ARGUMENT;
    *found = 0;
    if (n_paths < 0 || (n_paths > 0 && !paths) || from < 0 || n < 0 || from > INT64_MAX - n ||
        ld < 0 || m < 0 || (n > 0 && !out) || (flags & ~ORVIK_STORE_UNVERIFIED) != 0)
        return ORVIK_STORE_ERR_ARGUMENT;
    return read_row_range(paths, n_paths, from, n, m, (flags & ORVIK_STORE_UNVERIFIED) == 0, out,
                          ld, found);
}

} /* extern "C" */
