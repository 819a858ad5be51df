// Store files in a directory others can write to, and files that are not
// what their name says: a link planted at a temporary name is never
// followed, a FIFO, device or directory is refused at once (never waited
// on), a file damaged inside its body is refused by a verified open, a
// process out of descriptors is told so, and a merge refuses a shard given
// twice and stops when its hook asks.
//
// The temporary names are drawn from getentropy(); this program defines its
// own getentropy (the executable's definition wins over the C library's for
// liborvik too), so a test can know the name a writer will try first and
// plant a link there.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "orvik_store.h"
#include "test_file_util.h"

namespace {

// Words the next getentropy() calls hand out before the system's own.
std::vector<uint64_t> forced_words;

}  // namespace

extern "C" int getentropy(void *buffer, size_t length) {
    if (!forced_words.empty() && length == sizeof(uint64_t)) {
        std::memcpy(buffer, &forced_words.front(), sizeof(uint64_t));
        forced_words.erase(forced_words.begin());
        return 0;
    }
    return syscall(SYS_getrandom, buffer, length, 0) == static_cast<long>(length) ? 0 : -1;
}

namespace {

using orvik_test::slurp;
using orvik_test::spit;
using orvik_test::TempDir;

// Kills the test program when a call hangs (a FIFO opened for reading
// blocks until a writer comes): a hang is a failure, not a stuck suite.
class HangGuard {
public:
    explicit HangGuard(unsigned seconds) { alarm(seconds); }
    ~HangGuard() { alarm(0); }
};

orvik_store_header_t hist_header(int32_t shard, int32_t shards) {
    orvik_store_header_t h{};
    h.flags = ORVIK_STORE_FLAG_SETS_KNOWN;
    h.n_sets = 10;
    h.shard = shard;
    h.shards = shards;
    h.k = 1;
    std::strcpy(h.kind, "delta");
    std::strcpy(h.fingerprint, "00112233445566778899aabbccddeeff");
    return h;
}

orvik_store_rows_header_t rows_header(int32_t m, int32_t shard, int32_t shards) {
    orvik_store_rows_header_t h{};
    h.m = m;
    h.n_sets = 10;
    h.shard = shard;
    h.shards = shards;
    h.k = 1;
    std::strcpy(h.kind, "delta");
    std::strcpy(h.fingerprint, "00112233445566778899aabbccddeeff");
    return h;
}

int write_hist(const std::string &path, int32_t shard, int32_t shards,
               std::vector<orvik_hist_pair_t> pairs = {{0.5, 2}, {1.0, 3}, {2.0, 1}}) {
    const orvik_store_header_t h = hist_header(shard, shards);
    return orvik_store_write_pairs(path.c_str(), &h, pairs.data(),
                                   static_cast<int64_t>(pairs.size()));
}

bool is_link(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}
bool is_regular(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The first name a writer of `path` tries when the next random word is w.
std::string temp_name(const std::string &path, uint64_t w) {
    char tail[64];
    std::snprintf(tail, sizeof tail, ".tmp-%lld-%016llx", static_cast<long long>(getpid()),
                  static_cast<unsigned long long>(w));
    return path + tail;
}

/* ------------------------------------------------------ temporary names */

// Each writer, with a link planted at the very name it tries first: the
// link's target keeps its bytes, the link stays a link, and the final name
// is a regular file with the writer's content.
TEST(StoreTemporaryFiles, APlantedLinkAtTheTemporaryNameIsNeverFollowed) {
    struct Writer {
        const char *what;
        int (*write)(const std::string &path);
    };
    const Writer writers[] = {
        {"histogram", [](const std::string &p) { return write_hist(p, 1, 2); }},
        {"rows", [](const std::string &p) {
             const orvik_store_rows_header_t h = rows_header(2, 1, 2);
             const int64_t rows[] = {0, 2};
             const double values[] = {1, 2, 3, 4};
             return orvik_store_write_rows(p.c_str(), &h, rows, values, 2);
         }},
        {"merge", [](const std::string &p) {
             const std::string a = p + ".in1", b = p + ".in2";
             if (write_hist(a, 1, 2) != ORVIK_STORE_OK || write_hist(b, 2, 2) != ORVIK_STORE_OK)
                 return -1;
             const char *in[] = {a.c_str(), b.c_str()};
             const orvik_store_header_t h = hist_header(0, 2);
             forced_words = {0x1234abcd5678ef00ULL};  // the inputs took the earlier words
             return orvik_store_merge(in, 2, p.c_str(), &h, 0);
         }},
    };
    for (const Writer &w : writers) {
        TempDir dir;
        const std::string victim = dir.file("victim"), path = dir.file("out.orvh");
        spit(victim, {'k', 'e', 'e', 'p'});
        const uint64_t word = 0x1234abcd5678ef00ULL;
        const std::string planted = temp_name(path, word);
        ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
        forced_words = {word};
        EXPECT_EQ(w.write(path), ORVIK_STORE_OK) << w.what;
        forced_words.clear();
        EXPECT_EQ(slurp(victim), (std::vector<unsigned char>{'k', 'e', 'e', 'p'})) << w.what;
        EXPECT_TRUE(is_link(planted)) << w.what;
        EXPECT_TRUE(is_regular(path)) << w.what;
        orvik_store_header_t h;
        orvik_store_rows_header_t rh;
        const int status = std::strcmp(w.what, "rows") == 0
                               ? orvik_store_read_rows_header(path.c_str(), &rh, 1)
                               : orvik_store_read_header(path.c_str(), &h, 1);
        EXPECT_EQ(status, ORVIK_STORE_OK) << w.what;
    }
}

// A link planted at the final name is replaced by the file, not written
// through: the rename swaps the name, the target keeps its bytes.
TEST(StoreTemporaryFiles, ALinkAtTheFinalNameIsReplacedNotFollowed) {
    TempDir dir;
    const std::string victim = dir.file("victim"), path = dir.file("delta-merged.orvh");
    spit(victim, {'k', 'e', 'e', 'p'});
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    ASSERT_EQ(write_hist(path, 1, 1), ORVIK_STORE_OK);
    EXPECT_TRUE(is_regular(path));
    EXPECT_EQ(slurp(victim), (std::vector<unsigned char>{'k', 'e', 'e', 'p'}));
}

// Names are fresh for every file, so two writers of one final name (two
// processes of one sweep, or one process twice) never share a temporary
// file; the names keep the "<path>.tmp-" prefix leftovers are known by.
TEST(StoreTemporaryFiles, TwoWritersOfOneNameHaveTheirOwnTemporaryFiles) {
    TempDir dir;
    const std::string path = dir.file("delta-shard-00001-of-00001.orvm");
    const orvik_store_rows_header_t h = rows_header(1, 1, 1);
    orvik_store_rows_writer_t *a = nullptr, *b = nullptr;
    ASSERT_EQ(orvik_store_rows_begin(path.c_str(), &h, &a), ORVIK_STORE_OK);
    ASSERT_EQ(orvik_store_rows_begin(path.c_str(), &h, &b), ORVIK_STORE_OK);
    std::vector<std::string> names = dir.names();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_NE(names[0], names[1]);
    const std::string prefix = "delta-shard-00001-of-00001.orvm.tmp-" + std::to_string(getpid()) + "-";
    for (const std::string &n : names) {
        EXPECT_EQ(n.compare(0, prefix.size(), prefix), 0) << n;
        EXPECT_EQ(n.size(), prefix.size() + 16) << n;
    }
    const double one = 1.0;
    ASSERT_EQ(orvik_store_rows_append(a, 0, &one), ORVIK_STORE_OK);
    orvik_store_rows_discard(b);
    EXPECT_EQ(orvik_store_rows_commit(a), ORVIK_STORE_OK);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"delta-shard-00001-of-00001.orvm"});
}

// The file's mode is what fopen(..., "wb") gave before: 0666 less the umask.
TEST(StoreTemporaryFiles, FilesKeepTheModeTheUmaskGives) {
    TempDir dir;
    const mode_t old = umask(027);
    const std::string path = dir.file("a.orvh");
    const int status = write_hist(path, 1, 1);
    umask(old);
    ASSERT_EQ(status, ORVIK_STORE_OK);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

/* ------------------------------------------------------ non-regular files */

// Every reader, given a FIFO, a directory or a device: refused at once.
TEST(StoreNonRegularFiles, AreRefusedWithoutBlocking) {
    TempDir dir;
    const std::string fifo = dir.file("delta-shard-00001-of-00002.orvh");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string good = dir.file("delta-shard-00002-of-00002.orvh");
    ASSERT_EQ(write_hist(good, 2, 2), ORVIK_STORE_OK);
    HangGuard guard(20);
    for (const std::string &bad : {fifo, dir.path(), std::string("/dev/null")}) {
        orvik_store_header_t h;
        orvik_store_rows_header_t rh;
        EXPECT_EQ(orvik_store_read_header(bad.c_str(), &h, 0), ORVIK_STORE_ERR_NOT_REGULAR) << bad;
        EXPECT_EQ(orvik_store_read_header(bad.c_str(), &h, 1), ORVIK_STORE_ERR_NOT_REGULAR) << bad;
        EXPECT_EQ(orvik_store_read_rows_header(bad.c_str(), &rh, 1), ORVIK_STORE_ERR_NOT_REGULAR)
            << bad;
        double v[2];
        int64_t c[2], got = -1;
        EXPECT_EQ(orvik_store_read_pairs(bad.c_str(), 0, 2, v, c, &got),
                  ORVIK_STORE_ERR_NOT_REGULAR)
            << bad;
        orvik_store_reader_t *r = nullptr;
        EXPECT_EQ(orvik_store_open(bad.c_str(), 0, nullptr, &r), ORVIK_STORE_ERR_NOT_REGULAR)
            << bad;
        EXPECT_EQ(r, nullptr);
        const char *paths[] = {bad.c_str()};
        int64_t found;
        EXPECT_EQ(orvik_store_read_row_range(paths, 1, 0, 1, 1, 0, v, 1, &found),
                  ORVIK_STORE_ERR_NOT_REGULAR)
            << bad;
        const char *in[] = {good.c_str(), bad.c_str()};
        const orvik_store_header_t out = hist_header(0, 2);
        EXPECT_EQ(orvik_store_merge(in, 2, dir.file("m.orvh").c_str(), &out, 0),
                  ORVIK_STORE_ERR_NOT_REGULAR)
            << bad;
    }
    EXPECT_STRNE(orvik_store_status_message(ORVIK_STORE_ERR_NOT_REGULAR),
                 orvik_store_status_message(ORVIK_STORE_ERR_OPEN));
}

// A link to a regular file is read like the file.
TEST(StoreNonRegularFiles, ALinkToAFileIsReadAsTheFile) {
    TempDir dir;
    const std::string path = dir.file("a.orvh"), link = dir.file("b.orvh");
    ASSERT_EQ(write_hist(path, 1, 1), ORVIK_STORE_OK);
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    orvik_store_header_t h;
    EXPECT_EQ(orvik_store_read_header(link.c_str(), &h, 1), ORVIK_STORE_OK);
    EXPECT_EQ(h.n_pairs, 3);
}

/* ------------------------------------------------------ file descriptors */

// With every descriptor in use, opening for reading or writing says the
// process is out of descriptors, not that the file cannot be opened.
TEST(StoreDescriptors, RunningOutIsItsOwnStatus) {
    TempDir dir;
    const std::string path = dir.file("a.orvh");
    ASSERT_EQ(write_hist(path, 1, 1), ORVIK_STORE_OK);
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    struct rlimit low = old;
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> held;
    for (int fd; (fd = dup(0)) >= 0;) held.push_back(fd);
    const int full = errno;
    orvik_store_header_t h;
    const int read_status = orvik_store_read_header(path.c_str(), &h, 0);
    const int write_status = write_hist(dir.file("b.orvh"), 1, 1);
    for (int fd : held) close(fd);
    setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_EQ(full, EMFILE);
    EXPECT_EQ(read_status, ORVIK_STORE_ERR_DESCRIPTORS);
    EXPECT_EQ(write_status, ORVIK_STORE_ERR_DESCRIPTORS);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"a.orvh"});
    EXPECT_NE(std::strstr(orvik_store_status_message(ORVIK_STORE_ERR_DESCRIPTORS), "descriptor"),
              nullptr);
}

/* ------------------------------------------------------ verified reads */

// A flipped bit inside the pairs: a verified open refuses the file, an
// unverified one (the documented risk) hands out the altered value.
TEST(StoreVerifiedOpen, RefusesABodyThatDoesNotMatchItsChecksum) {
    TempDir dir;
    const std::string path = dir.file("a.orvh");
    ASSERT_EQ(write_hist(path, 1, 1), ORVIK_STORE_OK);
    std::vector<unsigned char> b = slurp(path);
    b[128 + 16 + 6] ^= 0x01;  // the second pair's value, still in order
    spit(path, b);
    orvik_store_reader_t *r = nullptr;
    EXPECT_EQ(orvik_store_open(path.c_str(), 0, nullptr, &r), ORVIK_STORE_ERR_CHECKSUM);
    EXPECT_EQ(r, nullptr);
    orvik_store_header_t h;
    ASSERT_EQ(orvik_store_open(path.c_str(), ORVIK_STORE_UNVERIFIED, &h, &r), ORVIK_STORE_OK);
    double v[3];
    int64_t c[3], got = -1;
    EXPECT_EQ(orvik_store_reader_pairs(r, 0, 3, v, c, &got), ORVIK_STORE_OK);
    EXPECT_EQ(got, 3);
    EXPECT_NE(v[1], 1.0);
    orvik_store_close(r);
    EXPECT_EQ(orvik_store_open(path.c_str(), 2u, nullptr, &r), ORVIK_STORE_ERR_ARGUMENT);
}

// A sparse file whose header and trailer claim 2^36 pairs of zeros: the
// verified open refuses it from its first block, without reading 1 TB.
TEST(StoreVerifiedOpen, RefusesAHugeSparseFileFromItsFirstBlock) {
    TempDir dir;
    const std::string small = dir.file("small.orvh"), path = dir.file("huge.orvh");
    ASSERT_EQ(write_hist(small, 1, 1, {{0.0, 0}}), ORVIK_STORE_OK);
    std::vector<unsigned char> b = slurp(small);
    const uint64_t pairs = uint64_t(1) << 36;
    for (int i = 0; i < 8; ++i) b[16 + i] = static_cast<unsigned char>(pairs >> (8 * i));
    std::vector<unsigned char> head(b.begin(), b.begin() + 128), tail(b.end() - 32, b.end());
    for (int i = 0; i < 8; ++i) tail[8 + i] = static_cast<unsigned char>(pairs >> (8 * i));
    const off_t size = static_cast<off_t>(128 + 16 * pairs + 32);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const bool made = pwrite(fd, head.data(), 128, 0) == 128 &&
                      pwrite(fd, tail.data(), 32, size - 32) == 32;
    close(fd);
    if (!made) GTEST_SKIP() << "no sparse files of 1 TB here";
    HangGuard guard(30);
    orvik_store_header_t h;
    EXPECT_EQ(orvik_store_read_header(path.c_str(), &h, 0), ORVIK_STORE_OK);  // header only
    orvik_store_reader_t *r = nullptr;
    EXPECT_EQ(orvik_store_open(path.c_str(), 0, nullptr, &r), ORVIK_STORE_ERR_ORDER);
    EXPECT_EQ(orvik_store_read_header(path.c_str(), &h, 1), ORVIK_STORE_ERR_ORDER);
}

// An open reader keeps reading the file it verified, even after the name
// is given to another file.
TEST(StoreVerifiedOpen, AReaderStaysWithTheFileItChecked) {
    TempDir dir;
    const std::string path = dir.file("a.orvh");
    ASSERT_EQ(write_hist(path, 1, 1), ORVIK_STORE_OK);
    orvik_store_reader_t *r = nullptr;
    orvik_store_header_t h;
    ASSERT_EQ(orvik_store_open(path.c_str(), 0, &h, &r), ORVIK_STORE_OK);
    EXPECT_EQ(h.n_pairs, 3);
    ASSERT_EQ(write_hist(path, 1, 1, {{7.0, 1}}), ORVIK_STORE_OK);
    double v[3];
    int64_t c[3], got = -1;
    for (const int64_t start : {2, 0, 1, 3}) {
        ASSERT_EQ(orvik_store_reader_pairs(r, start, 3, v, c, &got), ORVIK_STORE_OK);
        EXPECT_EQ(got, 3 - start);
        if (got > 0) EXPECT_EQ(v[0], (std::vector<double>{0.5, 1.0, 2.0})[start]);
    }
    orvik_store_close(r);
    orvik_store_close(nullptr);
}

/* ------------------------------------------------------ merge */

TEST(StoreMergeInputs, ARepeatedShardOrAnotherSweepsSetsAreRefused) {
    TempDir dir;
    const std::string one = dir.file("delta-shard-00001-of-00002.orvh"),
                      again = dir.file("delta-shard-1-of-2.orvh"),
                      two = dir.file("delta-shard-00002-of-00002.orvh"),
                      out = dir.file("delta-merged.orvh");
    ASSERT_EQ(write_hist(one, 1, 2), ORVIK_STORE_OK);
    ASSERT_EQ(write_hist(again, 1, 2), ORVIK_STORE_OK);
    ASSERT_EQ(write_hist(two, 2, 2), ORVIK_STORE_OK);
    const orvik_store_header_t h = hist_header(0, 2);
    const char *twice[] = {one.c_str(), two.c_str(), again.c_str()};
    EXPECT_EQ(orvik_store_merge(twice, 3, out.c_str(), &h, 0), ORVIK_STORE_ERR_DUPLICATE);
    orvik_store_header_t other_sets = h;
    other_sets.n_sets = 11;
    const char *both[] = {one.c_str(), two.c_str()};
    EXPECT_EQ(orvik_store_merge(both, 2, out.c_str(), &other_sets, 0), ORVIK_STORE_ERR_MISMATCH);
    orvik_store_header_t unknown = h;
    unknown.flags = 0;
    unknown.n_sets = -1;
    EXPECT_EQ(orvik_store_merge(both, 2, out.c_str(), &unknown, 0), ORVIK_STORE_OK);
    // merged files (shard 0) may come together, as a merge in passes gives
    const std::string part1 = dir.file("p1"), part2 = dir.file("p2");
    const char *first[] = {one.c_str()}, *second[] = {two.c_str()};
    ASSERT_EQ(orvik_store_merge(first, 1, part1.c_str(), &h, 0), ORVIK_STORE_OK);
    ASSERT_EQ(orvik_store_merge(second, 1, part2.c_str(), &h, 0), ORVIK_STORE_OK);
    const char *parts[] = {part1.c_str(), part2.c_str()};
    EXPECT_EQ(orvik_store_merge(parts, 2, out.c_str(), &h, 0), ORVIK_STORE_OK);
}

int stop_at_once(void *ctx, int64_t done) {
    *static_cast<int64_t *>(ctx) = done;
    return 1;
}

// A merge told to stop leaves no output and no temporary file; one never
// told to gives the bytes of the plain merge.
TEST(StoreMergeInputs, AStoppedMergeLeavesNothingBehind) {
    TempDir dir;
    std::vector<orvik_hist_pair_t> a, b;
    for (int i = 0; i < 5000; ++i) {
        a.push_back({static_cast<double>(2 * i), 1});
        b.push_back({static_cast<double>(2 * i + 1), 2});
    }
    const std::string in1 = dir.file("s1"), in2 = dir.file("s2"), out = dir.file("m");
    ASSERT_EQ(write_hist(in1, 1, 2, a), ORVIK_STORE_OK);
    ASSERT_EQ(write_hist(in2, 2, 2, b), ORVIK_STORE_OK);
    const char *in[] = {in1.c_str(), in2.c_str()};
    const orvik_store_header_t h = hist_header(0, 2);
    int64_t seen = -1;
    const orvik_progress_t stop = {stop_at_once, &seen};
    EXPECT_EQ(orvik_store_merge_progress(in, 2, out.c_str(), &h, 1024, &stop),
              ORVIK_STORE_ERR_STOPPED);
    EXPECT_EQ(seen, 1024);
    EXPECT_EQ(dir.names().size(), 2u);
    const orvik_progress_t quiet = {[](void *, int64_t) { return 0; }, nullptr};
    ASSERT_EQ(orvik_store_merge_progress(in, 2, out.c_str(), &h, 1024, &quiet), ORVIK_STORE_OK);
    const std::vector<unsigned char> polled = slurp(out);
    ASSERT_EQ(orvik_store_merge(in, 2, out.c_str(), &h, 1024), ORVIK_STORE_OK);
    EXPECT_EQ(slurp(out), polled);
}

}  // namespace
