/*
 * orvik_store_lock.cpp - a directory's claim: the advisory locks that keep
 * two processes off the same shard or merge, and the small text file that
 * names the sweep a directory holds.
 *
 * Invariants: a lock file is opened only if it is a regular file (never
 * through a link, never waiting on a FIFO); it exists while its lock is
 * held (and after a holder died), as its holder removes it before letting
 * go, and a lock counts only while its file is still the one at the name
 * (otherwise two takers could each hold a lock of "the same" name); a
 * lock lives exactly as long as its descriptor, which the system closes
 * when the holder dies. The small file is replaced by
 * rename of a complete, synced file, so readers see the old text or the
 * new, never part of one.
 *
 * On Windows flock does not exist: try_lock always succeeds (the store's
 * exclusive temporaries still keep writers from damaging each other's
 * files; only the wait is lost).
 *
 * No C++ exception leaves this file (nothing here allocates). Reentrant.
 */
#include "orvik_store_internal.h"
#include "orvik_store.h"
#include "orvik_store_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <sys/types.h>

#ifdef _WIN32
#  include <io.h>
#  include <process.h>
#else
#  include <fcntl.h>
#  include <sys/file.h>
#  include <unistd.h>
#endif

namespace orvik_store_internal {

namespace {

/* Files removed under a taker by their holders before it gives up and
   reports the lock busy: each one is a holder that came and went. */
constexpr int kLockAttempts = 64;

long long own_process_id() {
#ifdef _WIN32
    return static_cast<long long>(_getpid());
#else
    return static_cast<long long>(getpid());
#endif
}

bool is_regular(const struct stat &st) { return (st.st_mode & S_IFMT) == S_IFREG; }

/* An errno from open() in the store's words: ELOOP is O_NOFOLLOW meeting
   a link. */
int open_status(int error) {
#ifdef ELOOP
    if (error == ELOOP) return ORVIK_STORE_ERR_NOT_REGULAR;
#endif
    return orvik_store_file::open_failure(error);
}

#ifndef _WIN32
/* Opens (creating) a lock file: O_NOFOLLOW refuses a planted link,
   O_NONBLOCK keeps a planted FIFO from blocking the open, and the fstat()
   refuses anything that is not a regular file. */
int open_lock_file(const char *path, int *status) {
    const int fd = ::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                          0666);
    if (fd < 0) {
        *status = open_status(errno);
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !is_regular(st)) {
        ::close(fd);
        *status = ORVIK_STORE_ERR_NOT_REGULAR;
        return -1;
    }
    *status = ORVIK_STORE_OK;
    return fd;
}

/* The process id a lock file holds, 0 when it holds none. */
int64_t holder_of(int fd) {
    char text[32] = {0};
    const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
    if (got <= 0) return 0;
    const long long pid = std::strtoll(text, nullptr, 10);
    return pid > 0 ? static_cast<int64_t>(pid) : 0;
}

/* Whether path still names the file fd has open. */
bool still_at(int fd, const char *path) {
    struct stat at_path;
    struct stat held;
    if (::lstat(path, &at_path) != 0 || ::fstat(fd, &held) != 0) return false;
    return at_path.st_dev == held.st_dev && at_path.st_ino == held.st_ino;
}

/* Best effort: a holder the file does not name is still a holder. */
void write_holder(int fd) {
    char text[32];
    const int len = std::snprintf(text, sizeof text, "%lld\n", own_process_id());
    if (len <= 0 || ::ftruncate(fd, 0) != 0) return;
    (void)!::pwrite(fd, text, static_cast<size_t>(len), 0);
}
#endif

}  // namespace

lock_attempt try_lock(const char *path) {
    lock_attempt out = {ORVIK_STORE_OK, false, -1, 0};
    if (path == nullptr) {
        out.status = ORVIK_STORE_ERR_ARGUMENT;
        return out;
    }
#ifdef _WIN32
    return out;
#else
    // A holder removes the file before it lets go, so a lock taken on a
    // file that is no longer the one at path is worth nothing: try again.
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        const int fd = open_lock_file(path, &out.status);
        if (fd < 0) return out;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            if (error == EWOULDBLOCK || error == EAGAIN) {
                out.busy = true;
                out.holder = holder_of(fd);
            } else {
                out.status = ORVIK_STORE_ERR_IO;
            }
            ::close(fd);
            return out;
        }
        if (!still_at(fd, path)) {
            ::close(fd);
            continue;
        }
        write_holder(fd);
        out.fd = fd;
        return out;
    }
    out.busy = true;
    return out;
#endif
}

void release_lock(int fd, const char *path) {
#ifndef _WIN32
    if (fd < 0) return;
    // Removed while still held: whoever opens the name next makes a new
    // file, and whoever opened the old one sees it is gone (try_lock).
    if (path != nullptr && still_at(fd, path)) (void)::unlink(path);
    (void)::flock(fd, LOCK_UN);
    ::close(fd);
#else
    (void)fd;
    (void)path;
#endif
}

int replace_small_file(const char *path, const char *bytes, size_t n) {
    if (path == nullptr || (bytes == nullptr && n > 0)) return ORVIK_STORE_ERR_ARGUMENT;
    char temp[4200];
    const int len = std::snprintf(temp, sizeof temp, "%s.tmp-%lld", path, own_process_id());
    if (len <= 0 || static_cast<size_t>(len) >= sizeof temp) return ORVIK_STORE_ERR_ARGUMENT;
#ifdef _WIN32
    std::remove(temp);
    const int fd = _open(temp, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    // unlink() removes a planted link itself, never its target.
    (void)::unlink(temp);
    const int fd = ::open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                          0666);
#endif
    if (fd < 0) return open_status(errno);
    bool ok = true;
    size_t done = 0;
    while (ok && done < n) {
#ifdef _WIN32
        const int wrote = _write(fd, bytes + done, static_cast<unsigned>(n - done));
#else
        const ssize_t wrote = ::write(fd, bytes + done, n - done);
#endif
        if (wrote > 0) {
            done += static_cast<size_t>(wrote);
        } else if (wrote < 0 && errno == EINTR) {
            continue;
        } else {
            ok = false;
        }
    }
#ifdef _WIN32
    ok = ok && _commit(fd) == 0;
    ok = (_close(fd) == 0) && ok;
    if (ok) std::remove(path);
#else
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
#endif
    ok = ok && std::rename(temp, path) == 0;
    if (!ok) {
        std::remove(temp);
        return ORVIK_STORE_ERR_IO;
    }
    return ORVIK_STORE_OK;
}

int read_small_file(const char *path, char *out, size_t max, size_t *n) {
    if (path == nullptr || out == nullptr || n == nullptr) return ORVIK_STORE_ERR_ARGUMENT;
    *n = 0;
    out[0] = '\0';
    struct stat st;
    if (::stat(path, &st) != 0) return open_status(errno);
    if (!is_regular(st)) return ORVIK_STORE_ERR_NOT_REGULAR;
#ifdef _WIN32
    const int fd = _open(path, _O_RDONLY | _O_BINARY);
#else
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
#endif
    if (fd < 0) return open_status(errno);
    int status = ORVIK_STORE_OK;
#ifndef _WIN32
    if (::fstat(fd, &st) != 0 || !is_regular(st)) status = ORVIK_STORE_ERR_NOT_REGULAR;
#endif
    size_t done = 0;
    while (status == ORVIK_STORE_OK) {
        char *at = out + done;
        const size_t room = max + 1 - done;
        if (room == 0) {
            status = ORVIK_STORE_ERR_INCOMPLETE;
            break;
        }
#ifdef _WIN32
        const int got = _read(fd, at, static_cast<unsigned>(room));
#else
        const ssize_t got = ::read(fd, at, room);
#endif
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            status = ORVIK_STORE_ERR_IO;
            break;
        }
        done += static_cast<size_t>(got);
        if (done > max) status = ORVIK_STORE_ERR_INCOMPLETE;
    }
#ifdef _WIN32
    _close(fd);
#else
    ::close(fd);
#endif
    if (status != ORVIK_STORE_OK) {
        out[0] = '\0';
        return status;
    }
    out[done] = '\0';
    *n = done;
    return ORVIK_STORE_OK;
}

}  // namespace orvik_store_internal
