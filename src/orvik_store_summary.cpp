/*
 * orvik_store_summary.cpp - summary files: the header, the record of one
 * edge's exact accumulators, the writer, the verifying reader and the
 * streaming merge (orvik_store_summary.h; the layout's shared parts are
 * in orvik_store_format.h).
 *
 *   header   0  "ORVKSUMS"       8  version (uint32)   12  m (uint32)
 *           16  records (int64: m + n, the n vertices' after the m
 *               edges'; version 1 has edge records only, = m)
 *           24  sets counted
 *           32  the sweep's fields as in the other files (shard 0: merged)
 *   record   76 little-endian 64-bit words, one per edge in edge order,
 *            then one per vertex in vertex order:
 *            0 values  1 +Inf values  2 -Inf values  3 squares past the
 *            range  4 min (IEEE bits)  5 min set  6 max (bits)  7 max set
 *            (0-based enumeration indices, -1 without values)  8..41 S1
 *            42..75 S2 (two's complement, units of 2^-1074, low word first)
 *   trailer  as the other files, the second number m + n
 *
 * Invariants: a record is trusted only after its counts, sets and order of
 * min and max have been checked against the header (record_ok), and a
 * file only after its size, trailer and checksum; a merge writes its
 * output only once every input has passed. Memory is one block per input
 * and one for the output.
 *
 * No C++ exception leaves this file; reentrant.
 */
#include "orvik_store_summary.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "orvik_store_file.h"
#include "orvik_store_format.h"

namespace orvik_store_summary {

namespace {

using namespace orvik_store_format;
using orvik_store_file::block_memory;
using orvik_store_file::read_at;
using orvik_store_file::sealed_reader;
using orvik_store_file::temp_file;
using orvik_summary::cell;
using orvik_summary::kSumWords;

constexpr char kSummaryMagic[kMagicSize] = {'O', 'R', 'V', 'K', 'S', 'U', 'M', 'S'};
constexpr int kFixedWords = 8;
constexpr int kRecordWords = kFixedWords + 2 * kSumWords;
constexpr int64_t kRecordBytes = 8 * kRecordWords;
constexpr int64_t kBlockRecords = (int64_t(1) << 18) / kRecordBytes;

/* ------------------------------------------------------------ header */

bool header_fields_ok(const summary_header &h) {
    return sweep_fields_ok(h) && h.convergence_known == 0 && h.m >= 0 && h.n >= 0 &&
           (h.version >= 2 || h.n == 0) && h.n_sets >= 0 &&
           h.sets_counted >= 0 &&
           h.sets_counted <= h.n_sets && h.shard >= 0 && h.shard <= h.shards;
}

void encode_header(const summary_header &h, unsigned char *out) {
    std::memset(out, 0, kHeaderSize);
    std::memcpy(out + header::kMagic, kSummaryMagic, kMagicSize);
    put32(out + header::kVersion, kVersion);
    put32(out + header::kM, static_cast<uint32_t>(h.m));
    put64(out + header::kEntries, static_cast<uint64_t>(records_of(h)));
    put64(out + header::kTotal, static_cast<uint64_t>(h.sets_counted));
    encode_sweep_fields(h, out);
}

int decode_header(const unsigned char *in, summary_header *h) {
    std::memset(h, 0, sizeof *h);
    h->version = get32(in + header::kVersion);
    if (h->version < kFirstVersion || h->version > kVersion) return ORVIK_STORE_ERR_HEADER;
    const uint32_t m = get32(in + header::kM);
    const uint64_t records = get64(in + header::kEntries);
    if (m > static_cast<uint32_t>(INT32_MAX) || records < m ||
        records - m > static_cast<uint64_t>(INT32_MAX))
        return ORVIK_STORE_ERR_HEADER;
    h->m = static_cast<int32_t>(m);
    h->n = static_cast<int32_t>(records - m);
    h->sets_counted = static_cast<int64_t>(get64(in + header::kTotal));
    if (!decode_sweep_fields(in, h->version, h) || !header_fields_ok(*h)) return ORVIK_STORE_ERR_HEADER;
    return ORVIK_STORE_OK;
}

/* ------------------------------------------------------------ record */

}  // namespace

void encode_record(const cell &unsettled, unsigned char *p) {
    cell c = unsettled;
    c.settle();
    put64(p, static_cast<uint64_t>(c.values));
    put64(p + 8, static_cast<uint64_t>(c.pos_inf));
    put64(p + 16, static_cast<uint64_t>(c.neg_inf));
    put64(p + 24, static_cast<uint64_t>(c.sq_inf));
    put64(p + 32, orvik_common::bits_of(c.min));
    put64(p + 40, static_cast<uint64_t>(c.min_set));
    put64(p + 48, orvik_common::bits_of(c.max));
    put64(p + 56, static_cast<uint64_t>(c.max_set));
    for (int i = 0; i < kSumWords; ++i) {
        put64(p + 8 * (kFixedWords + i), c.s1.word[i]);
        put64(p + 8 * (kFixedWords + kSumWords + i), c.s2.word[i]);
    }
}

namespace {

double double_of(uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

void decode_record(const unsigned char *p, cell *c) {
    c->clear();
    c->values = static_cast<int64_t>(get64(p));
    c->pos_inf = static_cast<int64_t>(get64(p + 8));
    c->neg_inf = static_cast<int64_t>(get64(p + 16));
    c->sq_inf = static_cast<int64_t>(get64(p + 24));
    c->min = double_of(get64(p + 32));
    c->min_set = static_cast<int64_t>(get64(p + 40));
    c->max = double_of(get64(p + 48));
    c->max_set = static_cast<int64_t>(get64(p + 56));
    for (int i = 0; i < kSumWords; ++i) {
        c->s1.word[i] = get64(p + 8 * (kFixedWords + i));
        c->s2.word[i] = get64(p + 8 * (kFixedWords + kSumWords + i));
    }
}

bool set_ok(const summary_header &h, int64_t set) {
    if (set < 0 || set >= h.n_sets) return false;
    return h.shard == 0 || set % h.shards == h.shard - 1;
}

bool is_empty(const cell &c) {
    cell empty;
    empty.clear();
    return orvik_summary::same_record(c, empty);
}

bool cell_consistent(const cell &c) {
    if (c.values == 0) return is_empty(c);
    if (c.values < 0 || c.pos_inf < 0 || c.neg_inf < 0 || c.sq_inf < 0 ||
        c.pos_inf > c.values - c.neg_inf || c.sq_inf > c.values)
        return false;
    if (c.min != c.min || c.max != c.max || orvik_summary::value_below(c.max, c.min)) return false;
    return c.min_set >= 0 && c.max_set >= 0;
}

/* A cell a sweep of header h can have gathered: consistent, no more values
   than sets counted, and its sets within the sweep (and the shard's
   class). */
bool record_ok(const summary_header &h, const cell &c) {
    if (!cell_consistent(c)) return false;
    return c.values == 0 ||
           (c.values <= h.sets_counted && set_ok(h, c.min_set) && set_ok(h, c.max_set));
}

/* ------------------------------------------------------------ writer */

class summary_writer {
public:
    int open(const char *path, const summary_header &h) {
        if (!path || !header_fields_ok(h)) return ORVIK_STORE_ERR_ARGUMENT;
        header_ = h;
        int status = file_.name(path);
        if (status != ORVIK_STORE_OK) return status;
        buffer_.p = static_cast<unsigned char *>(std::malloc(kBlockRecords * kRecordBytes));
        if (!buffer_.p) return ORVIK_STORE_ERR_MEMORY;
        return file_.create();
    }

    int push(const cell &c) {
        if (!record_ok(header_, c)) return ORVIK_STORE_ERR_ROWS;
        if (n_ == records_of(header_)) return ORVIK_STORE_ERR_ARGUMENT;
        encode_record(c, buffer_.p + kRecordBytes * used_);
        ++n_;
        return ++used_ == kBlockRecords ? flush() : ORVIK_STORE_OK;
    }

    int commit() {
        if (n_ != records_of(header_)) return ORVIK_STORE_ERR_ARGUMENT;
        const int status = flush();
        if (status != ORVIK_STORE_OK) return status;
        unsigned char head[kHeaderSize];
        encode_header(header_, head);
        return file_.seal(head, static_cast<uint64_t>(n_), static_cast<uint64_t>(n_));
    }

private:
    int flush() {
        const size_t bytes = static_cast<size_t>(used_ * kRecordBytes);
        used_ = 0;
        return bytes == 0 ? ORVIK_STORE_OK : file_.write_body(buffer_.p, bytes);
    }

    summary_header header_{};
    temp_file file_;
    block_memory buffer_;
    int64_t used_ = 0;
    int64_t n_ = 0;
};

/* ------------------------------------------------------------ reader */

/* One checked summary file, read front to back in blocks; each block's
   records are checked and hashed as they are read, and finish() compares
   the hash with the checksum. */
class summary_reader {
public:
    int open(const char *path) {
        if (!path) return ORVIK_STORE_ERR_ARGUMENT;
        int status = file_.open(path, kSummaryMagic);
        if (status != ORVIK_STORE_OK) return status;
        if ((status = decode_header(file_.head(), &header_)) != ORVIK_STORE_OK) return status;
        const int64_t records = records_of(header_);
        status = file_.check_extent(records, kRecordBytes, static_cast<uint64_t>(records));
        if (status != ORVIK_STORE_OK) return status;
        buffer_.p = static_cast<unsigned char *>(std::malloc(kBlockRecords * kRecordBytes));
        return buffer_.p ? ORVIK_STORE_OK : ORVIK_STORE_ERR_MEMORY;
    }

    const summary_header &header() const { return header_; }

    /* Reads the next block (up to kBlockRecords records); *got says how
       many, 0 at the end. */
    int next_block(int64_t *got) {
        int64_t want = records_of(header_) - next_;
        if (want > kBlockRecords) want = kBlockRecords;
        *got = want;
        if (want == 0) return ORVIK_STORE_OK;
        if (!read_at(file_.stream(), kHeaderSize + kRecordBytes * next_, buffer_.p,
                     static_cast<size_t>(want * kRecordBytes)))
            return ORVIK_STORE_ERR_IO;
        hash_ = hash_words(hash_, buffer_.p, static_cast<size_t>(want * kRecordBytes / 8));
        next_ += want;
        return ORVIK_STORE_OK;
    }

    /* Record i of the block last read, checked. */
    int record(int64_t i, cell *c) const {
        decode_record(buffer_.p + kRecordBytes * i, c);
        return record_ok(header_, *c) ? ORVIK_STORE_OK : ORVIK_STORE_ERR_ROWS;
    }

    int finish() const {
        if (next_ != records_of(header_)) return ORVIK_STORE_ERR_ARGUMENT;
        return file_.checksum_matches(hash_) ? ORVIK_STORE_OK : ORVIK_STORE_ERR_CHECKSUM;
    }

private:
    sealed_reader file_;
    block_memory buffer_;
    summary_header header_{};
    int64_t next_ = 0;
    uint64_t hash_ = kHashStart;
};

/* Reads every record, handing each to out(index, cell); the checksum is
   compared at the end. */
template <class Out>
int read_all(summary_reader &r, Out out) {
    int64_t at = 0;
    for (;;) {
        int64_t got;
        int status = r.next_block(&got);
        if (status != ORVIK_STORE_OK) return status;
        if (got == 0) break;
        for (int64_t i = 0; i < got; ++i) {
            cell c;
            if ((status = r.record(i, &c)) != ORVIK_STORE_OK) return status;
            out(at + i, c);
        }
        at += got;
    }
    return r.finish();
}

/* ------------------------------------------------------------ merge */

bool same_summary_sweep(const summary_header &a, const summary_header &b) {
    return same_sweep(a, b) && a.n_sets == b.n_sets && a.m == b.m && a.n == b.n;
}

bool repeats_a_shard(const summary_reader *readers, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        const int32_t s = readers[i].header().shard;
        if (s == 0) continue;
        for (int32_t j = 0; j < i; ++j)
            if (readers[j].header().shard == s) return true;
    }
    return false;
}

}  // namespace

bool record_consistent(const unsigned char *record, cell *c) {
    decode_record(record, c);
    return cell_consistent(*c);
}

int64_t record_bytes() {
    return kRecordBytes;
}

int64_t summary_file_bytes(int64_t records) {
    return file_bytes(records, kRecordBytes);
}

int write_summary(const char *path, const summary_header &header, const cell *cells) {
    if (records_of(header) > 0 && !cells) return ORVIK_STORE_ERR_ARGUMENT;
    summary_writer w;
    int status = w.open(path, header);
    for (int64_t e = 0; status == ORVIK_STORE_OK && e < records_of(header); ++e)
        status = w.push(cells[e]);
    return status == ORVIK_STORE_OK ? w.commit() : status;
}

int write_summary_records(const char *path, const summary_header &header,
                          const unsigned char *records) {
    if (records_of(header) > 0 && !records) return ORVIK_STORE_ERR_ARGUMENT;
    summary_writer w;
    int status = w.open(path, header);
    for (int64_t e = 0; status == ORVIK_STORE_OK && e < records_of(header); ++e) {
        cell c;
        decode_record(records + kRecordBytes * e, &c);
        status = w.push(c);
    }
    return status == ORVIK_STORE_OK ? w.commit() : status;
}

int read_summary_records(const char *path, summary_header *header, unsigned char *records,
                         int64_t n_records) {
    if (!header || (n_records > 0 && !records)) return ORVIK_STORE_ERR_ARGUMENT;
    summary_reader r;
    int status = r.open(path);
    if (status != ORVIK_STORE_OK) return status;
    if (records_of(r.header()) != n_records) return ORVIK_STORE_ERR_DIMENSION;
    status = read_all(r, [records](int64_t e, const cell &c) {
        encode_record(c, records + kRecordBytes * e);
    });
    if (status != ORVIK_STORE_OK) return status;
    *header = r.header();
    return ORVIK_STORE_OK;
}

int read_summary_header(const char *path, summary_header *header, bool verify) {
    if (!header) return ORVIK_STORE_ERR_ARGUMENT;
    summary_reader r;
    int status = r.open(path);
    if (status != ORVIK_STORE_OK) return status;
    if (verify && (status = read_all(r, [](int64_t, const cell &) {})) != ORVIK_STORE_OK)
        return status;
    *header = r.header();
    return ORVIK_STORE_OK;
}

int read_summary(const char *path, summary_header *header, cell *cells, int64_t records) {
    if (!header || (records > 0 && !cells)) return ORVIK_STORE_ERR_ARGUMENT;
    summary_reader r;
    int status = r.open(path);
    if (status != ORVIK_STORE_OK) return status;
    if (records_of(r.header()) != records) return ORVIK_STORE_ERR_DIMENSION;
    status = read_all(r, [cells](int64_t e, const cell &c) { cells[e] = c; });
    if (status != ORVIK_STORE_OK) return status;
    *header = r.header();
    return ORVIK_STORE_OK;
}

int merge_summaries(const char *const *inputs, int32_t n, const char *output,
                    const summary_header &header) {
    if (n < 0 || (n > 0 && !inputs) || !header_fields_ok(header)) return ORVIK_STORE_ERR_ARGUMENT;
    summary_reader *readers = new (std::nothrow) summary_reader[n > 0 ? n : 1];
    if (!readers) return ORVIK_STORE_ERR_MEMORY;
    struct cleanup {
        summary_reader *r;
        ~cleanup() { delete[] r; }
    } hold{readers};
    summary_header out = header;
    out.version = kVersion;
    out.sets_counted = 0;
    for (int32_t i = 0; i < n; ++i) {
        int status = readers[i].open(inputs[i]);
        if (status != ORVIK_STORE_OK) return status;
        if (!same_summary_sweep(readers[i].header(), header)) return ORVIK_STORE_ERR_MISMATCH;
        out.sets_counted += readers[i].header().sets_counted;
    }
    if (repeats_a_shard(readers, n)) return ORVIK_STORE_ERR_DUPLICATE;
    if (out.sets_counted > out.n_sets) return ORVIK_STORE_ERR_MISMATCH;
    summary_writer w;
    int status = w.open(output, out);
    if (status != ORVIK_STORE_OK) return status;
    const int64_t records = records_of(header);
    for (int64_t done = 0; done < records;) {
        int64_t block = 0;
        for (int32_t i = 0; i < n; ++i) {
            if ((status = readers[i].next_block(&block)) != ORVIK_STORE_OK) return status;
        }
        if (n == 0) block = records - done < kBlockRecords ? records - done : kBlockRecords;
        for (int64_t j = 0; j < block; ++j) {
            cell merged;
            merged.clear();
            for (int32_t i = 0; i < n; ++i) {
                cell c;
                if ((status = readers[i].record(j, &c)) != ORVIK_STORE_OK) return status;
                merged.merge(c);
            }
            if ((status = w.push(merged)) != ORVIK_STORE_OK) return status;
        }
        done += block;
    }
    for (int32_t i = 0; i < n; ++i)
        if ((status = readers[i].finish()) != ORVIK_STORE_OK) return status;
    return w.commit();
}

}  // namespace orvik_store_summary
