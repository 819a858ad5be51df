// A directory's claim: lock files between two holders, and the small text
// file (a sweep's manifest), against links and FIFOs planted at their
// names. The lock is what keeps two writers of one shard apart, so a
// planted file must never make two holders, nor steer a write elsewhere,
// nor block the taker.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "orvik_store.h"
#include "orvik_store_internal.h"
#include "test_file_util.h"

namespace {

using orvik_store_internal::lock_attempt;
using orvik_store_internal::read_small_file;
using orvik_store_internal::release_lock;
using orvik_store_internal::replace_small_file;
using orvik_store_internal::try_lock;

// GoogleTest builds a new fixture object for each test, so `dir_` is made anew and lock names in
// one test cannot meet those of another.
class StoreLock : public ::testing::Test {
protected:
    std::string path(const char *name) const { return dir_.file(name); }
    static bool exists(const std::string &p) {
        struct stat st;
        // lstat looks at the name itself, so a planted link counts as present whatever it points
        // to; stat would answer for the target instead.
        return ::lstat(p.c_str(), &st) == 0;
    }
    static std::string contents(const std::string &p) {
        // A file that cannot be opened reads as an empty string, so comparing with non-empty text
        // also fails when the file is missing.
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    orvik_test::TempDir dir_;
};

TEST_F(StoreLock, SecondTakerIsBusyAndLearnsTheHolderUntilTheFirstLetsGo) {
    const std::string lock = path(".delta-shard-00001-of-00002.lock");
    const lock_attempt first = try_lock(lock.c_str());
    ASSERT_EQ(first.status, ORVIK_STORE_OK);
    ASSERT_GE(first.fd, 0);
    const lock_attempt second = try_lock(lock.c_str());
    // A held lock is not an error: the status stays OK, and only `busy` and the -1 descriptor tell
    // the loser apart from the holder. Both takers run in this process, so the lock has to
    // conflict between two opens of one process, and the holder reported is our own pid.
    EXPECT_EQ(second.status, ORVIK_STORE_OK);
    EXPECT_TRUE(second.busy);
    EXPECT_EQ(second.fd, -1);
    EXPECT_EQ(second.holder, static_cast<int64_t>(getpid()));
    release_lock(first.fd, lock.c_str());
    EXPECT_FALSE(exists(lock));
    const lock_attempt third = try_lock(lock.c_str());
    ASSERT_GE(third.fd, 0);
    release_lock(third.fd, lock.c_str());
}

TEST_F(StoreLock, TakerOfAFileItsHolderRemovedLocksTheNewFile) {
    const std::string lock = path(".delta-merged.lock");
    const lock_attempt first = try_lock(lock.c_str());
    ASSERT_GE(first.fd, 0);
    // a late taker that opened the old file before the holder let go
    const int stale = ::open(lock.c_str(), O_RDWR);
    ASSERT_GE(stale, 0);
    release_lock(first.fd, lock.c_str());
    // The stale descriptor keeps this lock while the next taker runs, so that taker succeeds only
    // if its lock is on a different file.
    ASSERT_EQ(::flock(stale, LOCK_EX | LOCK_NB), 0);  // the old file's lock is worthless
    const lock_attempt next = try_lock(lock.c_str());
    ASSERT_GE(next.fd, 0);  // a new file at the name, not the removed one
    EXPECT_TRUE(exists(lock));
    ::close(stale);
    release_lock(next.fd, lock.c_str());
}

TEST_F(StoreLock, PlantedLinksAndFifosAreRefusedWithoutBlockingOrWriting) {
    const std::string victim = path("victim");
    { std::ofstream(victim) << "untouched"; }
    struct Case {
        const char *name;
        bool fifo;
    };
    for (const Case &c : {Case{".link.lock", false}, Case{".fifo.lock", true}}) {
        const std::string at = path(c.name);
        if (c.fifo) {
            ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
        } else {
            // The target is an existing regular file, so an open that followed the link would find
            // nothing odd; the refusal must come from the link itself.
            ASSERT_EQ(::symlink(victim.c_str(), at.c_str()), 0);
        }
        // Nobody opens the FIFO's other end, so a taker that waited for one would hang here rather
        // than fail.
        const lock_attempt got = try_lock(at.c_str());
        EXPECT_EQ(got.status, ORVIK_STORE_ERR_NOT_REGULAR) << c.name;
        EXPECT_EQ(got.fd, -1) << c.name;
        // The refused attempt returned -1, and releasing that must not remove the planted file, as
        // the next check shows.
        release_lock(got.fd, at.c_str());
        EXPECT_TRUE(exists(at)) << c.name;
    }
    EXPECT_EQ(contents(victim), "untouched");
}

TEST_F(StoreLock, SmallFileIsReplacedWholeAndNeverThroughALink) {
    const std::string file = path("orvik-sweep.dcf");
    const std::string victim = path("victim");
    { std::ofstream(victim) << "untouched"; }
    // This must be the temporary name the replacement itself uses: the link's absence at the end
    // shows that the name was reached.
    const std::string temp = file + ".tmp-" + std::to_string(getpid());
    ASSERT_EQ(::symlink(victim.c_str(), temp.c_str()), 0);
    const std::string text = "Fingerprint: 0123456789abcdef0123456789abcdef\n";
    ASSERT_EQ(replace_small_file(file.c_str(), text.data(), text.size()), ORVIK_STORE_OK);
    EXPECT_EQ(contents(file), text);
    EXPECT_EQ(contents(victim), "untouched");
    EXPECT_FALSE(exists(temp));

    char buffer[128];
    size_t n = 0;
    ASSERT_EQ(read_small_file(file.c_str(), buffer, sizeof buffer - 1, &n), ORVIK_STORE_OK);
    EXPECT_EQ(std::string(buffer, n), text);
    // The text is 46 bytes, so a capacity of 8 is refused outright; `n` goes from 46 to 0 rather
    // than reporting a partial read.
    EXPECT_EQ(read_small_file(file.c_str(), buffer, 8, &n), ORVIK_STORE_ERR_INCOMPLETE);
    EXPECT_EQ(n, 0u);
    const std::string fifo = path("fifo.dcf");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(read_small_file(fifo.c_str(), buffer, sizeof buffer - 1, &n),
              ORVIK_STORE_ERR_NOT_REGULAR);
    EXPECT_EQ(read_small_file(path("absent").c_str(), buffer, sizeof buffer - 1, &n),
              ORVIK_STORE_ERR_OPEN);
}

}  // namespace
