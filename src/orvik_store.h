/*
 * orvik_store.h - value histograms on disk: a little-endian file of sorted
 * (value, count) pairs between a fixed header and a trailer, written under
 * a temporary name and renamed once complete, read back in blocks, and
 * merged from several files into one by a streaming k-way merge that holds
 * one block per input.
 *
 * The layout (docs/file-format.md has the full table):
 *   header  128 bytes: "ORVKHIST", version, flags, pairs, total count,
 *                      sets, shard, shards, k, kind, fingerprint
 *   pairs   16 bytes each: IEEE double value, int64 count, in the value
 *           order of the library (numbers ascending, -0 before +0, each
 *           number once; then NaNs by bit pattern, never merged)
 *   trailer 32 bytes: "ORVKDONE", pairs, total count, checksum
 * A file is complete when its size is exactly 128 + 16 * pairs + 32, both
 * magics are in place, the trailer repeats the header's numbers and the
 * checksum matches.
 *
 * Every function returns ORVIK_STORE_OK or another status (never throws,
 * never aborts); orvik_store_status_message() names it. Files are outside
 * input: every field and size is checked before it is used.
 *
 * Thread safety: every function is reentrant; two calls may write the same
 * final path at once (each has its own temporary file; the last rename
 * wins, and both files are complete).
 */
#ifndef ORVIK_STORE_H
#define ORVIK_STORE_H

#include "orvik.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ORVIK_STORE_VERSION 1
#define ORVIK_STORE_HEADER_SIZE 128
#define ORVIK_STORE_PAIR_SIZE 16
#define ORVIK_STORE_TRAILER_SIZE 32
/* flags: the number of sets of the sweep is known (a shard without draws
   does not know it). */
#define ORVIK_STORE_FLAG_SETS_KNOWN 1u

enum {
    ORVIK_STORE_OK = 0,
    ORVIK_STORE_ERR_ARGUMENT = 1,   /* a null pointer, a bad field to write */
    ORVIK_STORE_ERR_OPEN = 2,       /* the file cannot be opened */
    ORVIK_STORE_ERR_IO = 3,         /* a read, write, sync or rename failed */
    ORVIK_STORE_ERR_HEADER = 4,     /* not a histogram file, or a bad field */
    ORVIK_STORE_ERR_INCOMPLETE = 5, /* wrong size or no trailer: a partial file */
    ORVIK_STORE_ERR_CHECKSUM = 6,   /* the pairs do not match the checksum */
    ORVIK_STORE_ERR_ORDER = 7,      /* pairs out of the value order, bad counts */
    ORVIK_STORE_ERR_MISMATCH = 8,   /* merge inputs from another sweep */
    ORVIK_STORE_ERR_MEMORY = 9      /* a buffer could not be allocated */
};

/* The header as the functions read and write it. kind and fingerprint are
   NUL-terminated; on disk kind takes 8 bytes and fingerprint 32 (a
   fingerprint is 32 lowercase hex digits). shard is 1..shards for a shard's
   file and 0 for a merged file. n_pairs and total_count are worked out by
   the writers; what the caller puts there is ignored. */
typedef struct {
    uint32_t version;
    uint32_t flags;
    int64_t n_pairs;
    uint64_t total_count;
    int64_t n_sets;
    int32_t shard;
    int32_t shards;
    int32_t k;
    char kind[9];
    char fingerprint[33];
} orvik_store_header_t;

/* A short English message for a status. Never NULL; static storage. */
ORVIK_API const char *orvik_store_status_message(int status);

/* Writes n pairs (values[i], counts[i]) to path: first to a temporary file
   in the same directory, then synced, closed and renamed to path, so path
   is either absent, a complete older file, or the complete new one. Counts
   are whole doubles from 0 to 2^63 - 1. The pairs must be in the value
   order with every number once (ORVIK_STORE_ERR_ORDER otherwise, and
   nothing is written). */
ORVIK_API int orvik_store_write_columns(const char *path, const orvik_store_header_t *header,
                                        const double *values, const double *counts, int64_t n);

/* The same from the library's pair array (counts as int64). */
ORVIK_API int orvik_store_write_pairs(const char *path, const orvik_store_header_t *header,
                                      const orvik_hist_pair_t *pairs, int64_t n);

/* Reads and checks path's header, size and trailer into *header. With
   verify nonzero it also reads every pair, checking their order, counts and
   the checksum. */
ORVIK_API int orvik_store_read_header(const char *path, orvik_store_header_t *header, int verify);

/* Reads up to n pairs starting at pair start (0-based) into values and
   counts (room for n each); *got receives how many (fewer at the end of
   the file, 0 past it). The header, size and trailer are checked first. */
ORVIK_API int orvik_store_read_pairs(const char *path, int64_t start, int64_t n, double *values,
                                     int64_t *counts, int64_t *got);

/* Merges the n_inputs files into one file at output (written as
   orvik_store_write_columns writes), adding the counts of equal numbers
   and keeping every NaN entry apart: the same entries as the library's
   in-memory merge of the same histograms. Reads block_pairs pairs per input
   at a time (0: 65536). Every input must be complete, carry header's kind,
   k, shards and fingerprint, and pass the checks of verify mode; otherwise
   nothing is written. header gives the output's fields. */
ORVIK_API int orvik_store_merge(const char *const *inputs, int32_t n_inputs, const char *output,
                                const orvik_store_header_t *header, int64_t block_pairs);

#ifdef __cplusplus
}
#endif

#endif /* ORVIK_STORE_H */
