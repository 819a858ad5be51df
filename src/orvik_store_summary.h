/*
 * orvik_store_summary.h - summary files (.orvs): the per-edge summaries of
 * a shard, or of several merged, on disk with the exact sums kept, so that
 * merging shard files gives the bytes of one sweep that counted every set.
 * orvik_store_format.h holds the layout shared with the other kinds of
 * file; docs/file-format.md describes the records.
 *
 * Internal (C++ only, not installed; the binding and the tests use it);
 * hidden visibility. Every function returns an ORVIK_STORE_* status and
 * never throws. Reentrant: each call holds its own files and blocks.
 */
#ifndef ORVIK_STORE_SUMMARY_H
#define ORVIK_STORE_SUMMARY_H

#include <cstdint>

#include "orvik_common.h"
#include "orvik_edge_summary.h"
#include "orvik_store.h"

namespace orvik_store_summary ORVIK_HIDDEN {

constexpr uint32_t kVersion = 2;
constexpr uint32_t kFirstVersion = 1;  // read still: edges only

/* The header of a summary file. m is the number of edges, n the number
   of vertices (one record each, the edges' first; n is 0 in a version 1
   file, which has no vertex records); sets_counted the sets whose values the file counted; n_sets the
   sets of the whole sweep; shard 1..shards, or 0 for a merged file. kind
   and fingerprint as in orvik_store_header_t. */
struct summary_header {
    uint32_t version;
    int32_t m;
    int32_t n;
    int64_t sets_counted;
    int64_t n_sets;
    int32_t shard;
    int32_t shards;
    int32_t k;
    char kind[9];
    char fingerprint[33];
    /* The sweep fields' convergence count, which the histogram and rows
       files carry: a summary file leaves it out (convergence_known 0, the
       header's tail zero). */
    int32_t convergence_known;
    int64_t unconverged;
    int32_t max_passes;
};

/* The bytes of one record, and of a file of records records. */
int64_t record_bytes();
int64_t summary_file_bytes(int64_t records);

/* The records of a file: m + n. */
inline int64_t records_of(const summary_header &h) {
    return int64_t(h.m) + int64_t(h.n);
}

/* Writes the records_of(header) cells (the edges', then the vertices') to path (a temporary file sealed and
   renamed, as every store file). Cells whose sets fall outside the sweep
   or, in a shard's file, outside its stride class are refused
   (ORVIK_STORE_ERR_ROWS) and nothing is written. */
int write_summary(const char *path, const summary_header &header, const orvik_summary::cell *cells);

/* Reads and checks path's header, exact size and trailer; with verify also
   every record and the checksum. */
int read_summary_header(const char *path, summary_header *header, bool verify);

/* Reads the whole file, verified, into cells (room for records; the
   file's m + n must be records, ORVIK_STORE_ERR_DIMENSION otherwise) and
   its header into *header. */
int read_summary(const char *path, summary_header *header, orvik_summary::cell *cells,
                 int64_t records);

/* The same on records as the file lays them out (record_bytes() each),
   the form in which R holds a sweep's summaries: a record is checked
   (record_consistent) before it is written or handed out. */
int write_summary_records(const char *path, const summary_header &header,
                          const unsigned char *records);
int read_summary_records(const char *path, summary_header *header, unsigned char *records,
                         int64_t n_records);

/* A cell as its record, and back; record_consistent is false (and *c
   unspecified) for a record no sweep can have made: negative counts, more
   infinities than values, a NaN or disordered min and max, negative sets,
   or anything but zeros without values. */
void encode_record(const orvik_summary::cell &c, unsigned char *record);
bool record_consistent(const unsigned char *record, orvik_summary::cell *c);

/* Merges the n summary files into output, record by record with a block
   per input: every input must be complete and verified, come from the
   sweep of header (kind, k, shards, fingerprint, n_sets, m, n:
   ORVIK_STORE_ERR_MISMATCH otherwise) and no shard from 1 up may come
   twice (ORVIK_STORE_ERR_DUPLICATE). The output has header's fields with
   sets_counted the inputs' sum. */
int merge_summaries(const char *const *inputs, int32_t n, const char *output,
                    const summary_header &header);

}  // namespace ORVIK_HIDDEN

#endif /* ORVIK_STORE_SUMMARY_H */
