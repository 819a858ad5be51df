/*
 * orvik_store_internal.h - what the binding and the tests need of the
 * store beside its C interface: how large a block the file merge reads per
 * input when it merges many files, and the memory that takes; and a
 * directory's claim (orvik_store_lock.cpp): advisory locks on lock files
 * and the small text file that names the sweep a directory holds.
 *
 * Internal header (C++ only, not installed); hidden visibility. The block
 * sizes are pure functions; the lock functions are reentrant (each lock is
 * its own descriptor).
 */
#ifndef ORVIK_STORE_INTERNAL_H
#define ORVIK_STORE_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "orvik_common.h"
#include "orvik_store.h"

namespace orvik_store_internal ORVIK_HIDDEN {

/* Sets the convergence count a rows writer's header will carry (both
   counts >= 0; ORVIK_STORE_ERR_ARGUMENT otherwise): the sets are fitted as
   their rows are written, so it is known only before the commit. */
int rows_set_convergence(orvik_store_rows_writer_t *writer, int64_t unconverged,
                         int32_t max_passes);

/* Pairs per input block of a merge of n files, for orvik_store_merge's
   block_pairs. */
int64_t merge_block_pairs(int64_t n_inputs);

/* The bytes of the blocks a merge of n files holds at once: one per input
   and one for the output. A double, as it is reported, not allocated. */
double merge_block_bytes(int64_t n_inputs, int64_t block_pairs);

/* An exclusive advisory lock (flock) on a lock file. A lock belongs to
   its open file description: the system drops it when the holder closes
   the descriptor or dies, so a killed run never leaves a stale lock. Two
   descriptors conflict even within one process. */
struct lock_attempt {
    int status;      /* ORVIK_STORE_OK, or the file's fault: ERR_OPEN,
                        ERR_NOT_REGULAR (a link, FIFO, device...),
                        ERR_DESCRIPTORS, ERR_IO */
    bool busy;       /* status OK, but another descriptor holds the lock */
    int fd;          /* the held lock's descriptor, -1 unless acquired */
    int64_t holder;  /* when busy: the process the file names, 0 unknown */
};

/* Creates the lock file at path if need be (never through a link) and
   takes its lock without waiting; on success writes this process's id
   into it for others' messages. Waiting is the caller's loop, so that it
   can be interrupted. */
lock_attempt try_lock(const char *path);

/* Removes the lock file at path (when it is still the held one), drops
   the lock and closes its descriptor; a negative fd is a no-op. */
void release_lock(int fd, const char *path);

/* Replaces path's contents with n bytes: written to "<path>.tmp-<pid>"
   (a leftover there, link or not, is unlinked first and the name then
   created exclusively, never followed), synced and renamed over path.
   Callers hold the directory's lock, which is what keeps honest writers
   apart. */
int replace_small_file(const char *path, const char *bytes, size_t n);

/* Reads a regular file of at most max bytes into out (room for max + 1;
   NUL-terminated), refusing anything else before opening it and never
   blocking; *n the bytes read. ERR_INCOMPLETE when the file is larger. */
int read_small_file(const char *path, char *out, size_t max, size_t *n);

}  // namespace ORVIK_HIDDEN

#endif /* ORVIK_STORE_INTERNAL_H */
