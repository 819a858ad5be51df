/*
 * orvik_store_file.cpp - what histogram files and rows files share on the
 * way to and from disk: the temporary file's naming, sealing and rename,
 * the checked opening of a finished file, and the status messages.
 *
 * Invariants: a final name is only ever reached by rename of a synced,
 * closed, complete file; a temporary file that is not sealed is removed by
 * its owner's destructor or by the failed seal itself.
 *
 * No C++ exception leaves this file (nothing here allocates). Reentrant:
 * each object owns its FILE.
 */
#include "orvik_store_file.h"

#include <cstring>

#ifdef _WIN32
#  include <io.h>
#  include <process.h>
#else
#  include <fcntl.h>
#  include <unistd.h>
#endif

namespace orvik_store_file {

using namespace orvik_store_format;

namespace {

long long process_id() {
#ifdef _WIN32
    return static_cast<long long>(_getpid());
#else
    return static_cast<long long>(getpid());
#endif
}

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
    bool ok = std::fflush(f) == 0;
#ifdef _WIN32
    ok = ok && _commit(_fileno(f)) == 0;
#else
    ok = ok && fsync(fileno(f)) == 0;
#endif
    ok = (std::fclose(f) == 0) && ok;
    f = nullptr;
    return ok;
}

bool rename_over(const char *from, const char *to) {
#ifdef _WIN32
    std::remove(to);
#endif
    return std::rename(from, to) == 0;
}

/* Syncs the directory holding path, so the rename itself survives a crash
   (best effort: some file systems refuse). */
void sync_directory_of(const char *path) {
#ifndef _WIN32
    const char *slash = std::strrchr(path, '/');
    char dir[4096];
    if (slash == nullptr) {
        std::strcpy(dir, ".");
    } else {
        const size_t len = static_cast<size_t>(slash - path);
        if (len + 1 > sizeof dir) return;
        std::memcpy(dir, path, len);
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

}  // namespace

bool seek_to(FILE *f, int64_t offset) {
#ifdef _WIN32
    return _fseeki64(f, offset, SEEK_SET) == 0;
#else
    return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

bool read_at(FILE *f, int64_t offset, void *out, size_t bytes) {
    return seek_to(f, offset) && std::fread(out, 1, bytes, f) == bytes;
}

/* ------------------------------------------------------------ temp_file */

temp_file::~temp_file() {
    if (f_) {
        std::fclose(f_);
        f_ = nullptr;
        std::remove(temp_);
    }
}

int temp_file::name(const char *path) {
    const size_t len = std::strlen(path);
    if (len + 1 > sizeof path_) return ORVIK_STORE_ERR_ARGUMENT;
    std::memcpy(path_, path, len + 1);
    const int n =
        std::snprintf(temp_, sizeof temp_, "%s%s%lld", path, kTempSuffix, process_id());
    if (n < 0 || static_cast<size_t>(n) >= sizeof temp_) return ORVIK_STORE_ERR_ARGUMENT;
    return ORVIK_STORE_OK;
}

int temp_file::create() {
    f_ = std::fopen(temp_, "wb");
    if (!f_) return ORVIK_STORE_ERR_OPEN;
    const unsigned char zero[kHeaderSize] = {0};
    if (std::fwrite(zero, 1, sizeof zero, f_) != sizeof zero) return ORVIK_STORE_ERR_IO;
    return ORVIK_STORE_OK;
}

int temp_file::write_body(const unsigned char *bytes, size_t n) {
    body_hash_ = hash_words(body_hash_, bytes, n / 8);
    return std::fwrite(bytes, 1, n, f_) == n ? ORVIK_STORE_OK : ORVIK_STORE_ERR_IO;
}

int temp_file::seal(const unsigned char *head, uint64_t entries, uint64_t second) {
    unsigned char tail[kTrailerSize];
    std::memcpy(tail + trailer::kMagic, kEndMagic, kMagicSize);
    put64(tail + trailer::kEntries, entries);
    put64(tail + trailer::kSecond, second);
    put64(tail + trailer::kChecksum, seal_hash(body_hash_, head));
    if (std::fwrite(tail, 1, sizeof tail, f_) != sizeof tail) return ORVIK_STORE_ERR_IO;
    if (!seek_to(f_, 0) ||
        std::fwrite(head, 1, kHeaderSize, f_) != static_cast<size_t>(kHeaderSize))
        return ORVIK_STORE_ERR_IO;
    if (!finish_file(f_)) {
        std::remove(temp_);
        return ORVIK_STORE_ERR_IO;
    }
    if (!rename_over(temp_, path_)) {
        std::remove(temp_);
        return ORVIK_STORE_ERR_IO;
    }
    sync_directory_of(path_);
    return ORVIK_STORE_OK;
}

/* ------------------------------------------------------- sealed_reader */

sealed_reader::~sealed_reader() {
    if (f_) std::fclose(f_);
}

int sealed_reader::open(const char *path, const char (&magic)[kMagicSize]) {
    f_ = std::fopen(path, "rb");
    if (!f_) return ORVIK_STORE_ERR_OPEN;
    const size_t got = std::fread(head_, 1, sizeof head_, f_);
    // A file of another kind says so even when it is short; a short file
    // of this kind is a partial one.
    if (got >= static_cast<size_t>(kMagicSize) && std::memcmp(head_, magic, kMagicSize) != 0)
        return ORVIK_STORE_ERR_HEADER;
    if (got != sizeof head_) return ORVIK_STORE_ERR_INCOMPLETE;
    return ORVIK_STORE_OK;
}

int sealed_reader::check_extent(int64_t entries, int64_t entry_bytes, uint64_t second) {
    const int64_t expected = file_bytes(entries, entry_bytes);
    if (file_size(f_) != expected) return ORVIK_STORE_ERR_INCOMPLETE;
    unsigned char tail[kTrailerSize];
    if (!read_at(f_, expected - kTrailerSize, tail, sizeof tail)) return ORVIK_STORE_ERR_IO;
    if (std::memcmp(tail + trailer::kMagic, kEndMagic, kMagicSize) != 0 ||
        get64(tail + trailer::kEntries) != static_cast<uint64_t>(entries) ||
        get64(tail + trailer::kSecond) != second)
        return ORVIK_STORE_ERR_INCOMPLETE;
    checksum_ = get64(tail + trailer::kChecksum);
    return ORVIK_STORE_OK;
}

}  // namespace orvik_store_file

extern "C" {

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

} /* extern "C" */
