/*
 * orvik_store_file.cpp - what histogram files and rows files share on the
 * way to and from disk: the temporary file's naming, sealing and rename,
 * the checked opening of a finished file, and the status messages.
 *
 * Invariants: a final name is only ever reached by rename of a synced,
 * closed, complete file; a temporary name is only ever one this process
 * created exclusively (O_EXCL | O_NOFOLLOW: a planted link or file is never
 * opened, let alone written through), so a shared directory cannot steer a
 * write elsewhere; a temporary file that is not sealed is removed by its
 * owner's destructor or by the failed seal itself. A reader opens only
 * regular files: a FIFO or device is refused from stat() before the open,
 * the open itself is non-blocking, and fstat() rechecks the file opened.
 *
 * No C++ exception leaves this file (nothing here allocates). Reentrant:
 * each object owns its FILE; the random names need no shared state.
 * read_apart() may run on one thread while another reads the same FILE:
 * it reads the descriptor at a position, never the stream; write_apart()
 * and a temp_file's body written apart likewise write at positions only.
 */
#include "orvik_store_file.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <sys/stat.h>
#include <sys/types.h>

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

/* Names tried before create() gives up: a clash of 64 random bits is
   someone else's doing, and a few fresh names get past any honest one. */
constexpr int kTempAttempts = 16;

uint64_t mix(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

/* 64 bits no other user can guess: the system's entropy, or where that
   fails, the clock, the process and an address, mixed (still safe from a
   planted link, as the name is created exclusively). */
uint64_t random_word(const void *salt) {
    uint64_t word = 0;
#if !defined(_WIN32) && defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 25)
    if (getentropy(&word, sizeof word) == 0) return word;
#endif
    struct timespec now;
    timespec_get(&now, TIME_UTC);
    word = mix(static_cast<uint64_t>(now.tv_sec) * 1000000007ULL +
               static_cast<uint64_t>(now.tv_nsec));
    word = mix(word ^ static_cast<uint64_t>(process_id()));
    return mix(word ^ static_cast<uint64_t>(reinterpret_cast<uintptr_t>(salt)));
}

/* Opens name for writing (and reading back what a body written apart
   holds) only if it does not exist yet, never through a link; -1 with
   errno set otherwise. Mode 0666 before the umask, as fopen(..., "wb")
   makes a file. */
int create_exclusive(const char *name) {
#ifdef _WIN32
    return _open(name, _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    return ::open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
#endif
}

bool regular(const struct stat &st) { return (st.st_mode & S_IFMT) == S_IFREG; }

/* Opens an existing regular file for reading without waiting on it: the
   stat() before refuses a FIFO or device unopened, O_NONBLOCK keeps an
   open that races with a swap from hanging, and fstat() checks what was
   opened. Returns a descriptor in blocking mode, or -1 with *status set. */
int open_regular(const char *path, int64_t *size, int *status) {
    struct stat st;
    if (::stat(path, &st) != 0) {
        *status = open_failure(errno);
        return -1;
    }
    if (!regular(st)) {
        *status = ORVIK_STORE_ERR_NOT_REGULAR;
        return -1;
    }
#ifdef _WIN32
    const int fd = _open(path, _O_RDONLY | _O_BINARY);
#else
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
#endif
    if (fd < 0) {
        *status = open_failure(errno);
        return -1;
    }
    bool ok = ::fstat(fd, &st) == 0 && regular(st);
#ifndef _WIN32
    const int flags = ok ? fcntl(fd, F_GETFL) : -1;
    ok = ok && flags != -1 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != -1;
#endif
    if (!ok) {
#ifdef _WIN32
        _close(fd);
#else
        ::close(fd);
#endif
        *status = ORVIK_STORE_ERR_NOT_REGULAR;
        return -1;
    }
    *size = static_cast<int64_t>(st.st_size);
    return fd;
}

FILE *stream_of(int fd, const char *mode) {
#ifdef _WIN32
    return _fdopen(fd, mode);
#else
    return fdopen(fd, mode);
#endif
}

void close_descriptor(int fd) {
#ifdef _WIN32
    _close(fd);
#else
    ::close(fd);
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
    const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        (void)fsync(fd);
        close(fd);
    }
#else
    (void)path;
#endif
}

}  // namespace

int open_failure(int error) {
    return (error == EMFILE || error == ENFILE) ? ORVIK_STORE_ERR_DESCRIPTORS
                                                : ORVIK_STORE_ERR_OPEN;
}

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

bool read_apart(FILE *f, int64_t offset, void *out, size_t bytes) {
#ifdef _WIN32
    (void)f;
    (void)offset;
    (void)out;
    (void)bytes;
    return false;
#else
    const int fd = fileno(f);
    unsigned char *p = static_cast<unsigned char *>(out);
    while (bytes > 0) {
        const ssize_t got = pread(fd, p, bytes, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        offset += got;
        bytes -= static_cast<size_t>(got);
    }
    return true;
#endif
}

bool write_apart(FILE *f, int64_t offset, const void *bytes, size_t n) {
#ifdef _WIN32
    (void)f;
    (void)offset;
    (void)bytes;
    (void)n;
    return false;
#else
    const int fd = fileno(f);
    const unsigned char *p = static_cast<const unsigned char *>(bytes);
    while (n > 0) {
        const ssize_t put = pwrite(fd, p, n, static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        p += put;
        offset += put;
        n -= static_cast<size_t>(put);
    }
    return true;
#endif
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
    return name_temp() ? ORVIK_STORE_OK : ORVIK_STORE_ERR_ARGUMENT;
}

bool temp_file::name_temp() {
    const unsigned long long word = random_word(this);
    const int n = std::snprintf(temp_, sizeof temp_, "%s%s%lld-%016llx", path_, kTempSuffix,
                                process_id(), word);
    return n >= 0 && static_cast<size_t>(n) < sizeof temp_;
}

int temp_file::create() {
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < kTempAttempts; ++attempt) {
        if (attempt > 0 && !name_temp()) return ORVIK_STORE_ERR_ARGUMENT;
        fd = create_exclusive(temp_);
        if (fd < 0 && errno != EEXIST) return open_failure(errno);
    }
    if (fd < 0) return ORVIK_STORE_ERR_OPEN;
    f_ = stream_of(fd, "wb");
    if (!f_) {
        const int error = errno;
        close_descriptor(fd);
        std::remove(temp_);
        return open_failure(error);
    }
    const unsigned char zero[kHeaderSize] = {0};
    if (std::fwrite(zero, 1, sizeof zero, f_) != sizeof zero) return ORVIK_STORE_ERR_IO;
    return ORVIK_STORE_OK;
}

int temp_file::write_body(const unsigned char *bytes, size_t n) {
    body_hash_ = hash_words(body_hash_, bytes, n / 8);
    return std::fwrite(bytes, 1, n, f_) == n ? ORVIK_STORE_OK : ORVIK_STORE_ERR_IO;
}

int temp_file::write_hashed_body(const unsigned char *bytes, size_t n, uint64_t body_hash) {
    body_hash_ = body_hash;
    return std::fwrite(bytes, 1, n, f_) == n ? ORVIK_STORE_OK : ORVIK_STORE_ERR_IO;
}

int temp_file::start_body_apart() {
    return std::fflush(f_) == 0 ? ORVIK_STORE_OK : ORVIK_STORE_ERR_IO;
}

int temp_file::write_body_apart(int64_t offset, const unsigned char *bytes, size_t n) const {
    return write_apart(f_, kHeaderSize + offset, bytes, n) ? ORVIK_STORE_OK : ORVIK_STORE_ERR_IO;
}

int temp_file::read_body_apart(int64_t offset, unsigned char *out, size_t n) const {
    return read_apart(f_, kHeaderSize + offset, out, n) ? ORVIK_STORE_OK : ORVIK_STORE_ERR_IO;
}

int temp_file::end_body_apart(int64_t body_bytes, uint64_t body_hash) {
    body_hash_ = body_hash;
    return seek_to(f_, kHeaderSize + body_bytes) ? ORVIK_STORE_OK : ORVIK_STORE_ERR_IO;
}

void temp_file::start_writeback(int64_t offset, int64_t n) const {
#ifdef __linux__
    (void)sync_file_range(fileno(f_), static_cast<off_t>(kHeaderSize + offset),
                          static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
#else
    (void)offset;
    (void)n;
#endif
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
    int status = ORVIK_STORE_OK;
    const int fd = open_regular(path, &size_, &status);
    if (fd < 0) return status;
    f_ = stream_of(fd, "rb");
    if (!f_) {
        const int error = errno;
        close_descriptor(fd);
        return open_failure(error);
    }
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
    if (size_ != expected) return ORVIK_STORE_ERR_INCOMPLETE;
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
        case ORVIK_STORE_ERR_NOT_REGULAR:
            return "not a regular file (a directory, FIFO, device or socket)";
        case ORVIK_STORE_ERR_DESCRIPTORS:
            return "the process has too many files open (out of file descriptors)";
        case ORVIK_STORE_ERR_DIMENSION:
            return "the file's dimensions differ from the ones asked for";
        case ORVIK_STORE_ERR_DUPLICATE:
            return "two files hold the same shard";
        case ORVIK_STORE_ERR_STOPPED:
            return "the call was stopped";
        default:
            return "unknown status";
    }
}

} /* extern "C" */
