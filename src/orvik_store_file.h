/*
 * orvik_store_file.h - the file handling both kinds of store file share: a
 * file written under its temporary name and sealed (orvik_store_format.h
 * describes its life), and a file opened for reading whose magic, exact
 * size and trailer have been checked.
 *
 * Invariants: a temp_file's body hash covers exactly the bytes written
 * through write_body, in order (write_hashed_body takes the hash its caller
 * kept of the same bytes); its name is one it created itself,
 * exclusively, never a link or a file someone else made; a sealed_reader
 * reads only a regular file (checked before and after the open, which
 * never blocks) and hands out its stream only after check_extent() has
 * accepted the file's size and trailer.
 *
 * No exception leaves these types (they allocate nothing); every failure is
 * an ORVIK_STORE_* status. One object is used by one thread at a time;
 * distinct objects are independent.
 */
#ifndef ORVIK_STORE_FILE_H
#define ORVIK_STORE_FILE_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "orvik_common.h"
#include "orvik_store.h"
#include "orvik_store_format.h"

namespace orvik_store_file ORVIK_HIDDEN {

using orvik_store_format::kHeaderSize;

/* A malloc'ed block buffer; a null p after allocation is
   ORVIK_STORE_ERR_MEMORY to the caller. */
struct block_memory {
    unsigned char *p = nullptr;
    block_memory() = default;
    block_memory(const block_memory &) = delete;
    block_memory &operator=(const block_memory &) = delete;
    ~block_memory() { std::free(p); }
};

bool seek_to(FILE *f, int64_t offset);

/* Reads exactly bytes at offset; false on a short read or failed seek. */
bool read_at(FILE *f, int64_t offset, void *out, size_t bytes);

/* Whether read_apart() works here: positional reads of a file's
   descriptor (POSIX), which leave the stream's position and buffer alone. */
#ifdef _WIN32
constexpr bool kReadsApart = false;
#else
constexpr bool kReadsApart = true;
#endif

/* Reads exactly bytes at offset of f's file without moving f or touching
   its buffer, so another thread may read f meanwhile; false on a short
   read or where kReadsApart is false. */
bool read_apart(FILE *f, int64_t offset, void *out, size_t bytes);

/* The writing twin of read_apart(): bytes at offset of f's file, past its
   stream (which must hold nothing unwritten), from any thread, ranges of
   different threads apart; false on a short write or where kReadsApart is
   false. */
bool write_apart(FILE *f, int64_t offset, const void *bytes, size_t n);

/* The status of a failed open() or fopen() from its errno: out of
   descriptors, or cannot be opened. */
int open_failure(int error);

/* A file written under a temporary name beside its final one. name() and
   create() make it with room for the header, under "<path>.tmp-<pid>-<16
   random hex digits>", created with O_CREAT | O_EXCL | O_NOFOLLOW (a name
   that exists, a planted link included, is passed over for a fresh one);
   write_body() appends body bytes and keeps their hash; seal() writes the
   trailer (end magic, entries, the second number, checksum) and the header,
   syncs, closes and renames. Dropped unsealed, it is removed.
   A body may instead be written at its offsets by several threads at once:
   start_body_apart() once, write_body_apart() and read_body_apart() for
   disjoint ranges of it from any thread, then end_body_apart() with the
   body's size and hash before seal(). */
class temp_file {
public:
    temp_file() = default;
    temp_file(const temp_file &) = delete;
    temp_file &operator=(const temp_file &) = delete;
    ~temp_file();

    int name(const char *path);
    int create();
    int write_body(const unsigned char *bytes, size_t n);
    /* write_body() for a caller that hashed the bytes as it made them:
       body_hash is hash_words() of all body bytes so far, these included. */
    int write_hashed_body(const unsigned char *bytes, size_t n, uint64_t body_hash);
    int seal(const unsigned char *head, uint64_t entries, uint64_t second);

    int start_body_apart();
    /* offset counts from the body's first byte. */
    int write_body_apart(int64_t offset, const unsigned char *bytes, size_t n) const;
    int read_body_apart(int64_t offset, unsigned char *out, size_t n) const;
    int end_body_apart(int64_t body_bytes, uint64_t body_hash);
    /* Starts writing a finished range of the body to disk, so that the
       sync of seal() has less left to wait for (Linux; elsewhere, and on
       failure, nothing happens: the sync still writes it). */
    void start_writeback(int64_t offset, int64_t n) const;

private:
    bool name_temp();

    FILE *f_ = nullptr;
    uint64_t body_hash_ = orvik_store_format::kHashStart;
    char path_[4200] = {0};
    char temp_[4200] = {0};
};

/* A file open for reading: open() refuses anything but a regular file
   without blocking on it, then checks the magic and reads the header;
   the caller decodes head() and hands check_extent() the entries and entry
   size the header gives and the trailer's second number, which checks the
   exact size and the trailer and keeps the checksum. */
class sealed_reader {
public:
    sealed_reader() = default;
    sealed_reader(const sealed_reader &) = delete;
    sealed_reader &operator=(const sealed_reader &) = delete;
    ~sealed_reader();

    int open(const char *path, const char (&magic)[orvik_store_format::kMagicSize]);
    const unsigned char *head() const { return head_; }
    int check_extent(int64_t entries, int64_t entry_bytes, uint64_t second);
    /* Whether a body whose running hash is body_hash matches the checksum. */
    bool checksum_matches(uint64_t body_hash) const {
        return orvik_store_format::seal_hash(body_hash, head_) == checksum_;
    }
    FILE *stream() const { return f_; }

private:
    FILE *f_ = nullptr;
    int64_t size_ = -1;
    unsigned char head_[kHeaderSize] = {0};
    uint64_t checksum_ = 0;
};

}  // namespace ORVIK_HIDDEN

#endif /* ORVIK_STORE_FILE_H */
