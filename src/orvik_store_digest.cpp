/*
 * orvik_store_digest.cpp - digest files (orvik_store_digest.h): the
 * header's fields, the writer, the checked reader and the streaming merge
 * of a sweep's files by set index.
 *
 * Invariants: a digest file's records are strictly ascending by set index,
 * each below the sweep's sets and, in a shard's file, in the shard's stride
 * class (record_fits): the writer refuses anything else and every reader
 * checks each index it reads, so the merge's output is ascending too and
 * holds every input record once. A file is trusted only after its header,
 * exact size and trailer have been checked, and read in full only after
 * its records and checksum have been.
 *
 * No C++ exception leaves this file: the only allocations are malloc'd
 * blocks whose failure is a status. Reentrant.
 */
#include "orvik_store_digest.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "orvik_store_file.h"
#include "orvik_store_format.h"

namespace orvik_store_digest ORVIK_HIDDEN {

namespace {

using namespace orvik_store_format;
using orvik_store_file::read_at;
using orvik_store_file::sealed_reader;
using orvik_store_file::temp_file;

/* Records per read or write block. */
constexpr int64_t kBlockRecords = 8192;

static_assert(kRecordBytes % 8 == 0, "the checksum reads whole 64-bit words");

bool fields_ok(const header_t &h) {
    return sweep_fields_ok(h) && h.convergence_known == 0 && h.n_sets >= 0 && h.shard >= 0 &&
           h.shard <= h.shards;
}

/* Whether set `index` may follow set `last` (-1: none yet) in a file of
   header h; a merged file (shard 0) holds every class. */
bool record_fits(const header_t &h, int64_t last, int64_t index) {
    return index > last && index < h.n_sets && (h.shard == 0 || index % h.shards == h.shard - 1);
}

void encode_header(const header_t &h, int64_t n, unsigned char *out) {
    std::memset(out, 0, kHeaderSize);
    std::memcpy(out + header::kMagic, kMagic, kMagicSize);
    put32(out + header::kVersion, kVersion);
    put64(out + header::kEntries, static_cast<uint64_t>(n));
    encode_sweep_fields(h, out);
}

int decode_header(const unsigned char *in, header_t *h) {
    if (std::memcmp(in + header::kMagic, kMagic, kMagicSize) != 0) return ORVIK_STORE_ERR_HEADER;
    std::memset(h, 0, sizeof *h);
    h->version = get32(in + header::kVersion);
    if (h->version != kVersion) return ORVIK_STORE_ERR_HEADER;
    const uint64_t n = get64(in + header::kEntries);
    if (n > static_cast<uint64_t>(max_entries(kRecordBytes))) return ORVIK_STORE_ERR_HEADER;
    h->n_records = static_cast<int64_t>(n);
    if (!all_zero(in, header::kFlags, header::kEntries) ||
        !all_zero(in, header::kTotal, header::kSets) || !decode_sweep_fields(in, h->version, h))
        return ORVIK_STORE_ERR_HEADER;
    return fields_ok(*h) ? ORVIK_STORE_OK : ORVIK_STORE_ERR_HEADER;
}

bool same_digest_sweep(const header_t &a, const header_t &b) {
    return a.n_sets == b.n_sets && same_sweep(a, b);
}

struct block {
    unsigned char *p = nullptr;
    block() = default;
    block(const block &) = delete;
    block &operator=(const block &) = delete;
    ~block() { std::free(p); }
    bool allocate(int64_t records) {
        p = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(records) * kRecordBytes));
        return p != nullptr;
    }
};

inline int64_t record_index(const unsigned char *p) { return static_cast<int64_t>(get64(p)); }

/* ------------------------------------------------------------ writer */

/* Records pushed one by one, in blocks; the first failure sticks. */
class writer {
public:
    int open(const char *path, const header_t &h) {
        if (!path || !fields_ok(h)) return ORVIK_STORE_ERR_ARGUMENT;
        header_ = h;
        int status = file_.name(path);
        if (status != ORVIK_STORE_OK) return status;
        if (!buffer_.allocate(kBlockRecords)) return ORVIK_STORE_ERR_MEMORY;
        return file_.create();
    }

    int push(const unsigned char *record) {
        if (failed_ != ORVIK_STORE_OK) return failed_;
        const int64_t index = record_index(record);
        if (!record_fits(header_, last_, index)) return failed_ = ORVIK_STORE_ERR_ROWS;
        std::memcpy(buffer_.p + kRecordBytes * used_, record, kRecordBytes);
        last_ = index;
        ++n_;
        if (++used_ == kBlockRecords) failed_ = flush();
        return failed_;
    }

    int commit() {
        if (failed_ != ORVIK_STORE_OK) return failed_;
        const int status = flush();
        if (status != ORVIK_STORE_OK) return status;
        unsigned char head[kHeaderSize];
        encode_header(header_, n_, head);
        return file_.seal(head, static_cast<uint64_t>(n_),
                          static_cast<uint64_t>(orvik_digest::kDigestBytes));
    }

private:
    int flush() {
        const size_t bytes = static_cast<size_t>(used_ * kRecordBytes);
        used_ = 0;
        return bytes == 0 ? ORVIK_STORE_OK : file_.write_body(buffer_.p, bytes);
    }

    header_t header_{};
    temp_file file_;
    block buffer_;
    int64_t used_ = 0;
    int64_t n_ = 0;
    int64_t last_ = -1;
    int failed_ = ORVIK_STORE_OK;
};

/* ------------------------------------------------------------ reader */

/* One checked digest file, read front to back in blocks. Every record
   handed out has passed record_fits. */
class reader {
public:
    int open(const char *path) {
        if (!path) return ORVIK_STORE_ERR_ARGUMENT;
        int status = file_.open(path, kMagic);
        if (status != ORVIK_STORE_OK) return status;
        if ((status = decode_header(file_.head(), &header_)) != ORVIK_STORE_OK) return status;
        status = file_.check_extent(header_.n_records, kRecordBytes,
                                    static_cast<uint64_t>(orvik_digest::kDigestBytes));
        if (status != ORVIK_STORE_OK) return status;
        return buffer_.allocate(kBlockRecords) ? ORVIK_STORE_OK : ORVIK_STORE_ERR_MEMORY;
    }

    const header_t &header() const { return header_; }
    bool empty() const { return at_ == got_ && next_ == header_.n_records; }
    const unsigned char *current() const { return buffer_.p + kRecordBytes * at_; }

    /* Loads the first block; then current() is the first record. */
    int start() { return fill(); }

    /* Moves past current(). */
    int advance() {
        ++at_;
        return at_ == got_ ? fill() : ORVIK_STORE_OK;
    }

    /* Every record's index and the checksum, in one pass. */
    int verify() {
        int status = start();
        while (status == ORVIK_STORE_OK && !empty()) status = advance();
        return status == ORVIK_STORE_OK ? checksum_status() : status;
    }

    /* Once every record has been read: whether they match the checksum. */
    int checksum_status() const {
        return file_.checksum_matches(hash_) ? ORVIK_STORE_OK : ORVIK_STORE_ERR_CHECKSUM;
    }

private:
    int fill() {
        at_ = got_ = 0;
        int64_t want = header_.n_records - next_;
        if (want > kBlockRecords) want = kBlockRecords;
        if (want == 0) return ORVIK_STORE_OK;
        if (!read_at(file_.stream(), kHeaderSize + kRecordBytes * next_, buffer_.p,
                     static_cast<size_t>(want * kRecordBytes)))
            return ORVIK_STORE_ERR_IO;
        for (int64_t j = 0; j < want; ++j) {
            const int64_t index = record_index(buffer_.p + kRecordBytes * j);
            if (!record_fits(header_, last_, index)) return ORVIK_STORE_ERR_ROWS;
            last_ = index;
        }
        hash_ = hash_words(hash_, buffer_.p, static_cast<size_t>(want * kRecordBytes / 8));
        next_ += want;
        got_ = want;
        return ORVIK_STORE_OK;
    }

    sealed_reader file_;
    block buffer_;
    header_t header_{};
    int64_t next_ = 0;  // records loaded so far
    int64_t at_ = 0, got_ = 0;
    int64_t last_ = -1;
    uint64_t hash_ = kHashStart;
};

/* Frees an array of readers made with new[] (nothrow) at scope end. */
struct readers_of {
    reader *p = nullptr;
    ~readers_of() { delete[] p; }
};

/* Opens and verifies every input, checks they belong to header's sweep and
   hold distinct shards, then reopens each at its first record. */
int open_inputs(const char *const *inputs, int32_t n, const header_t &h, reader *readers) {
    for (int32_t i = 0; i < n; ++i) {
        reader &r = readers[i];
        int status = r.open(inputs[i]);
        if (status == ORVIK_STORE_OK && !same_digest_sweep(r.header(), h))
            status = ORVIK_STORE_ERR_MISMATCH;
        if (status == ORVIK_STORE_OK) status = r.verify();
        if (status != ORVIK_STORE_OK) return status;
        for (int32_t j = 0; j < i; ++j)
            if (readers[j].header().shard != 0 &&
                readers[j].header().shard == r.header().shard)
                return ORVIK_STORE_ERR_DUPLICATE;
    }
    for (int32_t i = 0; i < n; ++i) {
        readers[i].~reader();
        new (&readers[i]) reader;
        int status = readers[i].open(inputs[i]);
        if (status == ORVIK_STORE_OK && !same_digest_sweep(readers[i].header(), h))
            status = ORVIK_STORE_ERR_MISMATCH;
        if (status == ORVIK_STORE_OK) status = readers[i].start();
        if (status != ORVIK_STORE_OK) return status;
    }
    return ORVIK_STORE_OK;
}

/* A min-heap of input numbers by their current record's index. */
class index_heap {
public:
    index_heap(reader *readers, int32_t *slots) : r_(readers), h_(slots) {}
    void push(int32_t i) {
        size_t at = live_++;
        h_[at] = i;
        while (at > 0 && less(h_[at], h_[(at - 1) / 2])) {
            std::swap(h_[at], h_[(at - 1) / 2]);
            at = (at - 1) / 2;
        }
    }
    bool empty() const { return live_ == 0; }
    int32_t top() const { return h_[0]; }
    /* The top's reader moved on: drop it if empty, then restore order. */
    void settle() {
        if (r_[h_[0]].empty()) h_[0] = h_[--live_];
        for (size_t at = 0;;) {
            size_t least = at;
            const size_t l = 2 * at + 1, rr = l + 1;
            if (l < live_ && less(h_[l], h_[least])) least = l;
            if (rr < live_ && less(h_[rr], h_[least])) least = rr;
            if (least == at) return;
            std::swap(h_[at], h_[least]);
            at = least;
        }
    }

private:
    bool less(int32_t a, int32_t b) const {
        return record_index(r_[a].current()) < record_index(r_[b].current());
    }
    reader *r_;
    int32_t *h_;
    size_t live_ = 0;
};

}  // namespace

int write_digests(const char *path, const header_t &header, const int64_t *index,
                  const unsigned char *digests, int64_t n) {
    if (!path || n < 0 || (n > 0 && (!index || !digests))) return ORVIK_STORE_ERR_ARGUMENT;
    writer w;
    int status = w.open(path, header);
    unsigned char record[kRecordBytes];
    for (int64_t i = 0; i < n && status == ORVIK_STORE_OK; ++i) {
        put64(record, static_cast<uint64_t>(index[i]));
        std::memcpy(record + 8, digests + orvik_digest::kDigestBytes * i,
                    orvik_digest::kDigestBytes);
        status = w.push(record);
    }
    return status == ORVIK_STORE_OK ? w.commit() : status;
}

int read_digest_header(const char *path, header_t *header, bool verify) {
    if (!header) return ORVIK_STORE_ERR_ARGUMENT;
    reader r;
    int status = r.open(path);
    if (status == ORVIK_STORE_OK && verify) status = r.verify();
    if (status == ORVIK_STORE_OK) *header = r.header();
    return status;
}

int read_digests(const char *path, const header_t &expected, int64_t *index,
                 unsigned char *digests, int64_t capacity) {
    reader r;
    int status = r.open(path);
    if (status != ORVIK_STORE_OK) return status;
    const header_t &h = r.header();
    if (!same_digest_sweep(h, expected) || h.shard != expected.shard ||
        h.n_records != expected.n_records)
        return ORVIK_STORE_ERR_MISMATCH;
    if (h.n_records > capacity || (h.n_records > 0 && (!index || !digests)))
        return ORVIK_STORE_ERR_ARGUMENT;
    // The checksum covers the whole body, so it is known only at the end:
    // the records are copied out as they pass and count only if it matches.
    int64_t i = 0;
    for (status = r.start(); status == ORVIK_STORE_OK && !r.empty(); status = r.advance(), ++i) {
        index[i] = record_index(r.current());
        std::memcpy(digests + orvik_digest::kDigestBytes * i, r.current() + 8,
                    orvik_digest::kDigestBytes);
    }
    return status == ORVIK_STORE_OK ? r.checksum_status() : status;
}

int merge_digests(const char *const *inputs, int32_t n_inputs, const char *output,
                  const header_t &header) {
    if (!output || n_inputs < 0 || (n_inputs > 0 && !inputs) || !fields_ok(header) ||
        header.shard != 0)
        return ORVIK_STORE_ERR_ARGUMENT;
    for (int32_t i = 0; i < n_inputs; ++i)
        if (!inputs[i]) return ORVIK_STORE_ERR_ARGUMENT;
    const size_t slots = n_inputs > 0 ? static_cast<size_t>(n_inputs) : 1;
    readers_of readers{new (std::nothrow) reader[slots]};
    int32_t *heap_slots = static_cast<int32_t *>(std::malloc(sizeof(int32_t) * slots));
    struct release {
        int32_t *p;
        ~release() { std::free(p); }
    } hold{heap_slots};
    if (!readers.p || !heap_slots) return ORVIK_STORE_ERR_MEMORY;
    int status = open_inputs(inputs, n_inputs, header, readers.p);
    if (status != ORVIK_STORE_OK) return status;

    writer w;
    if ((status = w.open(output, header)) != ORVIK_STORE_OK) return status;
    index_heap heap(readers.p, heap_slots);
    for (int32_t i = 0; i < n_inputs; ++i)
        if (!readers.p[i].empty()) heap.push(i);
    while (!heap.empty()) {
        reader &r = readers.p[heap.top()];
        // Two inputs holding one set break the order here: the writer
        // refuses an index that does not rise.
        if ((status = w.push(r.current())) != ORVIK_STORE_OK) return status;
        if ((status = r.advance()) != ORVIK_STORE_OK) return status;
        heap.settle();
    }
    return w.commit();
}

}  // namespace ORVIK_HIDDEN
