/*
 * orvik_store_digest.h - digest files (.orvd): the digest of every set a
 * shard fitted, keyed by the set's index, written beside the shard's
 * histogram file; merged from a sweep's shard files into one file ordered
 * by set index; read back whole for grouping the sets into classes.
 * docs/file-format.md describes the layout for readers elsewhere.
 *
 *   header   0  "ORVKDIGS"      8  version (uint32, 1)   12  zero
 *           16  records (int64) 24  zero
 *           32..127 the sweep's fields as in histogram and rows files
 *               (sets always known; shard 1..shards, 0 for a merged file)
 *   record   0  int64 set index (0-based), 8  the 16-byte digest
 *               (orvik_digest.h); indices strictly ascending, each below
 *               the sweep's sets and, in a shard's file, in its stride
 *               class (index mod shards == shard - 1)
 *   trailer  "ORVKDONE", records, 16 (the digest's bytes), checksum:
 *            FNV-1a over the records' words then the header's, as for the
 *            other files
 *
 * The files' life (temporary name, seal, rename) and the readers' checks
 * are those of orvik_store_file.h: a final name only holds a complete
 * file, and nothing is read before its header, size and trailer pass.
 *
 * Internal (C++ only, not installed); hidden visibility. Every function
 * returns an ORVIK_STORE_* status and never throws; reentrant; a writer is
 * used by one thread at a time.
 */
#ifndef ORVIK_STORE_DIGEST_H
#define ORVIK_STORE_DIGEST_H

#include <cstdint>

#include "orvik_common.h"
#include "orvik_digest.h"
#include "orvik_store.h"

namespace orvik_store_digest ORVIK_HIDDEN {

constexpr uint32_t kVersion = 1;
constexpr int kRecordBytes = 8 + orvik_digest::kDigestBytes;
constexpr char kMagic[8] = {'O', 'R', 'V', 'K', 'D', 'I', 'G', 'S'};

/* A digest file's header. n_records is worked out by the writers. */
struct header_t {
    uint32_t version;
    int64_t n_records;
    int64_t n_sets;
    int32_t shard;
    int32_t shards;
    int32_t k;
    char kind[9];
    char fingerprint[33];
    /* The sweep fields' convergence count, which the histogram and rows
       files carry: a digest file leaves it out (convergence_known 0, the
       header's tail zero). */
    int32_t convergence_known;
    int64_t unconverged;
    int32_t max_passes;
};

/* Writes n records (index[i], the 16 bytes digests + 16 i) to path, under a
   temporary name first. ORVIK_STORE_ERR_ROWS (and nothing written) when
   an index is out of order or outside the shard or the sweep. */
int write_digests(const char *path, const header_t &header, const int64_t *index,
                  const unsigned char *digests, int64_t n);

/* Reads and checks path's header, size and trailer; with verify also every
   record's index and the checksum. */
int read_digest_header(const char *path, header_t *header, bool verify);

/* Reads every record of path into index and digests (room for capacity
   records and 16 capacity bytes), verified in full. The file's header must
   be expected's (ORVIK_STORE_ERR_MISMATCH otherwise: it was replaced since
   the caller sized the arrays). */
int read_digests(const char *path, const header_t &expected, int64_t *index,
                 unsigned char *digests, int64_t capacity);

/* Merges the n_inputs files of one sweep (the shards' files, or merged
   files of disjoint shards) into output, ordered by set index, streamed a
   block per input. Inputs must be complete and verified, share header's
   kind, k, shards, sets and fingerprint (ORVIK_STORE_ERR_MISMATCH), hold
   no shard twice (ORVIK_STORE_ERR_DUPLICATE) and no index twice
   (ORVIK_STORE_ERR_ROWS); otherwise nothing is written. header gives the
   output's fields (shard 0). */
int merge_digests(const char *const *inputs, int32_t n_inputs, const char *output,
                  const header_t &header);

}  // namespace ORVIK_HIDDEN

#endif /* ORVIK_STORE_DIGEST_H */
