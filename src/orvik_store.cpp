/*
 * orvik_store.cpp - histogram files: the writer (temporary name, sync,
 * rename), the checked reader, and the streaming k-way merge of several
 * files into one; and the rows files of kept multisets: their streaming
 * writer, checked reader and the reader of a range of sets across a
 * sweep's shards. The layouts are described in orvik_store.h and
 * docs/file-format.md.
 *
 * Invariants:
 *  - a file is trusted only after its magic, version, flags, field ranges,
 *    exact size and trailer have been checked; pair data is read only
 *    within the size the header implies;
 *  - the merge orders entries exactly as the library's in-memory merge
 *    (orvik_value_order.h's bits_compare, ties to the lower input) and adds
 *    counts of equal numbers, never of NaNs, so its output holds the same
 *    entries as the in-memory merge of the same histograms;
 *  - memory is one block per input plus one output block, whatever the
 *    number of pairs;
 *  - a rows file's records are strictly ascending by set index, each in
 *    its shard's stride class and below the sweep's number of sets: the
 *    writer refuses anything else, and every reader checks the indices it
 *    reads, so a range read can find a set by binary search and never
 *    writes outside the caller's block.
 *
 * No C++ exception leaves this file: the only allocations are malloc'd
 * blocks whose failure is a status. Reentrant.
 */
#include "orvik_store.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#ifdef _WIN32
#  include <io.h>
#  include <process.h>
#else
#  include <fcntl.h>
#  include <unistd.h>
#endif

#include "orvik_value_order.h"

namespace {

using orvik_value_order::add_counts;
using orvik_value_order::bits_compare;
using orvik_value_order::is_nan_bits;

// The two opening magics share their first four bytes and differ in the last four. The readers
// compare eight bytes, so a rows file handed to the histogram reader is refused as
// ORVIK_STORE_ERR_HEADER, and the other way round. kEndMagic opens the trailer of both kinds.
constexpr char kMagic[8] = {'O', 'R', 'V', 'K', 'H', 'I', 'S', 'T'};
constexpr char kRowsMagic[8] = {'O', 'R', 'V', 'K', 'R', 'O', 'W', 'S'};
constexpr char kEndMagic[8] = {'O', 'R', 'V', 'K', 'D', 'O', 'N', 'E'};
// Counted in pairs, not bytes: a pair is two 8-byte words, so a default buffer takes 65536 * 16
// bytes = 1 MiB.
constexpr int64_t kDefaultBlock = 65536;
// The standard 64-bit FNV offset basis and prime. Changing either one makes existing files fail
// their checksum.
constexpr uint64_t kHashStart = 0xcbf29ce484222325ULL;
constexpr uint64_t kHashPrime = 0x100000001b3ULL;
/* The most pairs a file may claim: its size must fit in an int64. */
constexpr int64_t kMaxPairs =
    (INT64_MAX - ORVIK_STORE_HEADER_SIZE - ORVIK_STORE_TRAILER_SIZE) / ORVIK_STORE_PAIR_SIZE;
// 2^63 is exact as a double while INT64_MAX is not (it would round up to 2^63), so counts held in
// doubles are tested with a strict "less than" against this limit before they are cast.
constexpr double kCountLimit = 9223372036854775808.0; /* 2^63 */

// Shifts fix the byte order whatever the host's is: 0x0102 is stored as 02 01 00 00 00 00 00 00. A
// memcpy of v would tie the files to the machine that wrote them.
inline void put64(unsigned char *p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void put32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
// Walks from the highest byte down, so each shift makes room for the next lower byte; the inverse
// of put64().
inline uint64_t get64(const unsigned char *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
inline uint32_t get32(const unsigned char *p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

/* FNV-1a over little-endian 64-bit words (header, then pairs). */
inline uint64_t hash_words(uint64_t h, const unsigned char *p, size_t n_words) {
    // h carries the state from one call to the next, so hashing a body block by block gives the
    // same result as hashing it in one go, and the block size does not show in the checksum. The
    // input is mixed in a word at a time, so the result differs from byte-wise FNV-1a. The product
    // wraps modulo 2^64.
    for (size_t i = 0; i < n_words; ++i) h = (h ^ get64(p + 8 * i)) * kHashPrime;
    return h;
}

// Upper-case digits are refused, so a fingerprint has one spelling and strcmp is enough to compare
// two of them.
inline bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Reads 32 characters without looking for a terminator; callers test the length first, in the same
// condition.
bool fingerprint_ok(const char *f) {
    for (int i = 0; i < 32; ++i)
        if (!is_hex(f[i])) return false;
    return true;
}

// Needs a terminated string, which is why callers run memchr over the array before calling it.
bool kind_ok(const char *kind) {
    return std::strcmp(kind, "delta") == 0 || std::strcmp(kind, "nabla") == 0;
}

/* The header fields a writer may be given. */
bool header_fields_ok(const orvik_store_header_t &h) {
    // Flag bits outside the known one are refused on writing and on reading, so a file that uses a
    // flag unknown to this code is not half understood.
    if ((h.flags & ~ORVIK_STORE_FLAG_SETS_KNOWN) != 0) return false;
    // Shard 0 passes here but not in rows_header_fields_ok(), where shard - 1 has to be a
    // remainder modulo shards.
    if (h.shards < 1 || h.shard < 0 || h.shard > h.shards || h.k < 0) return false;
    // The terminator is looked for inside the array first, so that strcmp and strlen cannot run
    // past its end.
    if (std::memchr(h.kind, '\0', sizeof h.kind) == nullptr || !kind_ok(h.kind)) return false;
    if (std::memchr(h.fingerprint, '\0', sizeof h.fingerprint) == nullptr ||
        std::strlen(h.fingerprint) != 32 || !fingerprint_ok(h.fingerprint))
        return false;
    // The flag and the number must agree: with the flag n_sets is at least 0, without it exactly
    // -1. "Unknown" therefore has a single encoding.
    if ((h.flags & ORVIK_STORE_FLAG_SETS_KNOWN) ? h.n_sets < 0 : h.n_sets != -1) return false;
    return true;
}

// The pair count and total come from the arguments, as the writer counted them; the n_pairs and
// total_count fields of h are not used. The caller must have passed h through header_fields_ok().
void encode_header(const orvik_store_header_t &h, int64_t n_pairs, uint64_t total,
                   unsigned char *out) {
    // Zeroing first matters for the reader: decode_header() refuses nonzero bytes in 52..55, after
    // the kind's text and from byte 96 to the header's end.
    std::memset(out, 0, ORVIK_STORE_HEADER_SIZE);
    std::memcpy(out, kMagic, 8);
    put32(out + 8, ORVIK_STORE_VERSION);
    put32(out + 12, h.flags);
    put64(out + 16, static_cast<uint64_t>(n_pairs));
    put64(out + 24, total);
    // An unknown n_sets of -1 is stored as eight 0xff bytes and becomes -1 again through the cast
    // in decode_header().
    put64(out + 32, static_cast<uint64_t>(h.n_sets));
    put32(out + 40, static_cast<uint32_t>(h.shard));
    put32(out + 44, static_cast<uint32_t>(h.shards));
    put32(out + 48, static_cast<uint32_t>(h.k));
    // Copies the text without its terminator: "delta" fills bytes 56..60 and leaves 61..63 zero
    // from the memset.
    std::memcpy(out + 56, h.kind, std::strlen(h.kind));
    std::memcpy(out + 64, h.fingerprint, 32);
}

// Expects ORVIK_STORE_HEADER_SIZE readable bytes. On an error *h may be partly filled, so callers
// must look at the status before using it.
int decode_header(const unsigned char *in, orvik_store_header_t *h) {
    if (std::memcmp(in, kMagic, 8) != 0) return ORVIK_STORE_ERR_HEADER;
    std::memset(h, 0, sizeof *h);
    h->version = get32(in + 8);
    // Checked before the remaining fields, because their places and meanings hold for this version
    // alone.
    if (h->version != ORVIK_STORE_VERSION) return ORVIK_STORE_ERR_HEADER;
    h->flags = get32(in + 12);
    const uint64_t pairs = get64(in + 16);
    // Bounded while still unsigned. A huge value would turn negative in the cast below, and the
    // bound also keeps the reader's expected file size within int64.
    if (pairs > static_cast<uint64_t>(kMaxPairs)) return ORVIK_STORE_ERR_HEADER;
    h->n_pairs = static_cast<int64_t>(pairs);
    h->total_count = get64(in + 24);
    h->n_sets = static_cast<int64_t>(get64(in + 32));
    // Stored values above INT32_MAX come out negative here; the range checks of header_fields_ok()
    // at the end turn them away.
    h->shard = static_cast<int32_t>(get32(in + 40));
    h->shards = static_cast<int32_t>(get32(in + 44));
    h->k = static_cast<int32_t>(get32(in + 48));
    if (get32(in + 52) != 0) return ORVIK_STORE_ERR_HEADER;
    std::memcpy(h->kind, in + 56, 8);
    h->kind[8] = '\0';
    // Bytes after the kind's terminator must be zero too, so "delta" followed by a stray byte is a
    // corrupt header and not an accepted variant.
    for (size_t i = std::strlen(h->kind); i < 8; ++i)
        if (in[56 + i] != 0) return ORVIK_STORE_ERR_HEADER;
    std::memcpy(h->fingerprint, in + 64, 32);
    h->fingerprint[32] = '\0';
    for (int i = 96; i < ORVIK_STORE_HEADER_SIZE; ++i)
        if (in[i] != 0) return ORVIK_STORE_ERR_HEADER;
    // Reading applies the same rules as writing, so a header that passes here can be given back to
    // a writer.
    if (!header_fields_ok(*h)) return ORVIK_STORE_ERR_HEADER;
    return ORVIK_STORE_OK;
}

/* ------------------------------------------------------------ files */

struct file_closer {
    // Closes on whichever return path the owner takes. Used for files open for reading, where the
    // result of fclose has nothing left to report.
    FILE *f = nullptr;
    ~file_closer() {
        if (f) std::fclose(f);
    }
};

// Owns one malloc'd block. It starts null, and free(nullptr) does nothing, so an open() that fails
// before allocating needs no special case.
struct block_memory {
    unsigned char *p = nullptr;
    ~block_memory() { std::free(p); }
};

// Goes into the temporary name, so two processes writing the same final path do not share a
// temporary file.
long long process_id() {
#ifdef _WIN32
    return static_cast<long long>(_getpid());
#else
    return static_cast<long long>(getpid());
#endif
}

// Uses the 64-bit seek of each platform: plain fseek takes a long, which on Windows has 32 bits
// and could not reach past 2 GiB.
bool seek_to(FILE *f, int64_t offset) {
#ifdef _WIN32
    return _fseeki64(f, offset, SEEK_SET) == 0;
#else
    return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

// Leaves the position at the end of the file, so callers must seek before they read again. A
// failure returns -1, which no expected size equals, so open() reports it as
// ORVIK_STORE_ERR_INCOMPLETE.
int64_t file_size(FILE *f) {
#ifdef _WIN32
    if (_fseeki64(f, 0, SEEK_END) != 0) return -1;
    return _ftelli64(f);
#else
    if (fseeko(f, 0, SEEK_END) != 0) return -1;
    return static_cast<int64_t>(ftello(f));
#endif
}

/* Flushes, syncs and closes f; false on any failure. */
bool finish_file(FILE *&f) {
    // The order matters: fflush hands stdio's buffer to the system, and only then can the sync
    // push those bytes to the disk.
    bool ok = std::fflush(f) == 0;
#ifdef _WIN32
    ok = ok && _commit(_fileno(f)) == 0;
#else
    ok = ok && fsync(fileno(f)) == 0;
#endif
    // fclose stands on the left of && so that it runs even after a failed flush or sync; otherwise
    // the handle would leak.
    ok = (std::fclose(f) == 0) && ok;
    // The null tells temp_file's destructor that there is nothing left to close or remove.
    f = nullptr;
    return ok;
}

bool rename_over(const char *from, const char *to) {
#ifdef _WIN32
    // rename() on Windows fails when the target exists, so the old file goes first. POSIX rename
    // replaces the target in one step and needs no removal.
    std::remove(to);
#endif
    return std::rename(from, to) == 0;
}

/* Syncs the directory holding path, so the rename itself survives a crash
   (best effort: some file systems refuse). */
void sync_directory_of(const char *path) {
#ifndef _WIN32
    // Takes the directory part of path: "out/a" gives "out", "a" gives ".", and "/a" gives "/".
    const char *slash = std::strrchr(path, '/');
    char dir[4096];
    if (slash == nullptr) {
        std::strcpy(dir, ".");
    } else {
        const size_t len = static_cast<size_t>(slash - path);
        // A directory name too long for the buffer skips the sync; the renamed file stands either
        // way.
        if (len + 1 > sizeof dir) return;
        std::memcpy(dir, path, len);
        // For "/a" len is 0, so the terminator goes to dir[1] and the next line puts the slash in
        // dir[0]; an empty name could not be opened.
        dir[len == 0 ? 1 : len] = '\0';
        if (len == 0) dir[0] = '/';
    }
    const int fd = open(dir, O_RDONLY);
    if (fd >= 0) {
        (void)fsync(fd);
        close(fd);
    }
#else
    (void)path;
#endif
}

/* ------------------------------------------------------------ writer */

/* A file written under a temporary name beside its final one, with room
   for its header first: name() and create() make it, the writer appends
   the body to stream(), and seal() writes the trailer (the end magic, the
   entries, a second count and the checksum, which covers the body and then
   the header) and the header, syncs, closes and renames, so the final name
   only ever holds a complete file. Dropped unsealed, it is removed. */
class temp_file {
public:
    // f_ is non-null only between create() and the finish_file() inside seal(). A writer dropped
    // in that span, by an error or an early return, takes its temporary file with it; after a
    // successful seal() this does nothing.
    ~temp_file() {
        if (f_) {
            std::fclose(f_);
            f_ = nullptr;
            std::remove(temp_);
        }
    }

    // Comes before create(). Keeps its own copy of path, so the caller's string need not live
    // until seal().
    int name(const char *path) {
        const size_t len = std::strlen(path);
        if (len + 1 > sizeof path_) return ORVIK_STORE_ERR_ARGUMENT;
        std::memcpy(path_, path, len + 1);
        // The suffix is added to the whole path, which keeps the temporary file in the target's
        // directory: rename() does not work across file systems.
        const int n = std::snprintf(temp_, sizeof temp_, "%s.tmp-%lld", path, process_id());
        // snprintf returns the length it wanted to write, so a value at or above the array's size
        // means the name was cut off, and a cut name could belong to another file.
        if (n < 0 || static_cast<size_t>(n) >= sizeof temp_) return ORVIK_STORE_ERR_ARGUMENT;
        return ORVIK_STORE_OK;
    }

    int create() {
        f_ = std::fopen(temp_, "wb");
        if (!f_) return ORVIK_STORE_ERR_OPEN;
        // Reserves the header's place with zeros, because the entry count is not known until the
        // end. Zeros do not match either magic, so a file abandoned at this stage is refused by
        // the readers.
        unsigned char zero[ORVIK_STORE_HEADER_SIZE] = {0};
        if (std::fwrite(zero, 1, sizeof zero, f_) != sizeof zero) return ORVIK_STORE_ERR_IO;
        return ORVIK_STORE_OK;
    }

    // Lent for appending the body between create() and seal(); temp_file stays the one that closes
    // it.
    FILE *stream() const { return f_; }

    // head must be the complete encoded header. The stream must stand at the end of the body,
    // since the trailer is written at the current position before the seek back to the header.
    int seal(const unsigned char *head, uint64_t body_hash, uint64_t entries, uint64_t second) {
        unsigned char tail[ORVIK_STORE_TRAILER_SIZE];
        std::memcpy(tail, kEndMagic, 8);
        put64(tail + 8, entries);
        put64(tail + 16, second);
        // The header is hashed after the body, continuing from body_hash. The readers must keep
        // that order or the checksums differ.
        put64(tail + 24, hash_words(body_hash, head, ORVIK_STORE_HEADER_SIZE / 8));
        if (std::fwrite(tail, 1, sizeof tail, f_) != sizeof tail) return ORVIK_STORE_ERR_IO;
        if (!seek_to(f_, 0) || std::fwrite(head, 1, ORVIK_STORE_HEADER_SIZE, f_) !=
                                   static_cast<size_t>(ORVIK_STORE_HEADER_SIZE))
            return ORVIK_STORE_ERR_IO;
        // finish_file() has set f_ to null even when it fails, so the destructor will no longer
        // remove the temporary file; these two failure branches have to do it themselves.
        if (!finish_file(f_)) {
            std::remove(temp_);
            return ORVIK_STORE_ERR_IO;
        }
        if (!rename_over(temp_, path_)) {
            std::remove(temp_);
            return ORVIK_STORE_ERR_IO;
        }
        // Has no influence on the status: at this point the complete file already has its final
        // name.
        sync_directory_of(path_);
        return ORVIK_STORE_OK;
    }

private:
    FILE *f_ = nullptr;
    char path_[4200] = {0};
    char temp_[4200] = {0};
};

/* Writes the pairs it is handed in blocks to a temporary file, keeping the
   order check, total and checksum as it goes; commit() writes the final
   header and trailer and renames. */
class writer {
public:
    // Refuses a bad header or path before a file is created. block must be positive; it is the
    // number of pairs held between two writes.
    int open(const char *path, const orvik_store_header_t &h, int64_t block) {
        if (!header_fields_ok(h)) return ORVIK_STORE_ERR_ARGUMENT;
        header_ = h;
        int status = file_.name(path);
        if (status != ORVIK_STORE_OK) return status;
        block_ = block;
        buffer_.p = static_cast<unsigned char *>(
            std::malloc(static_cast<size_t>(block) * ORVIK_STORE_PAIR_SIZE));
        if (!buffer_.p) return ORVIK_STORE_ERR_MEMORY;
        return file_.create();
    }

    /* Appends one entry; checks it follows the last one. */
    int push(uint64_t bits, int64_t count) {
        // A refused entry leaves n_, the total and the buffer as they were. The caller is expected
        // to drop the writer then, which removes the temporary file.
        if (count < 0) return ORVIK_STORE_ERR_ORDER;
        if (n_ > 0) {
            // Equal neighbours pass this test, which NaNs need: several entries with the same NaN
            // bits and count may stand next to each other.
            if (bits_compare(last_bits_, last_count_, bits, count) > 0)
                return ORVIK_STORE_ERR_ORDER;
            // The same number twice is refused even with a larger second count: (1.0, 2) followed
            // by (1.0, 5) should have arrived as one entry. NaNs are exempt, as their counts are
            // not added up.
            if (bits == last_bits_ && !is_nan_bits(bits)) return ORVIK_STORE_ERR_ORDER;
        }
        if (n_ == kMaxPairs) return ORVIK_STORE_ERR_ARGUMENT;
        // used_ is below block_ on entry, because a full buffer is flushed at the end of the push
        // that filled it. The slot is therefore inside the buffer.
        unsigned char *p = buffer_.p + ORVIK_STORE_PAIR_SIZE * used_;
        put64(p, bits);
        put64(p + 8, static_cast<uint64_t>(count));
        last_bits_ = bits;
        last_count_ = count;
        // The reader sums with the same add_counts in the same order, so its total can be compared
        // exactly with the one stored here.
        total_ = static_cast<uint64_t>(add_counts(static_cast<int64_t>(total_), count));
        ++n_;
        if (++used_ == block_) return flush();
        return ORVIK_STORE_OK;
    }

    // Writes the last, partly filled block and seals. With no entries the file is a header
    // directly followed by a trailer, which the reader accepts. Call it once: the stream is closed
    // afterwards.
    int commit() {
        int status = flush();
        if (status != ORVIK_STORE_OK) return status;
        unsigned char head[ORVIK_STORE_HEADER_SIZE];
        encode_header(header_, n_, total_, head);
        return file_.seal(head, hash_, static_cast<uint64_t>(n_), total_);
    }

private:
    int flush() {
        if (used_ == 0) return ORVIK_STORE_OK;
        // The checksum covers the pairs first and the header last, as the
        // header's counts are known only at the end. Readers follow suit.
        hash_ = hash_words(hash_, buffer_.p, static_cast<size_t>(used_) * 2);
        const size_t bytes = static_cast<size_t>(used_) * ORVIK_STORE_PAIR_SIZE;
        // Emptied before the write's result is known, so a failed block is not hashed or written a
        // second time.
        used_ = 0;
        return std::fwrite(buffer_.p, 1, bytes, file_.stream()) == bytes ? ORVIK_STORE_OK
                                                                         : ORVIK_STORE_ERR_IO;
    }

    orvik_store_header_t header_{};
    temp_file file_;
    block_memory buffer_;
    int64_t block_ = kDefaultBlock;
    // used_ counts the pairs waiting in the buffer, n_ those accepted since open(); the two differ
    // by what has been flushed.
    int64_t used_ = 0;
    int64_t n_ = 0;
    uint64_t total_ = 0;
    uint64_t hash_ = kHashStart;
    // Meaningful once n_ is above 0; push() skips the comparison for the first entry.
    uint64_t last_bits_ = 0;
    int64_t last_count_ = 0;
};

/* ------------------------------------------------------------ reader */

/* One checked file, read pair by pair through a block buffer. */
class reader {
public:
    // Runs its checks from cheap to costly and reads no pair: magic, whole header, fields, file
    // size, trailer. Order and checksum of the pairs are left to the verify mode, so a plain open
    // costs the same for a small and a large file.
    int open(const char *path, int64_t block) {
        file_.f = std::fopen(path, "rb");
        if (!file_.f) return ORVIK_STORE_ERR_OPEN;
        unsigned char head[ORVIK_STORE_HEADER_SIZE];
        const size_t got = std::fread(head, 1, sizeof head, file_.f);
        // Tested before the length, so a short file of another kind is reported as foreign
        // (ORVIK_STORE_ERR_HEADER) while a cut-off histogram file is reported as incomplete.
        if (got >= 8 && std::memcmp(head, kMagic, 8) != 0) return ORVIK_STORE_ERR_HEADER;
        if (got != sizeof head) return ORVIK_STORE_ERR_INCOMPLETE;
        int status = decode_header(head, &header_);
        if (status != ORVIK_STORE_OK) return status;
        // Cannot overflow: decode_header() has bounded n_pairs by kMaxPairs, which was derived
        // from this very sum.
        const int64_t expected = ORVIK_STORE_HEADER_SIZE + ORVIK_STORE_PAIR_SIZE * header_.n_pairs +
                                 ORVIK_STORE_TRAILER_SIZE;
        if (file_size(file_.f) != expected) return ORVIK_STORE_ERR_INCOMPLETE;
        unsigned char tail[ORVIK_STORE_TRAILER_SIZE];
        if (!seek_to(file_.f, expected - ORVIK_STORE_TRAILER_SIZE) ||
            std::fread(tail, 1, sizeof tail, file_.f) != sizeof tail)
            return ORVIK_STORE_ERR_IO;
        // The trailer repeats the pair count and total of the header. Agreement shows that header
        // and trailer belong to the same finished write.
        if (std::memcmp(tail, kEndMagic, 8) != 0 ||
            get64(tail + 8) != static_cast<uint64_t>(header_.n_pairs) ||
            get64(tail + 16) != header_.total_count)
            return ORVIK_STORE_ERR_INCOMPLETE;
        checksum_ = get64(tail + 24);
        // Kept as raw bytes because end_verify() can hash the header only after the last pair.
        std::memcpy(head_bytes_, head, sizeof head);
        block_ = block;
        buffer_.p = static_cast<unsigned char *>(
            std::malloc(static_cast<size_t>(block) * ORVIK_STORE_PAIR_SIZE));
        if (!buffer_.p) return ORVIK_STORE_ERR_MEMORY;
        // The size check and the trailer have moved the file position, so it has to return to the
        // first pair.
        return seek_pair(0);
    }

    // Drops what is buffered and continues from pair index. It does not reset the verify state, so
    // a verifying pass has to run from pair 0 to the end without further seeks.
    int seek_pair(int64_t index) {
        next_ = index;
        have_ = at_ = 0;
        return seek_to(file_.f, ORVIK_STORE_HEADER_SIZE + ORVIK_STORE_PAIR_SIZE * index)
                   ? ORVIK_STORE_OK
                   : ORVIK_STORE_ERR_IO;
    }

    const orvik_store_header_t &header() const { return header_; }
    // Reliable once fill() has run: nothing unread in the buffer and nothing left in the file.
    // Straight after open() on a file with pairs it is false although no pair is loaded yet.
    bool empty() const { return at_ == have_ && next_ == header_.n_pairs; }

    /* Makes the current pair available (reads a block when needed). */
    int fill() {
        // Does nothing while the buffer still has an unread pair or when the file has no more, so
        // it may be called freely.
        if (at_ < have_ || next_ >= header_.n_pairs) return ORVIK_STORE_OK;
        int64_t want = header_.n_pairs - next_;
        if (want > block_) want = block_;
        const size_t bytes = static_cast<size_t>(want) * ORVIK_STORE_PAIR_SIZE;
        if (std::fread(buffer_.p, 1, bytes, file_.f) != bytes) return ORVIK_STORE_ERR_IO;
        // Hashes the whole block as it is read, ahead of the order checks on its pairs. By the
        // time the last pair is passed, the entire body has gone into the hash.
        if (verify_) hash_ = hash_words(hash_, buffer_.p, static_cast<size_t>(want) * 2);
        have_ = want;
        at_ = 0;
        next_ += want;
        return ORVIK_STORE_OK;
    }

    // bits() and count() decode straight from the buffer, so they need a loaded pair: fill() or
    // advance() returned OK and empty() is false.
    uint64_t bits() const { return get64(buffer_.p + ORVIK_STORE_PAIR_SIZE * at_); }
    int64_t count() const {
        return static_cast<int64_t>(get64(buffer_.p + ORVIK_STORE_PAIR_SIZE * at_ + 8));
    }

    /* Checks the current pair against the one before it (verify mode) and
       moves past it. */
    int advance() {
        if (verify_) {
            const uint64_t b = bits();
            const int64_t c = count();
            if (c < 0) return ORVIK_STORE_ERR_ORDER;
            // The same two order rules as writer::push(): no step backwards, and no repeated
            // number unless it is a NaN.
            if (seen_ > 0 && (bits_compare(last_bits_, last_count_, b, c) > 0 ||
                              (b == last_bits_ && !is_nan_bits(b))))
                return ORVIK_STORE_ERR_ORDER;
            sum_ = static_cast<uint64_t>(add_counts(static_cast<int64_t>(sum_), c));
            last_bits_ = b;
            last_count_ = c;
            ++seen_;
        }
        ++at_;
        // Refills at once, so after an OK the reader either has a current pair or is empty();
        // loops need no fill() of their own.
        return fill();
    }

    // Must come before the first fill(): a block read earlier would be missing from the hash and
    // end_verify() would report a checksum error.
    void start_verify() {
        verify_ = true;
        hash_ = kHashStart;
    }

    /* After every pair went through advance(): the sums and the checksum. */
    int end_verify() const {
        // The sum is compared before the checksum, though a mismatch of either gives the same
        // status.
        if (sum_ != header_.total_count) return ORVIK_STORE_ERR_CHECKSUM;
        const uint64_t h = hash_words(hash_, head_bytes_, ORVIK_STORE_HEADER_SIZE / 8);
        return h == checksum_ ? ORVIK_STORE_OK : ORVIK_STORE_ERR_CHECKSUM;
    }

private:
    file_closer file_;
    block_memory buffer_;
    orvik_store_header_t header_{};
    unsigned char head_bytes_[ORVIK_STORE_HEADER_SIZE] = {0};
    uint64_t checksum_ = 0;
    int64_t block_ = kDefaultBlock;
    // next_ is the file index of the next pair to read into the buffer, have_ the pairs in the
    // buffer, at_ the current one among them. With 100 pairs and blocks of 64, after the first
    // fill next_ is 64, have_ 64 and at_ 0.
    int64_t next_ = 0, have_ = 0, at_ = 0;
    bool verify_ = false;
    uint64_t hash_ = kHashStart, sum_ = 0, last_bits_ = 0;
    int64_t last_count_ = 0, seen_ = 0;
};

// Passes over the whole file and leaves the reader exhausted. For a file without pairs the loop
// does not run, and end_verify() still checks the zero total and the header's hash.
int verify_all(reader &r) {
    r.start_verify();
    int status = r.seek_pair(0);
    if (status == ORVIK_STORE_OK) status = r.fill();
    while (status == ORVIK_STORE_OK && !r.empty()) status = r.advance();
    return status == ORVIK_STORE_OK ? r.end_verify() : status;
}

// shard, n_sets and flags are left out on purpose of the comparison: the shards of one sweep
// differ in them.
bool same_sweep(const orvik_store_header_t &a, const orvik_store_header_t &b) {
    return std::strcmp(a.kind, b.kind) == 0 && a.k == b.k && a.shards == b.shards &&
           std::strcmp(a.fingerprint, b.fingerprint) == 0;
}

// Feeds n entries from get into a writer. get(i, &bits, &count) fills one entry or returns a
// status that ends the loop. On an error w goes out of scope uncommitted, which removes its
// temporary file and leaves an existing file at path alone. n = 0 writes a valid empty file.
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

/* An input's current pair in the merge's heap. */
struct merge_head {
    uint64_t bits;
    int64_t count;
    // Index into the readers: it breaks ties and tells the merge which file to advance after
    // taking this pair.
    int32_t input;
};

// Opens the inputs, merges them through a binary heap of their current pairs and writes the result
// with one writer, verifying the inputs on the way so that they are read once. With n = 0 the
// output is a valid file without pairs.
int merge_files(const char *const *inputs, int32_t n, const char *output,
                const orvik_store_header_t &header, int64_t block) {
    reader *readers = new (std::nothrow) reader[n > 0 ? n : 1];
    if (!readers) return ORVIK_STORE_ERR_MEMORY;
    merge_head *heap =
        static_cast<merge_head *>(std::malloc(sizeof(merge_head) * (n > 0 ? n : 1)));
    // Releases both arrays on the many early returns; deleting the readers closes their files and
    // frees their blocks. It is set up before heap is tested, so a failed malloc still frees the
    // readers.
    struct cleanup {
        reader *r;
        merge_head *h;
        ~cleanup() {
            delete[] r;
            std::free(h);
        }
    } hold{readers, heap};
    if (!heap) return ORVIK_STORE_ERR_MEMORY;
    for (int32_t i = 0; i < n; ++i) {
        if (!inputs[i]) return ORVIK_STORE_ERR_ARGUMENT;
        int status = readers[i].open(inputs[i], block);
        if (status != ORVIK_STORE_OK) return status;
        // Inputs are compared with the output's header before the writer is opened, so a foreign
        // file ends the call with no output started.
        if (!same_sweep(readers[i].header(), header)) return ORVIK_STORE_ERR_MISMATCH;
        // Ahead of fill(), so that the first block is part of the hash.
        readers[i].start_verify();
        status = readers[i].fill();
        if (status != ORVIK_STORE_OK) return status;
    }
    writer w;
    int status = w.open(output, header, block);
    if (status != ORVIK_STORE_OK) return status;

    // The heap of merge_slices in orvik_sweep.cpp: the least (value, count)
    // first, ties to the lower input. Changing the tie rule would not change
    // the bytes (tied entries are equal), but keep the two merges alike. The
    // heap holds each input's current pair itself: comparing through the
    // readers would touch a block buffer of every input on the way down,
    // which with many inputs costs a cache miss a comparison.
    auto before = [](const merge_head &a, const merge_head &b) {
        const int c = bits_compare(a.bits, a.count, b.bits, b.count);
        return c != 0 ? c < 0 : a.input < b.input;
    };
    // Number of inputs with pairs left; the heap occupies heap[0 .. live - 1]. Inputs without
    // pairs do not enter it, but their end_verify() still runs below.
    size_t live = 0;
    for (int32_t i = 0; i < n; ++i)
        if (!readers[i].empty())
            heap[live++] = merge_head{readers[i].bits(), readers[i].count(), i};
    // Restores the heap below position at, assuming both subtrees are in order. The children of at
    // are 2 * at + 1 and 2 * at + 2, so those of 1 are 3 and 4. live is captured by reference and
    // follows the heap as it shrinks.
    auto sift_down = [&](size_t at) {
        for (;;) {
            size_t least = at;
            const size_t l = 2 * at + 1, r = l + 1;
            if (l < live && before(heap[l], heap[least])) least = l;
            if (r < live && before(heap[r], heap[least])) least = r;
            if (least == at) return;
            const merge_head t = heap[at];
            heap[at] = heap[least];
            heap[least] = t;
            at = least;
        }
    };
    // Starts at the last position that has a child and goes up to the root: for live = 5 it sifts
    // 1, then 0. With live 0 or 1 the loop does not run.
    for (size_t i = live / 2; i-- > 0;) sift_down(i);
    // key and sum hold an entry not yet written, because another input may still add to it. If two
    // inputs hold (2.0, 3) and (2.0, 4), the heap gives them one after the other and a single
    // (2.0, 7) is pushed.
    bool pending = false;
    uint64_t key = 0;
    int64_t sum = 0;
    while (live > 0) {
        merge_head &top = heap[0];
        const uint64_t b = top.bits;
        const int64_t c = top.count;
        if (pending && b == key && !is_nan_bits(b)) {
            sum = add_counts(sum, c);
        } else {
            // A new key, or a NaN, ends the pending entry. NaNs come through here even when their
            // bits repeat, so each keeps its own count.
            if (pending && (status = w.push(key, sum)) != ORVIK_STORE_OK) return status;
            pending = true;
            key = b;
            sum = c;
        }
        // The input number is read from top before the root is overwritten below.
        reader &r = readers[top.input];
        if ((status = r.advance()) != ORVIK_STORE_OK) return status;
        if (r.empty()) {
            // The last heap element replaces the exhausted input. When it was the only one this
            // copies the element onto itself, live becomes 0, and sift_down(0) returns at once.
            heap[0] = heap[--live];
        } else {
            top.bits = r.bits();
            top.count = r.count();
        }
        sift_down(0);
    }
    if (pending && (status = w.push(key, sum)) != ORVIK_STORE_OK) return status;
    // A checksum is known only when the file has been read to its end. Testing them before
    // commit() means that a damaged input leaves no output under the final name.
    for (int32_t i = 0; i < n; ++i)
        if ((status = readers[i].end_verify()) != ORVIK_STORE_OK) return status;
    return w.commit();
}

/* ------------------------------------------------------------ rows files */

/* Bytes of read and write blocks of rows files (at least one record). */
constexpr int64_t kRowsBlockBytes = int64_t(1) << 18;

/* Bytes of one record of m values, or -1 past what a file can hold. */
int64_t record_bytes(int32_t m) {
    // One word for the set index plus one per value: m = 3 gives 32 bytes. The product is done in
    // int64, where even the largest m stays near 2^34.
    if (m < 0) return -1;
    return 8 * (static_cast<int64_t>(m) + 1);
}

/* The most records of `bytes` bytes a file may claim. */
int64_t max_records(int64_t bytes) {
    // bytes must be positive. The bound keeps header + bytes * records + trailer within int64,
    // which rows_reader::open() relies on.
    return (INT64_MAX - ORVIK_STORE_HEADER_SIZE - ORVIK_STORE_TRAILER_SIZE) / bytes;
}

bool rows_header_fields_ok(const orvik_store_rows_header_t &h) {
    if (h.m < 0 || h.n_sets < 0 || h.k < 0) return false;
    // Shards count from 1 here, as row_fits() uses shard - 1 as the remainder that the shard's
    // sets share.
    if (h.shards < 1 || h.shard < 1 || h.shard > h.shards) return false;
    if (std::memchr(h.kind, '\0', sizeof h.kind) == nullptr || !kind_ok(h.kind)) return false;
    if (std::memchr(h.fingerprint, '\0', sizeof h.fingerprint) == nullptr ||
        std::strlen(h.fingerprint) != 32 || !fingerprint_ok(h.fingerprint))
        return false;
    return true;
}

/* Whether set `row` may follow set `last` (-1: none yet) in the file of
   header h. */
bool row_fits(const orvik_store_rows_header_t &h, int64_t last, int64_t row) {
    // With shards = 4 and shard = 2 the file may hold sets 1, 5, 9 and so on, below n_sets. As
    // last starts at -1, the first comparison also refuses negative indices.
    return row > last && row < h.n_sets && row % h.shards == h.shard - 1;
}

// Shares the histogram header's layout from byte 32 on. Byte 12 holds m in place of the flags, and
// bytes 24..31, the total in a histogram file, stay zero; decode_rows_header() insists on that.
void encode_rows_header(const orvik_store_rows_header_t &h, int64_t n_rows, unsigned char *out) {
    std::memset(out, 0, ORVIK_STORE_HEADER_SIZE);
    std::memcpy(out, kRowsMagic, 8);
    put32(out + 8, ORVIK_STORE_ROWS_VERSION);
    put32(out + 12, static_cast<uint32_t>(h.m));
    put64(out + 16, static_cast<uint64_t>(n_rows));
    put64(out + 32, static_cast<uint64_t>(h.n_sets));
    put32(out + 40, static_cast<uint32_t>(h.shard));
    put32(out + 44, static_cast<uint32_t>(h.shards));
    put32(out + 48, static_cast<uint32_t>(h.k));
    std::memcpy(out + 56, h.kind, std::strlen(h.kind));
    std::memcpy(out + 64, h.fingerprint, 32);
}

// Tests the half-open range from .. to - 1; an empty range counts as zero.
bool all_zero(const unsigned char *p, int from, int to) {
    for (int i = from; i < to; ++i)
        if (p[i] != 0) return false;
    return true;
}

int decode_rows_header(const unsigned char *in, orvik_store_rows_header_t *h) {
    if (std::memcmp(in, kRowsMagic, 8) != 0) return ORVIK_STORE_ERR_HEADER;
    std::memset(h, 0, sizeof *h);
    h->version = get32(in + 8);
    if (h->version != ORVIK_STORE_ROWS_VERSION) return ORVIK_STORE_ERR_HEADER;
    const uint32_t m = get32(in + 12);
    // Tested before the cast, so m cannot become negative and record_bytes() below returns a
    // positive size to divide by.
    if (m > static_cast<uint32_t>(INT32_MAX)) return ORVIK_STORE_ERR_HEADER;
    h->m = static_cast<int32_t>(m);
    const uint64_t rows = get64(in + 16);
    // The limit depends on the record size, so it can be applied only after m has been accepted.
    if (rows > static_cast<uint64_t>(max_records(record_bytes(h->m))))
        return ORVIK_STORE_ERR_HEADER;
    h->n_rows = static_cast<int64_t>(rows);
    h->n_sets = static_cast<int64_t>(get64(in + 32));
    h->shard = static_cast<int32_t>(get32(in + 40));
    h->shards = static_cast<int32_t>(get32(in + 44));
    h->k = static_cast<int32_t>(get32(in + 48));
    if (!all_zero(in, 24, 32) || !all_zero(in, 52, 56) || !all_zero(in, 96, 128))
        return ORVIK_STORE_ERR_HEADER;
    std::memcpy(h->kind, in + 56, 8);
    h->kind[8] = '\0';
    if (!all_zero(in, 56 + static_cast<int>(std::strlen(h->kind)), 64))
        return ORVIK_STORE_ERR_HEADER;
    std::memcpy(h->fingerprint, in + 64, 32);
    h->fingerprint[32] = '\0';
    return rows_header_fields_ok(*h) ? ORVIK_STORE_OK : ORVIK_STORE_ERR_HEADER;
}

/* Writes records to a temporary file block by block, checking their order
   and keeping the checksum; commit() writes header and trailer and
   renames. The first failure sticks. */
class rows_writer {
public:
    // Checks header and path before creating the file, as writer::open() does; n_rows of h is
    // ignored, since push() does the counting.
    int open(const char *path, const orvik_store_rows_header_t &h) {
        if (!path || !rows_header_fields_ok(h)) return ORVIK_STORE_ERR_ARGUMENT;
        header_ = h;
        int status = file_.name(path);
        if (status != ORVIK_STORE_OK) return status;
        record_ = record_bytes(h.m);
        // As many whole records as fit into kRowsBlockBytes, but at least one. m = 3 makes 32-byte
        // records and 8192 of them per block; m = 40000 makes 320008 bytes, the quotient is 0 and
        // the block is a single record.
        block_ = kRowsBlockBytes / record_ > 0 ? kRowsBlockBytes / record_ : 1;
        // Guards the multiplication in the malloc below, which could wrap where size_t has 32 bits
        // and give a buffer too small for its records.
        if (static_cast<uint64_t>(record_) > SIZE_MAX / static_cast<uint64_t>(block_))
            return ORVIK_STORE_ERR_MEMORY;
        buffer_.p = static_cast<unsigned char *>(
            std::malloc(static_cast<size_t>(block_) * static_cast<size_t>(record_)));
        if (!buffer_.p) return ORVIK_STORE_ERR_MEMORY;
        return file_.create();
    }

    int push(int64_t row, const double *values) {
        // A failure is kept in failed_ and returned from then on, commit() included. A caller that
        // overlooks one status therefore cannot end up with a sealed file that lacks a record.
        if (failed_ != ORVIK_STORE_OK) return failed_;
        if (!row_fits(header_, last_, row)) return failed_ = ORVIK_STORE_ERR_ROWS;
        if (header_.m > 0 && !values) return failed_ = ORVIK_STORE_ERR_ARGUMENT;
        if (n_ == max_records(record_)) return failed_ = ORVIK_STORE_ERR_ARGUMENT;
        unsigned char *p = buffer_.p + record_ * used_;
        put64(p, static_cast<uint64_t>(row));
        for (int32_t e = 0; e < header_.m; ++e) {
            uint64_t b;
            // Copies the bits and not the number, so NaN payloads and the sign of a zero survive
            // the trip through the file.
            std::memcpy(&b, &values[e], sizeof b);
            put64(p + 8 + 8 * static_cast<int64_t>(e), b);
        }
        last_ = row;
        ++n_;
        // A full buffer is written at once, which leaves room for the next record; a write error
        // is remembered like the others.
        if (++used_ == block_) failed_ = flush();
        return failed_;
    }

    int commit() {
        if (failed_ != ORVIK_STORE_OK) return failed_;
        int status = flush();
        if (status != ORVIK_STORE_OK) return status;
        unsigned char head[ORVIK_STORE_HEADER_SIZE];
        encode_rows_header(header_, n_, head);
        // The trailer's second number is m here, where histogram files store their total.
        return file_.seal(head, hash_, static_cast<uint64_t>(n_), static_cast<uint64_t>(header_.m));
    }

private:
    int flush() {
        if (used_ == 0) return ORVIK_STORE_OK;
        // Records first and the header last, as in histogram files.
        hash_ = hash_words(hash_, buffer_.p, static_cast<size_t>(used_ * record_ / 8));
        const size_t bytes = static_cast<size_t>(used_ * record_);
        used_ = 0;
        return std::fwrite(buffer_.p, 1, bytes, file_.stream()) == bytes ? ORVIK_STORE_OK
                                                                         : ORVIK_STORE_ERR_IO;
    }

    orvik_store_rows_header_t header_{};
    temp_file file_;
    block_memory buffer_;
    int64_t record_ = 8;
    int64_t block_ = 1;
    int64_t used_ = 0;
    int64_t n_ = 0;
    // -1 stands for "no set yet" and lets set 0 be the first in row_fits().
    int64_t last_ = -1;
    uint64_t hash_ = kHashStart;
    int failed_ = ORVIK_STORE_OK;
};

/* One checked rows file: header, exact size and trailer on open; records
   read by index, in blocks. */
class rows_reader {
public:
    // The same order of checks as in reader::open(). The indices inside the records are not looked
    // at here; verify() and read_rows_into() do that.
    int open(const char *path) {
        file_.f = std::fopen(path, "rb");
        if (!file_.f) return ORVIK_STORE_ERR_OPEN;
        unsigned char head[ORVIK_STORE_HEADER_SIZE];
        const size_t got = std::fread(head, 1, sizeof head, file_.f);
        if (got >= 8 && std::memcmp(head, kRowsMagic, 8) != 0) return ORVIK_STORE_ERR_HEADER;
        if (got != sizeof head) return ORVIK_STORE_ERR_INCOMPLETE;
        int status = decode_rows_header(head, &header_);
        if (status != ORVIK_STORE_OK) return status;
        record_ = record_bytes(header_.m);
        const int64_t expected =
            ORVIK_STORE_HEADER_SIZE + record_ * header_.n_rows + ORVIK_STORE_TRAILER_SIZE;
        if (file_size(file_.f) != expected) return ORVIK_STORE_ERR_INCOMPLETE;
        unsigned char tail[ORVIK_STORE_TRAILER_SIZE];
        if (!seek_to(file_.f, expected - ORVIK_STORE_TRAILER_SIZE) ||
            std::fread(tail, 1, sizeof tail, file_.f) != sizeof tail)
            return ORVIK_STORE_ERR_IO;
        if (std::memcmp(tail, kEndMagic, 8) != 0 ||
            get64(tail + 8) != static_cast<uint64_t>(header_.n_rows) ||
            get64(tail + 16) != static_cast<uint64_t>(header_.m))
            return ORVIK_STORE_ERR_INCOMPLETE;
        checksum_ = get64(tail + 24);
        std::memcpy(head_bytes_, head, sizeof head);
        block_ = kRowsBlockBytes / record_ > 0 ? kRowsBlockBytes / record_ : 1;
        // A small file gets a buffer of its own size. The floor of 1 keeps the allocation from
        // being empty when there are no records.
        if (block_ > header_.n_rows) block_ = header_.n_rows > 0 ? header_.n_rows : 1;
        if (static_cast<uint64_t>(record_) > SIZE_MAX / static_cast<uint64_t>(block_))
            return ORVIK_STORE_ERR_MEMORY;
        buffer_.p = static_cast<unsigned char *>(
            std::malloc(static_cast<size_t>(block_) * static_cast<size_t>(record_)));
        return buffer_.p ? ORVIK_STORE_OK : ORVIK_STORE_ERR_MEMORY;
    }

    const orvik_store_rows_header_t &header() const { return header_; }
    int64_t block() const { return block_; }
    int64_t record() const { return record_; }
    // Points into the buffer: valid for i below the count of the last read_block(), and
    // overwritten by the next one.
    const unsigned char *record_at(int64_t i) const { return buffer_.p + record_ * i; }

    /* Reads up to block() records from record `index` into the buffer;
       *got receives how many. */
    int read_block(int64_t index, int64_t *got) {
        int64_t want = header_.n_rows - index;
        if (want > block_) want = block_;
        // An index past the last record yields zero records and OK, not an error.
        if (want < 0) want = 0;
        *got = want;
        if (want == 0) return ORVIK_STORE_OK;
        const size_t bytes = static_cast<size_t>(want * record_);
        // Seeks to an absolute position on each call, so the jumps that row_of() makes in the file
        // do not disturb later blocks.
        if (!seek_to(file_.f, ORVIK_STORE_HEADER_SIZE + record_ * index) ||
            std::fread(buffer_.p, 1, bytes, file_.f) != bytes)
            return ORVIK_STORE_ERR_IO;
        return ORVIK_STORE_OK;
    }

    /* The set index of record `index`, read alone. */
    int row_of(int64_t index, int64_t *row) {
        // Reads into its own word and leaves the block buffer alone. index must be below n_rows,
        // as the bytes after the last record belong to the trailer.
        unsigned char word[8];
        if (!seek_to(file_.f, ORVIK_STORE_HEADER_SIZE + record_ * index) ||
            std::fread(word, 1, sizeof word, file_.f) != sizeof word)
            return ORVIK_STORE_ERR_IO;
        *row = static_cast<int64_t>(get64(word));
        return ORVIK_STORE_OK;
    }

    /* The first record whose set index is at least `row`. Relies on the
       ascending order; a file that breaks it is caught by the checks of
       the records read afterwards or by verify(), never by a read past the
       file. */
    int lower_bound(int64_t row, int64_t *at) {
        // Records before lo are known to be below row, those from hi on to be at least row. With
        // sets 1, 5, 9 and row = 6: mid 1 holds 5, so lo = 2; mid 2 holds 9, so hi = 2, and the
        // answer is 2. When no record qualifies the answer is n_rows. Each step reads 8 bytes,
        // whatever m is.
        int64_t lo = 0, hi = header_.n_rows;
        while (lo < hi) {
            const int64_t mid = lo + (hi - lo) / 2;
            int64_t r;
            const int status = row_of(mid, &r);
            if (status != ORVIK_STORE_OK) return status;
            if (r < row) lo = mid + 1; else hi = mid;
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
            // last is carried over from block to block, so the order is also checked across block
            // borders.
            for (int64_t j = 0; j < got; ++j) {
                const int64_t row = static_cast<int64_t>(get64(record_at(j)));
                if (!row_fits(header_, last, row)) return ORVIK_STORE_ERR_ROWS;
                last = row;
            }
            hash = hash_words(hash, buffer_.p, static_cast<size_t>(got * record_ / 8));
            i += got;
        }
        hash = hash_words(hash, head_bytes_, ORVIK_STORE_HEADER_SIZE / 8);
        return hash == checksum_ ? ORVIK_STORE_OK : ORVIK_STORE_ERR_CHECKSUM;
    }

private:
    file_closer file_;
    block_memory buffer_;
    orvik_store_rows_header_t header_{};
    unsigned char head_bytes_[ORVIK_STORE_HEADER_SIZE] = {0};
    uint64_t checksum_ = 0;
    int64_t record_ = 8;
    int64_t block_ = 1;
};

// shard and n_rows may differ between files of one sweep, so they are not compared. m and n_sets
// must agree: they fix the shape of the output and the range of valid set indices.
bool same_rows_sweep(const orvik_store_rows_header_t &a, const orvik_store_rows_header_t &b) {
    return a.m == b.m && a.n_sets == b.n_sets && a.k == b.k && a.shards == b.shards &&
           std::strcmp(a.kind, b.kind) == 0 && std::strcmp(a.fingerprint, b.fingerprint) == 0;
}

/* The rows of sets from .. from + n - 1 that file r holds, into out. */
int read_rows_into(rows_reader &r, int64_t from, int64_t n, double *out, int64_t ld,
                   int64_t *found) {
    // Finds the first wanted record by binary search, then reads blocks forward until a set lies
    // past the range. Cells of sets this file does not hold are left untouched, and *found grows
    // by the records copied.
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
            const int64_t row = static_cast<int64_t>(get64(p));
            // Also catches a search led astray by misordered records, which may land before from.
            // Together with the next test it keeps row - from within 0 .. n - 1, so the writes
            // stay inside the caller's n rows.
            if (!row_fits(h, last, row) || row < from) return ORVIK_STORE_ERR_ROWS;
            // Indices ascend, so the first set past the range ends the work for this file.
            if (row - from >= n) return ORVIK_STORE_OK;
            last = row;
            // out is laid out by column: sets run along a column, edges are ld apart. With from =
            // 100 and ld = 10, edge 1 of set 102 goes to out[2 + 1 * 10], that is out[12].
            double *cell = out + (row - from);
            for (int32_t e = 0; e < h.m; ++e) {
                const uint64_t b = get64(p + 8 + 8 * static_cast<int64_t>(e));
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
    // Subtracting the two comparisons gives -1, 0 or 1 without the overflow that x - y could have.
    return (x > y) - (x < y);
}

// Makes two passes over the files. The first opens each one to check header, size and trailer and
// to collect its shard number, the second copies the rows. An error in the second pass may leave
// out partly filled, so its contents count only when the status is OK.
int read_row_range(const char *const *paths, int32_t n_paths, int64_t from, int64_t n,
                   double *out, int64_t ld, int64_t *found) {
    const size_t slots = n_paths > 0 ? static_cast<size_t>(n_paths) : 1;
    int32_t *shards = static_cast<int32_t *>(std::malloc(sizeof(int32_t) * slots));
    struct release {
        int32_t *p;
        ~release() { std::free(p); }
    } hold{shards};
    if (!shards) return ORVIK_STORE_ERR_MEMORY;
    orvik_store_rows_header_t first{};
    // Headers first, so a foreign or partial file refuses the call before
    // any value is written into out.
    for (int32_t i = 0; i < n_paths; ++i) {
        if (!paths[i]) return ORVIK_STORE_ERR_ARGUMENT;
        // Declared inside the loop, so one file is open at a time and a long list of shards does
        // not run into the limit on open files.
        rows_reader r;
        const int status = r.open(paths[i]);
        if (status != ORVIK_STORE_OK) return status;
        if (i == 0) first = r.header();
        if (!same_rows_sweep(first, r.header())) return ORVIK_STORE_ERR_MISMATCH;
        shards[i] = r.header().shard;
    }
    // Sorting puts equal shard numbers side by side. Two files of the same shard hold the same
    // stride class, so their sets would be counted twice in *found; such a list is refused.
    std::qsort(shards, static_cast<size_t>(n_paths), sizeof(int32_t), compare_int32);
    for (int32_t i = 1; i < n_paths; ++i)
        if (shards[i] == shards[i - 1]) return ORVIK_STORE_ERR_MISMATCH;
    // Columns are ld apart, so an ld below n would let one edge's column overlap the next. With m
    // = 0 nothing is stored and ld does not matter.
    if (n_paths > 0 && first.m > 0 && ld < n) return ORVIK_STORE_ERR_ARGUMENT;
    for (int32_t i = 0; i < n_paths && n > 0; ++i) {
        rows_reader r;
        int status = r.open(paths[i]);
        // The file has been reopened by name and may have been replaced since the first pass; a
        // different m would change how far the writes reach into out.
        if (status == ORVIK_STORE_OK && !same_rows_sweep(first, r.header()))
            status = ORVIK_STORE_ERR_MISMATCH;
        if (status == ORVIK_STORE_OK) status = read_rows_into(r, from, n, out, ld, found);
        if (status != ORVIK_STORE_OK) return status;
    }
    return ORVIK_STORE_OK;
}

}  // namespace

extern "C" {

// Returns string literals, which the caller must not free. Unknown codes get a text as well, so
// the result is not null.
ORVIK_API const char *orvik_store_status_message(int status) {
    switch (status) {
        case ORVIK_STORE_OK:
            return "no error";
        case ORVIK_STORE_ERR_ARGUMENT:
            return "invalid argument";
        case ORVIK_STORE_ERR_OPEN:
            return "the file cannot be opened";
        case ORVIK_STORE_ERR_IO:
            return "reading or writing the file failed";
        case ORVIK_STORE_ERR_HEADER:
            return "not a file of this kind, or its header is corrupt";
        case ORVIK_STORE_ERR_INCOMPLETE:
            return "the file is incomplete (wrong size or no trailer)";
        case ORVIK_STORE_ERR_CHECKSUM:
            return "the file's contents do not match its checksum";
        case ORVIK_STORE_ERR_ORDER:
            return "the pairs are out of the value order or have bad counts";
        case ORVIK_STORE_ERR_MISMATCH:
            return "the files come from different sweeps";
        case ORVIK_STORE_ERR_MEMORY:
            return "memory allocation failed";
        case ORVIK_STORE_ERR_ROWS:
            return "the rows are out of order or outside their shard or sweep";
        default:
            return "unknown status";
    }
}

// Takes counts as doubles in a column of their own and converts each one after checking that it is
// a whole number an int64 can hold. Order and duplicates are left to writer::push().
ORVIK_API int orvik_store_write_columns(const char *path, const orvik_store_header_t *header,
                                        const double *values, const double *counts, int64_t n) {
    if (n > 0 && (!values || !counts)) return ORVIK_STORE_ERR_ARGUMENT;
    return write_all(path, header, n, [&](int64_t i, uint64_t *bits, int64_t *count) {
        const double c = counts[i];
        // Written as a negated condition so that a NaN count, for which the comparisons are false,
        // is refused along with -1, 2.5 and 2^63.
        if (!(c >= 0 && c < kCountLimit && c == std::floor(c))) return ORVIK_STORE_ERR_ORDER;
        std::memcpy(bits, &values[i], sizeof *bits);
        *count = static_cast<int64_t>(c);
        return ORVIK_STORE_OK;
    });
}

// Counts are int64 already, so nothing is converted; writer::push() refuses negative ones.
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
    // Without verify no pair is read, so a buffer of one pair will do.
    int status = r.open(path, verify ? kDefaultBlock : 1);
    if (status == ORVIK_STORE_OK && verify) status = verify_all(r);
    // *header is written only on success; after an error the caller's struct is as it was.
    if (status == ORVIK_STORE_OK) *header = r.header();
    return status;
}

// Reads up to n pairs from pair start on. A start at or past the end is not an error and gives
// *got = 0. After an error *got is 0 as well, even if some values were already stored.
ORVIK_API int orvik_store_read_pairs(const char *path, int64_t start, int64_t n, double *values,
                                     int64_t *counts, int64_t *got) {
    if (!path || !got || start < 0 || n < 0 || (n > 0 && (!values || !counts)))
        return ORVIK_STORE_ERR_ARGUMENT;
    *got = 0;
    reader r;
    // The buffer is no larger than the request, so reading a few pairs does not load a whole
    // default block; n = 0 still needs a block of 1.
    int status = r.open(path, n < kDefaultBlock ? (n > 0 ? n : 1) : kDefaultBlock);
    if (status != ORVIK_STORE_OK || start >= r.header().n_pairs) return status;
    if ((status = r.seek_pair(start)) != ORVIK_STORE_OK) return status;
    if ((status = r.fill()) != ORVIK_STORE_OK) return status;
    int64_t i = 0;
    while (i < n && !r.empty()) {
        const uint64_t b = r.bits();
        std::memcpy(&values[i], &b, sizeof b);
        counts[i] = r.count();
        ++i;
        if ((status = r.advance()) != ORVIK_STORE_OK) return status;
    }
    *got = i;
    return ORVIK_STORE_OK;
}

ORVIK_API int orvik_store_merge(const char *const *inputs, int32_t n_inputs, const char *output,
                                const orvik_store_header_t *header, int64_t block_pairs) {
    if (!output || !header || n_inputs < 0 || (n_inputs > 0 && !inputs) || block_pairs < 0)
        return ORVIK_STORE_ERR_ARGUMENT;
    // The header is tested before an input is opened; writer::open() would refuse it too, but only
    // after the inputs had been opened.
    if (!header_fields_ok(*header)) return ORVIK_STORE_ERR_ARGUMENT;
    const int64_t block = block_pairs == 0 ? kDefaultBlock : block_pairs;
    // Each input and the output get a buffer of this many pairs; 2^24 pairs are 256 MiB apiece.
    if (block > (int64_t(1) << 24)) return ORVIK_STORE_ERR_ARGUMENT;
    return merge_files(inputs, n_inputs, output, *header, block);
}

/* ------------------------------------------------------------ rows files */

ORVIK_API int orvik_store_rows_begin(const char *path, const orvik_store_rows_header_t *header,
                                     orvik_store_rows_writer_t **out) {
    // *out is set to null before anything can fail, so after an error the caller holds no handle
    // to release.
    if (!out) return ORVIK_STORE_ERR_ARGUMENT;
    *out = nullptr;
    if (!path || !header) return ORVIK_STORE_ERR_ARGUMENT;
    rows_writer *w = new (std::nothrow) rows_writer;
    if (!w) return ORVIK_STORE_ERR_MEMORY;
    const int status = w->open(path, *header);
    if (status != ORVIK_STORE_OK) {
        // The destructor closes and removes a temporary file that open() may have created.
        delete w;
        return status;
    }
    *out = reinterpret_cast<orvik_store_rows_writer_t *>(w);
    return ORVIK_STORE_OK;
}

// Rows must come in ascending set order within the shard's stride class. Failures stick, so a
// caller may append in a loop and look at the status of the commit alone.
ORVIK_API int orvik_store_rows_append(orvik_store_rows_writer_t *writer, int64_t row,
                                      const double *values) {
    if (!writer) return ORVIK_STORE_ERR_ARGUMENT;
    return reinterpret_cast<rows_writer *>(writer)->push(row, values);
}

// Consumes the handle on success and on failure; it must not be passed to append, commit or
// discard afterwards.
ORVIK_API int orvik_store_rows_commit(orvik_store_rows_writer_t *writer) {
    if (!writer) return ORVIK_STORE_ERR_ARGUMENT;
    rows_writer *w = reinterpret_cast<rows_writer *>(writer);
    const int status = w->commit();
    delete w;
    return status;
}

// Gives up an uncommitted file: the destructor removes the temporary one and the final path is
// untouched. A null handle is allowed, as delete ignores it.
ORVIK_API void orvik_store_rows_discard(orvik_store_rows_writer_t *writer) {
    delete reinterpret_cast<rows_writer *>(writer);
}

// Here values is laid out by record: the m values of rows[i] start at values + i * m.
// orvik_store_read_row_range() returns the other layout, one column per edge.
ORVIK_API int orvik_store_write_rows(const char *path, const orvik_store_rows_header_t *header,
                                     const int64_t *rows, const double *values, int64_t n) {
    if (!path || !header || n < 0 || (n > 0 && !rows) ||
        (n > 0 && header->m > 0 && !values))
        return ORVIK_STORE_ERR_ARGUMENT;
    rows_writer w;
    int status = w.open(path, *header);
    // With m = 0 values may be null, so no offset is computed from it; push() accepts a null
    // pointer in that case.
    for (int64_t i = 0; status == ORVIK_STORE_OK && i < n; ++i)
        status = w.push(rows[i], header->m > 0 ? values + i * header->m : nullptr);
    return status == ORVIK_STORE_OK ? w.commit() : status;
}

ORVIK_API int orvik_store_read_rows_header(const char *path, orvik_store_rows_header_t *header,
                                           int verify) {
    if (!path || !header) return ORVIK_STORE_ERR_ARGUMENT;
    rows_reader r;
    int status = r.open(path);
    // Without verify the header, size and trailer have been checked, but not the records; with it
    // the whole file is read.
    if (status == ORVIK_STORE_OK && verify) status = r.verify();
    if (status == ORVIK_STORE_OK) *header = r.header();
    return status;
}

ORVIK_API int orvik_store_read_row_range(const char *const *paths, int32_t n_paths,
                                         int64_t from, int64_t n, double *out, int64_t ld,
                                         int64_t *found) {
    if (!found) return ORVIK_STORE_ERR_ARGUMENT;
    *found = 0;
    // n is known to be at least 0 when INT64_MAX - n is formed, so the subtraction cannot
    // overflow, and from + n then fits in an int64.
    if (n_paths < 0 || (n_paths > 0 && !paths) || from < 0 || n < 0 || from > INT64_MAX - n ||
        ld < 0 || (n > 0 && !out))
        return ORVIK_STORE_ERR_ARGUMENT;
    return read_row_range(paths, n_paths, from, n, out, ld, found);
}

} /* extern "C" */
