/*
 * orvik_store.h - value histograms on disk and the rows of kept multisets:
 * a histogram file holds sorted (value, count) pairs, written under a
 * temporary name and renamed once complete, read back in blocks, and
 * merged from several files into one by a streaming k-way merge that holds
 * one block per input; a rows file holds the edge values of every set a
 * shard fitted, written one record at a time as the sweep runs and read
 * back by ranges of sets across a sweep's shards. orvik_store_format.h
 * (internal) and docs/file-format.md describe the layout.
 *
 * Every function returns ORVIK_STORE_OK or another status (never throws,
 * never aborts); orvik_store_status_message() names it. Files are outside
 * input: every field and size is checked before it is used, and the
 * dimensions of what a reader fills come from the file's own header,
 * checked against the caller's. Only regular files are read (a FIFO, a
 * device or a directory is refused before it is opened, never waited on),
 * and a file is written under a fresh, unguessable temporary name created
 * exclusively (never through a link someone planted there), then renamed.
 *
 * Thread safety: every function is reentrant; two calls may write the same
 * final path at once (each has its own temporary file; the last rename
 * wins, and both files are complete). A rows writer is used by one thread
 * at a time.
 */
#ifndef ORVIK_STORE_H
#define ORVIK_STORE_H

#include "orvik.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The versions written. Files of version 1 (which carry no convergence
   count) are read too, with convergence_known 0. */
#define ORVIK_STORE_VERSION 2
#define ORVIK_STORE_HEADER_SIZE 128
#define ORVIK_STORE_PAIR_SIZE 16
#define ORVIK_STORE_TRAILER_SIZE 32
#define ORVIK_STORE_ROWS_VERSION 2
/* flags: the number of sets of the sweep is known (a shard without draws
   does not know it). */
#define ORVIK_STORE_FLAG_SETS_KNOWN 1u

enum {
    ORVIK_STORE_OK = 0,
    ORVIK_STORE_ERR_ARGUMENT = 1,   /* a null pointer, a bad field to write */
    ORVIK_STORE_ERR_OPEN = 2,       /* the file cannot be opened */
    ORVIK_STORE_ERR_IO = 3,         /* a read, write, sync or rename failed */
    ORVIK_STORE_ERR_HEADER = 4,     /* not a file of its kind, or a bad field */
    ORVIK_STORE_ERR_INCOMPLETE = 5, /* wrong size or no trailer: a partial file */
    ORVIK_STORE_ERR_CHECKSUM = 6,   /* the pairs do not match the checksum */
    ORVIK_STORE_ERR_ORDER = 7,      /* pairs out of the value order, bad counts */
    ORVIK_STORE_ERR_MISMATCH = 8,   /* merge inputs from another sweep */
    ORVIK_STORE_ERR_MEMORY = 9,     /* a buffer could not be allocated */
    ORVIK_STORE_ERR_ROWS = 10,      /* rows out of order, outside their shard or sweep */
    ORVIK_STORE_ERR_NOT_REGULAR = 11, /* a directory, FIFO, device or socket, not a file */
    ORVIK_STORE_ERR_DESCRIPTORS = 12, /* the process (or system) has no file descriptor left */
    ORVIK_STORE_ERR_DIMENSION = 13, /* the file's dimensions differ from the caller's */
    ORVIK_STORE_ERR_DUPLICATE = 14, /* two inputs hold the same shard */
    ORVIK_STORE_ERR_STOPPED = 15    /* the progress hook asked the call to stop */
};

/* Flags of the readers that take them. By default a reader checks the
   whole file when it opens it: every entry's order and the checksum, in one
   streaming pass (about the cost of reading the file once more). With
   ORVIK_STORE_UNVERIFIED it checks only the header, the exact size and the
   trailer, and each entry it hands out is taken as it is: a file damaged
   inside its body (a flipped bit, a sparse or overwritten block) then gives
   altered values without an error. Use it only for a file verified since
   it was last written, e.g. by an earlier verified open of the same
   file. */
#define ORVIK_STORE_UNVERIFIED 1u

/* The header as the functions read and write it. kind and fingerprint are
   NUL-terminated; on disk kind takes 8 bytes and fingerprint 32 (a
   fingerprint is 32 lowercase hex digits). shard is 1..shards for a shard's
   file and 0 for a merged file. n_pairs and total_count are worked out by
   the writers; what the caller puts there is ignored. The convergence
   count of the sets the file holds: with convergence_known nonzero,
   unconverged sets did not converge and max_passes is the most passes a
   set took (both >= 0); with it 0 they are not known (a file of version 1,
   or a writer that did not count them) and are written and read as 0. A
   merge works them out from its inputs (known when every input knows
   them: the sum and the largest). */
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
    int32_t convergence_known;
    int32_t max_passes;
    int64_t unconverged;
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
   the file, 0 past it). The header, size and trailer are checked first,
   the checksum not: this is the unverified read of a block (see
   ORVIK_STORE_UNVERIFIED), for a file verified when it was opened. A
   reader below verifies on open and then reads blocks without reopening. */
ORVIK_API int orvik_store_read_pairs(const char *path, int64_t start, int64_t n, double *values,
                                     int64_t *counts, int64_t *got);

/* A histogram file open for reading; opaque. It holds the file open, so
   the blocks it reads come from the file it checked even when the name is
   later replaced. One thread at a time. */
typedef struct orvik_store_reader orvik_store_reader_t;

/* Opens path, checks it (in full unless flags holds
   ORVIK_STORE_UNVERIFIED), copies its header into *header (may be NULL)
   and stores the reader in *out (NULL on failure). The caller closes it
   with orvik_store_close. */
ORVIK_API int orvik_store_open(const char *path, uint32_t flags, orvik_store_header_t *header,
                               orvik_store_reader_t **out);

/* orvik_store_read_pairs through an open reader. */
ORVIK_API int orvik_store_reader_pairs(orvik_store_reader_t *reader, int64_t start, int64_t n,
                                       double *values, int64_t *counts, int64_t *got);

/* Closes the file and frees the reader; NULL is a no-op. */
ORVIK_API void orvik_store_close(orvik_store_reader_t *reader);

/* Merges the n_inputs files into one file at output (written as
   orvik_store_write_columns writes), adding the counts of equal numbers
   and keeping every NaN entry apart: the same entries as the library's
   in-memory merge of the same histograms. Reads block_pairs pairs per input
   at a time (0: 65536). Every input must be complete, carry header's kind,
   k, shards and fingerprint (and its number of sets, where both know it),
   and pass the checks of verify mode; no shard number from 1 up may come
   twice (ORVIK_STORE_ERR_DUPLICATE; merged files, shard 0, may); otherwise
   nothing is written. header gives the output's fields. */
ORVIK_API int orvik_store_merge(const char *const *inputs, int32_t n_inputs, const char *output,
                                const orvik_store_header_t *header, int64_t block_pairs);

/* orvik_store_merge with a progress hook (may be NULL), polled between
   output blocks with the pairs written so far. A nonzero answer stops the
   merge: ORVIK_STORE_ERR_STOPPED, and its temporary file is removed. */
ORVIK_API int orvik_store_merge_progress(const char *const *inputs, int32_t n_inputs,
                                         const char *output, const orvik_store_header_t *header,
                                         int64_t block_pairs, const orvik_progress_t *progress);

/* ------------------------------------------------------------ rows files */

/* The header of a rows file. n_rows is worked out by the writer. n_sets
   (the sets or tuples of the whole sweep) is always known; shard is
   1..shards; a row's index r satisfies r mod shards == shard - 1 and
   r < n_sets. kind, fingerprint and the convergence count as in
   orvik_store_header_t. */
typedef struct {
    uint32_t version;
    int32_t m;
    int64_t n_rows;
    int64_t n_sets;
    int32_t shard;
    int32_t shards;
    int32_t k;
    char kind[9];
    char fingerprint[33];
    int32_t convergence_known;
    int32_t max_passes;
    int64_t unconverged;
} orvik_store_rows_header_t;

/* A rows file being written; opaque. */
typedef struct orvik_store_rows_writer orvik_store_rows_writer_t;

/* Opens a writer of the rows file path (written under a temporary name in
   the same directory) and stores it in *out (NULL on failure, when nothing
   is left behind). The caller ends it with orvik_store_rows_commit or
   orvik_store_rows_discard, which free it. */
ORVIK_API int orvik_store_rows_begin(const char *path, const orvik_store_rows_header_t *header,
                                     orvik_store_rows_writer_t **out);

/* Appends the row of set `row` (values: m doubles, may be NULL when m is
   0). Rows must come in strictly ascending order, within the shard's stride
   class and the sweep (ORVIK_STORE_ERR_ROWS otherwise). The first failure
   sticks: later appends return it and write nothing, and commit reports it. */
ORVIK_API int orvik_store_rows_append(orvik_store_rows_writer_t *writer, int64_t row,
                                      const double *values);

/* Writes the header and trailer, syncs, renames to the final path and
   frees the writer; on any failure (or an earlier one) the temporary file
   is removed and the final path left as it was. A null writer is
   ORVIK_STORE_ERR_ARGUMENT. */
ORVIK_API int orvik_store_rows_commit(orvik_store_rows_writer_t *writer);

/* Removes the temporary file and frees the writer; NULL is a no-op. */
ORVIK_API void orvik_store_rows_discard(orvik_store_rows_writer_t *writer);

/* Writes n rows at once: rows[i] and the m doubles values[i * m ...]
   (row-major), as the writer above would. */
ORVIK_API int orvik_store_write_rows(const char *path, const orvik_store_rows_header_t *header,
                                     const int64_t *rows, const double *values, int64_t n);

/* Reads and checks a rows file's header, size and trailer into *header;
   with verify nonzero also every row index (order, stride class, range)
   and the checksum. */
ORVIK_API int orvik_store_read_rows_header(const char *path, orvik_store_rows_header_t *header,
                                           int verify);

/* Reads the rows of sets from .. from + n - 1 out of the n_paths rows files
   (the shards of one sweep, in any order) into out, which has m columns
   (column-major with leading dimension ld >= n): set from + i's value of
   edge e goes to out[i + e * ld]. Entries of sets no file holds are not
   touched (callers fill out with NaN first). *found receives the number of
   rows read. Every file must have m edges (ORVIK_STORE_ERR_DIMENSION
   otherwise), be complete, hold another shard than the others
   (ORVIK_STORE_ERR_DUPLICATE) and share the first one's n_sets, k, kind,
   shards and fingerprint (ORVIK_STORE_ERR_MISMATCH). By default every file
   is verified in full first; with ORVIK_STORE_UNVERIFIED in flags each
   file is entered by a binary search on its row indices, so the work is
   that of the rows read, not of the files' sizes (every index read is
   still checked, so nothing lands outside out). */
ORVIK_API int orvik_store_read_row_range(const char *const *paths, int32_t n_paths,
                                         int64_t from, int64_t n, int32_t m, uint32_t flags,
                                         double *out, int64_t ld, int64_t *found);

#ifdef __cplusplus
}
#endif

#endif /* ORVIK_STORE_H */
