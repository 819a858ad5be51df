/*
 * orvik_store_format.h - the on-disk layout of histogram files and rows
 * files, read by their writers and readers alike: magics, field offsets,
 * sizes, byte order, the checksum, the sweep fields both headers share and
 * the life of a file under its temporary name. docs/file-format.md is the
 * same layout for users reading the files elsewhere.
 *
 * Every number is little-endian. A file is a 128-byte header, a body of
 * fixed-size entries and a 32-byte trailer:
 *
 *   histogram file (.orvh), entries are 16-byte pairs
 *     header   0  "ORVKHIST"      8  version (uint32)   12  flags (uint32)
 *             16  pairs (int64)  24  sum of the counts (uint64, wraps)
 *     pair     0  IEEE double value, 8  int64 count >= 0; in the value
 *              order of orvik_value_order.h with each number once
 *   rows file (.orvm), entries are 8 * (m + 1)-byte records
 *     header   0  "ORVKROWS"      8  version (uint32)   12  m (uint32)
 *             16  rows (int64)   24  zero
 *     record   0  int64 set index, then m IEEE doubles; indices strictly
 *              ascending, each in the shard's stride class (index mod
 *              shards == shard - 1) and below the sweep's sets
 *   both headers, the sweep's fields
 *             32  sets (int64; -1 when a histogram file does not know it)
 *             40  shard (int32; 1..shards, 0 for a merged histogram file)
 *             44  shards (int32)  48  k (int32)   52  zero (4 bytes)
 *             56  kind, NUL-padded (8 bytes)      64  fingerprint, 32
 *                 lowercase hex digits            96  sets that did not
 *                 converge (int64)               104  most passes (int32)
 *            108  1 when those two are known, else 0 and they are zero
 *                 (uint32)                       112  zero to 128
 *   version 1 of both files has zero from 96 to 128: convergence unknown
 *   trailer    0  "ORVKDONE"      8  entries (uint64, the header's)
 *             16  the second number: the sum of the counts (histogram
 *                 file) or m (rows file)         24  checksum (uint64)
 *
 * The checksum is FNV-1a over 64-bit words: the body's words first, then
 * the header's 16 (the header's counts are known only once the body is
 * written). A file is complete when its size is exactly header + entries *
 * entry size + trailer, both magics are in place, every header field is in
 * range with reserved bytes zero, the trailer repeats the header's numbers,
 * the entries keep their order and the checksum matches; nothing is read
 * from a file before its header, size and trailer have been checked.
 *
 * A file's life: it is written to "<path>.tmp-<pid>-<16 random hex
 * digits>" in the directory of its final name, a name created exclusively
 * and never through a link (another is drawn when it exists), with room for
 * the header first; the body follows entry by entry; sealing writes the
 * trailer and then the header, syncs, closes and renames it to its final
 * name (and syncs the directory). The final name only ever holds a
 * complete file; an unsealed temporary file is removed. Readers open
 * regular files only, and by default verify the whole file on opening it.
 *
 * Internal header (C++ only, not installed); every name has hidden
 * visibility. Pure functions and constants: safe from any thread.
 */
#ifndef ORVIK_STORE_FORMAT_H
#define ORVIK_STORE_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "orvik_common.h"
#include "orvik_store.h"

namespace orvik_store_format ORVIK_HIDDEN {

/* ------------------------------------------------------------ sizes */

constexpr int kHeaderSize = ORVIK_STORE_HEADER_SIZE;
constexpr int kTrailerSize = ORVIK_STORE_TRAILER_SIZE;
constexpr int kPairSize = ORVIK_STORE_PAIR_SIZE;
constexpr int kMagicSize = 8;
constexpr char kTempSuffix[] = ".tmp-";

constexpr char kHistMagic[kMagicSize] = {'O', 'R', 'V', 'K', 'H', 'I', 'S', 'T'};
constexpr char kRowsMagic[kMagicSize] = {'O', 'R', 'V', 'K', 'R', 'O', 'W', 'S'};
constexpr char kEndMagic[kMagicSize] = {'O', 'R', 'V', 'K', 'D', 'O', 'N', 'E'};

/* Bytes of one rows record of m values, or -1 for a negative m. */
inline int64_t record_bytes(int32_t m) {
    return m < 0 ? -1 : 8 * (static_cast<int64_t>(m) + 1);
}

/* The most entries of entry_bytes bytes a file may claim: its size must
   fit in an int64. */
constexpr int64_t max_entries(int64_t entry_bytes) {
    return (INT64_MAX - kHeaderSize - kTrailerSize) / entry_bytes;
}

constexpr int64_t file_bytes(int64_t entries, int64_t entry_bytes) {
    return kHeaderSize + entry_bytes * entries + kTrailerSize;
}

/* ------------------------------------------------------------ offsets */

namespace header {
constexpr int kMagic = 0;
constexpr int kVersion = 8;
constexpr int kFlags = 12;  // histogram file
constexpr int kM = 12;      // rows file
constexpr int kEntries = 16;
constexpr int kTotal = 24;  // histogram file; zero in a rows file
constexpr int kSets = 32;
constexpr int kShard = 40;
constexpr int kShards = 44;
constexpr int kK = 48;
constexpr int kReserved = 52;
constexpr int kKind = 56;
constexpr int kKindSize = 8;
constexpr int kFingerprint = 64;
constexpr int kFingerprintSize = 32;
constexpr int kTail = 96;
constexpr int kUnconverged = 96;
constexpr int kMaxPasses = 104;
constexpr int kConvergenceKnown = 108;
constexpr int kReservedTail = 112;
}  // namespace header

/* The first version of both files still read (it has no convergence
   count). */
constexpr uint32_t kFirstVersion = 1;
inline bool version_read(uint32_t version, uint32_t current) {
    return version >= kFirstVersion && version <= current;
}

namespace trailer {
constexpr int kMagic = 0;
constexpr int kEntries = 8;
constexpr int kSecond = 16;
constexpr int kChecksum = 24;
}  // namespace trailer

static_assert(header::kTail == header::kFingerprint + header::kFingerprintSize,
              "the fingerprint ends where the reserved tail begins");
static_assert(header::kFingerprint == header::kKind + header::kKindSize, "kind then fingerprint");
static_assert(header::kTail <= kHeaderSize && trailer::kChecksum + 8 == kTrailerSize,
              "every field lies within its header or trailer");
static_assert(header::kUnconverged == header::kTail && header::kMaxPasses == header::kUnconverged + 8 &&
                  header::kConvergenceKnown == header::kMaxPasses + 4 &&
                  header::kReservedTail == header::kConvergenceKnown + 4 &&
                  header::kReservedTail <= kHeaderSize,
              "the convergence count fills the tail from its start");
static_assert(kHeaderSize % 8 == 0 && kPairSize % 8 == 0,
              "the checksum reads whole 64-bit words");

/* ------------------------------------------------------------ byte order */

inline void put64(unsigned char *p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void put32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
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

inline bool all_zero(const unsigned char *p, int from, int to) {
    for (int i = from; i < to; ++i)
        if (p[i] != 0) return false;
    return true;
}

/* ------------------------------------------------------------ checksum */

constexpr uint64_t kHashStart = 0xcbf29ce484222325ULL;
constexpr uint64_t kHashPrime = 0x100000001b3ULL;

/* FNV-1a over n_words little-endian 64-bit words. */
inline uint64_t hash_words(uint64_t h, const unsigned char *p, size_t n_words) {
    for (size_t i = 0; i < n_words; ++i) h = (h ^ get64(p + 8 * i)) * kHashPrime;
    return h;
}

/* The checksum of a file: its body's running hash, then the header. */
inline uint64_t seal_hash(uint64_t body_hash, const unsigned char *head) {
    return hash_words(body_hash, head, kHeaderSize / 8);
}

/* ------------------------------------------------- the sweep's fields */

inline bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

inline bool kind_ok(const char *kind) {
    return std::strcmp(kind, "delta") == 0 || std::strcmp(kind, "nabla") == 0;
}

/* Checks of the fields both header structs share (Header is
   orvik_store_header_t or orvik_store_rows_header_t): kind and fingerprint
   NUL-terminated and well formed, at least one shard, k >= 0. What shard
   and sets may be differs by kind of file and is checked beside this. */
template <class Header>
bool sweep_fields_ok(const Header &h) {
    if (h.shards < 1 || h.k < 0) return false;
    if (h.convergence_known && (h.unconverged < 0 || h.max_passes < 0)) return false;
    if (std::memchr(h.kind, '\0', sizeof h.kind) == nullptr || !kind_ok(h.kind)) return false;
    if (std::memchr(h.fingerprint, '\0', sizeof h.fingerprint) == nullptr ||
        std::strlen(h.fingerprint) != header::kFingerprintSize)
        return false;
    for (int i = 0; i < header::kFingerprintSize; ++i)
        if (!is_hex_digit(h.fingerprint[i])) return false;
    return true;
}

/* Both files come from one sweep: same kind, k, shards and fingerprint. */
template <class A, class B>
bool same_sweep(const A &a, const B &b) {
    return std::strcmp(a.kind, b.kind) == 0 && a.k == b.k && a.shards == b.shards &&
           std::strcmp(a.fingerprint, b.fingerprint) == 0;
}

/* Writes the sweep's fields (offsets 32 to 127) of a header whose other
   bytes the caller has zeroed; the fields must have passed
   sweep_fields_ok. */
template <class Header>
void encode_sweep_fields(const Header &h, unsigned char *out) {
    put64(out + header::kSets, static_cast<uint64_t>(h.n_sets));
    put32(out + header::kShard, static_cast<uint32_t>(h.shard));
    put32(out + header::kShards, static_cast<uint32_t>(h.shards));
    put32(out + header::kK, static_cast<uint32_t>(h.k));
    std::memcpy(out + header::kKind, h.kind, std::strlen(h.kind));
    std::memcpy(out + header::kFingerprint, h.fingerprint, header::kFingerprintSize);
    if (h.convergence_known) {
        put64(out + header::kUnconverged, static_cast<uint64_t>(h.unconverged));
        put32(out + header::kMaxPasses, static_cast<uint32_t>(h.max_passes));
        put32(out + header::kConvergenceKnown, 1);
    }
}

/* Reads the convergence count of a file of the given version into h; false
   when its bytes are not what a writer leaves (in version 1 they are
   reserved and zero). */
template <class Header>
bool decode_convergence(const unsigned char *in, uint32_t version, Header *h) {
    h->convergence_known = 0;
    h->unconverged = 0;
    h->max_passes = 0;
    if (version < 2) return all_zero(in, header::kTail, kHeaderSize);
    if (!all_zero(in, header::kReservedTail, kHeaderSize)) return false;
    const uint32_t known = get32(in + header::kConvergenceKnown);
    if (known == 0) return all_zero(in, header::kUnconverged, header::kConvergenceKnown);
    const int64_t unconverged = static_cast<int64_t>(get64(in + header::kUnconverged));
    const int32_t passes = static_cast<int32_t>(get32(in + header::kMaxPasses));
    if (known != 1 || unconverged < 0 || passes < 0) return false;
    h->convergence_known = 1;
    h->unconverged = unconverged;
    h->max_passes = passes;
    return true;
}

/* Reads the sweep's fields of a file of the given version into h; false
   when a reserved byte or the kind's padding is not zero, or the
   convergence count is malformed. Ranges are left to the caller's field
   checks. */
template <class Header>
bool decode_sweep_fields(const unsigned char *in, uint32_t version, Header *h) {
    h->n_sets = static_cast<int64_t>(get64(in + header::kSets));
    h->shard = static_cast<int32_t>(get32(in + header::kShard));
    h->shards = static_cast<int32_t>(get32(in + header::kShards));
    h->k = static_cast<int32_t>(get32(in + header::kK));
    std::memcpy(h->kind, in + header::kKind, header::kKindSize);
    h->kind[header::kKindSize] = '\0';
    std::memcpy(h->fingerprint, in + header::kFingerprint, header::kFingerprintSize);
    h->fingerprint[header::kFingerprintSize] = '\0';
    const int kind_end = header::kKind + static_cast<int>(std::strlen(h->kind));
    return all_zero(in, header::kReserved, header::kKind) &&
           all_zero(in, kind_end, header::kKind + header::kKindSize) &&
           decode_convergence(in, version, h);
}

}  // namespace ORVIK_HIDDEN

#endif /* ORVIK_STORE_FORMAT_H */
