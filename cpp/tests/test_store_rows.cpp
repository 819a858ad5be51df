// Rows files of kept multisets: what the writer lays down byte by byte,
// what it and the reader refuse, and that a range read across a sweep's
// shards gives exactly the rows of the full matrix (a reference built here)
// for windows that cross shards, blocks and unfitted sets.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "orvik_store.h"
#include "orvik_test_util.h"
#include "test_file_util.h"

namespace {

using orvik_test::bits;
using orvik_test::from_bits;
using orvik_test::le32;
using orvik_test::le64;
using orvik_test::slurp;
using orvik_test::spit;
using orvik_test::TempDir;

// Value-initialised first, so n_rows and the convergence fields are zero and the text fields
// zero-padded. Shards count from 1, and a test that needs an odd header changes the copy it gets
// back.
orvik_store_rows_header_t rows_header(int32_t m, int64_t sets, int32_t shard, int32_t shards) {
    orvik_store_rows_header_t h{};
    h.m = m;
    h.n_sets = sets;
    h.shard = shard;
    h.shards = shards;
    h.k = 2;
    std::strcpy(h.kind, "nabla");
    std::strcpy(h.fingerprint, "00112233445566778899aabbccddeeff");
    return h;
}

// A full sets x m matrix (column-major, as R holds it) with a row of
// distinct values for every set, NaN patterns among them, and which sets
// were "fitted" (every third unfitted, as with sampling).
struct Sweep {
    int64_t sets;
    int32_t m;
    std::vector<double> matrix;
    std::vector<bool> fitted;
    // Sets are the rows of the matrix, so neighbouring edges of one set lie `sets` cells apart:
    // with 30 sets, set 10 and edge 2 sit at 10 + 2 * 30 = 70. The product is taken in 64 bits
    // because sets is int64_t.
    double at(int64_t r, int32_t e) const { return matrix[static_cast<size_t>(r + e * sets)]; }
};

// The same seed gives the same sweep, since all draws come from one generator: first the matrix,
// column by column, then one draw per set for fitted. Changing the order or number of draws
// changes the data of the tests that use it.
Sweep make_sweep(int64_t sets, int32_t m, unsigned seed) {
    Sweep s{sets, m, std::vector<double>(static_cast<size_t>(sets * m)),
            std::vector<bool>(static_cast<size_t>(sets))};
    std::mt19937_64 gen(seed);
    for (auto &v : s.matrix) {
        const uint64_t g = gen();
        // About one value in 17 is a NaN. g >> 20 leaves 44 bits, which stay below the quiet bit,
        // so the payload varies while sign and exponent hold. The other values are 53-bit
        // fractions in [0, 1), so no finite value equals the -1.0 that tests use as filler.
        v = g % 17 == 0 ? from_bits(0xfff8000000000000ULL | (g >> 20)) : (g >> 11) * 0x1p-53;
    }
    // Which sets are unfitted is random, about a third of them, so gaps fall irregularly in every
    // shard.
    for (int64_t r = 0; r < sets; ++r) s.fitted[static_cast<size_t>(r)] = gen() % 3 != 0;
    return s;
}

// Writes shard `shard` of `shards` of the sweep through the streaming writer.
int write_shard(const Sweep &s, const std::string &path, int32_t shard, int32_t shards) {
    const orvik_store_rows_header_t h = rows_header(s.m, s.sets, shard, shards);
    orvik_store_rows_writer_t *w = nullptr;
    int status = orvik_store_rows_begin(path.c_str(), &h, &w);
    if (status != ORVIK_STORE_OK) return status;
    std::vector<double> row(static_cast<size_t>(s.m));
    // Shard numbers start at 1 and sets at 0: shard 2 of 3 visits 1, 4, 7 and so on. The walk is
    // ascending, as the writer demands.
    for (int64_t r = shard - 1; r < s.sets; r += shards) {
        // An unfitted set gets no record at all; the index stored with each record is what tells a
        // reader which sets are there.
        if (!s.fitted[static_cast<size_t>(r)]) continue;
        // The matrix holds a set's values strided, while append takes them contiguous, so they are
        // gathered into one reused buffer.
        for (int32_t e = 0; e < s.m; ++e) row[static_cast<size_t>(e)] = s.at(r, e);
        if ((status = orvik_store_rows_append(w, r, row.data())) != ORVIK_STORE_OK) break;
    }
    // A writer that was begun ends in exactly one of discard or commit, and w is not touched after
    // either.
    if (status != ORVIK_STORE_OK) {
        orvik_store_rows_discard(w);
        return status;
    }
    return orvik_store_rows_commit(w);
}

// Pins the file layout by absolute offset: a 128-byte header, records of 8 + 8 * m bytes, then a
// 32-byte trailer. A change to any offset here is a change of the format for files already on
// disk.
TEST(StoreRowsFormat, HeaderRecordsAndTrailerLieWhereTheFormatSays) {
    TempDir dir;
    const std::string path = dir.file("a.orvm");
    orvik_store_rows_header_t h = rows_header(2, 11, 2, 3);
    h.convergence_known = 1;
    h.unconverged = 1;
    h.max_passes = 40;
    // Shard 2 of 3 over 11 sets may hold 1, 4, 7 and 10; leaving out 4 and 10 shows that gaps are
    // allowed.
    const int64_t rows[] = {1, 7};
    // Negative zero and a NaN with a payload are here because == cannot check them: -0.0 equals
    // 0.0 and a NaN equals nothing. They are compared as bit patterns below.
    const double values[] = {0.5, -0.0, from_bits(0x7ff8000000000001ULL), 3.25};
    ASSERT_EQ(orvik_store_write_rows(path.c_str(), &h, rows, values, 2), ORVIK_STORE_OK);
    const std::vector<unsigned char> f = slurp(path);
    // With m = 2 a record takes 8 + 2 * 8 = 24 bytes, so the file is 128 + 48 + 32 = 208 bytes
    // long.
    ASSERT_EQ(f.size(), 128u + 2 * 24 + 32);
    EXPECT_EQ(std::memcmp(f.data(), "ORVKROWS", 8), 0);
    EXPECT_EQ(le32(f, 8), 2u);
    EXPECT_EQ(le64(f, 96), 1u);   // sets that did not converge
    EXPECT_EQ(le32(f, 104), 40u);  // most passes
    EXPECT_EQ(le32(f, 108), 1u);   // both known
    EXPECT_EQ(le64(f, 112), 0u);
    EXPECT_EQ(le64(f, 120), 0u);
    EXPECT_EQ(le32(f, 12), 2u);
    EXPECT_EQ(le64(f, 16), 2u);
    EXPECT_EQ(le64(f, 24), 0u);
    EXPECT_EQ(le64(f, 32), 11u);
    EXPECT_EQ(le32(f, 40), 2u);
    EXPECT_EQ(le32(f, 44), 3u);
    EXPECT_EQ(le32(f, 48), 2u);
    EXPECT_EQ(std::memcmp(f.data() + 56, "nabla\0\0\0", 8), 0);
    // The 32 characters fill bytes 64 to 95 with no terminator in the file, as the next field
    // starts at 96.
    EXPECT_EQ(std::memcmp(f.data() + 64, h.fingerprint, 32), 0);
    // Each record is its set index followed by its m values, so the second one starts at 128 + 24
    // = 152.
    EXPECT_EQ(le64(f, 128), 1u);
    EXPECT_EQ(le64(f, 136), bits(0.5));
    EXPECT_EQ(le64(f, 144), bits(-0.0));
    EXPECT_EQ(le64(f, 152), 7u);
    EXPECT_EQ(le64(f, 160), 0x7ff8000000000001ULL);
    EXPECT_EQ(le64(f, 168), bits(3.25));
    const size_t t = 128 + 48;
    EXPECT_EQ(std::memcmp(f.data() + t, "ORVKDONE", 8), 0);
    EXPECT_EQ(le64(f, t + 8), 2u);
    EXPECT_EQ(le64(f, t + 16), 2u);
    // FNV-1a over the records' words, then the header's.
    uint64_t hash = 0xcbf29ce484222325ULL;
    // The hash steps by 8-byte little-endian words, not by bytes, and wraps modulo 2^64. Here it
    // takes 6 record words and then 16 header words; swapping the two loops would give another
    // value.
    for (size_t at = 128; at < t; at += 8) hash = (hash ^ le64(f, at)) * 0x100000001b3ULL;
    for (size_t at = 0; at < 128; at += 8) hash = (hash ^ le64(f, at)) * 0x100000001b3ULL;
    EXPECT_EQ(le64(f, t + 24), hash);

    orvik_store_rows_header_t back;
    ASSERT_EQ(orvik_store_read_rows_header(path.c_str(), &back, 1), ORVIK_STORE_OK);
    EXPECT_EQ(back.m, 2);
    // The header passed in had n_rows at 0, so this count comes from the number of rows handed to
    // the write.
    EXPECT_EQ(back.n_rows, 2);
    EXPECT_EQ(back.n_sets, 11);
    EXPECT_EQ(back.shard, 2);
    EXPECT_STREQ(back.kind, "nabla");
    EXPECT_EQ(back.convergence_known, 1);
    EXPECT_EQ(back.unconverged, 1);
    EXPECT_EQ(back.max_passes, 40);
}

// Writes the same shard once row by row and once from whole arrays, and wants identical files, so
// callers may use either way without a reader noticing.
TEST(StoreRowsFormat, StreamedAndWholeWritesGiveTheSameBytesAcrossBlocks) {
    TempDir dir;
    // 20000 records of 17 words: several writer blocks.
    const Sweep s = make_sweep(40000, 16, 3);
    ASSERT_EQ(write_shard(s, dir.file("streamed"), 1, 2), ORVIK_STORE_OK);
    std::vector<int64_t> rows;
    std::vector<double> values;
    // Has to visit the same sets as write_shard does for shard 1 of 2, the even ones, and skip the
    // same unfitted ones, or the comparison below means nothing.
    for (int64_t r = 0; r < s.sets; r += 2) {
        if (!s.fitted[static_cast<size_t>(r)]) continue;
        rows.push_back(r);
        // The whole-array call takes values row after row, m at a time, unlike the column-major
        // matrix.
        for (int32_t e = 0; e < s.m; ++e) values.push_back(s.at(r, e));
    }
    const orvik_store_rows_header_t h = rows_header(s.m, s.sets, 1, 2);
    ASSERT_EQ(orvik_store_write_rows(dir.file("whole").c_str(), &h, rows.data(), values.data(),
                                     static_cast<int64_t>(rows.size())),
              ORVIK_STORE_OK);
    EXPECT_EQ(slurp(dir.file("streamed")), slurp(dir.file("whole")));
    orvik_store_rows_header_t back;
    EXPECT_EQ(orvik_store_read_rows_header(dir.file("whole").c_str(), &back, 1), ORVIK_STORE_OK);
    EXPECT_EQ(back.n_rows, static_cast<int64_t>(rows.size()));
}

// Each bad list ends in its offending row, and the rest of it is valid. 5 is in range and
// ascending but belongs to shard 3; 10 and -2 fit shard 2's step of 3 (7 + 3 and 1 - 3), so it
// takes the range check to stop them.
TEST(StoreRowsFormat, WriterRefusesRowsOutsideOrderShardOrSweepAndLeavesNothing) {
    struct Case {
        const char *what;
        std::vector<int64_t> rows;
    };
    // Shard 2 of 3 of a sweep of 10 sets holds sets 1, 4, 7.
    const std::vector<Case> cases = {{"descending", {4, 1}},
                                     {"repeated", {4, 4}},
                                     {"another shard's set", {1, 5}},
                                     {"past the sweep", {1, 10}},
                                     {"negative", {-2}}};
    for (const Case &c : cases) {
        TempDir dir;
        const orvik_store_rows_header_t h = rows_header(1, 10, 2, 3);
        const std::vector<double> values(c.rows.size(), 1.0);
        EXPECT_EQ(orvik_store_write_rows(dir.file("x").c_str(), &h, c.rows.data(), values.data(),
                                         static_cast<int64_t>(c.rows.size())),
                  ORVIK_STORE_ERR_ROWS)
            << c.what;
        // Neither the final file nor a temporary one may remain.
        EXPECT_TRUE(dir.names().empty()) << c.what;

        // The streaming writer: the failure sticks and commit reports it.
        orvik_store_rows_writer_t *w = nullptr;
        ASSERT_EQ(orvik_store_rows_begin(dir.file("y").c_str(), &h, &w), ORVIK_STORE_OK);
        int status = ORVIK_STORE_OK;
        // Appending goes on after an error, and status keeps the last result, which belongs to the
        // offending row.
        for (int64_t r : c.rows) status = orvik_store_rows_append(w, r, values.data());
        EXPECT_EQ(status, ORVIK_STORE_ERR_ROWS) << c.what;
        // Set 7 belongs to shard 2 and is a valid next row in these lists, so its refusal shows
        // that the earlier failure sticks.
        EXPECT_EQ(orvik_store_rows_append(w, 7, values.data()), ORVIK_STORE_ERR_ROWS) << c.what;
        EXPECT_EQ(orvik_store_rows_commit(w), ORVIK_STORE_ERR_ROWS) << c.what;
        EXPECT_TRUE(dir.names().empty()) << c.what;
    }
}

TEST(StoreRowsFormat, RefusedHeadersAndDiscardedWritersLeaveNothing) {
    TempDir dir;
    const std::string path = dir.file("r.orvm");
    struct Bad {
        const char *what;
        void (*spoil)(orvik_store_rows_header_t *);
    };
    // Each entry spoils one field of a header that is otherwise accepted, so the refusal can be
    // pinned on that field. The lambdas capture nothing, which lets them convert to plain function
    // pointers.
    const Bad bad[] = {
        {"shard 0", [](orvik_store_rows_header_t *h) { h->shard = 0; }},
        {"shard past shards", [](orvik_store_rows_header_t *h) { h->shard = 4; }},
        {"negative m", [](orvik_store_rows_header_t *h) { h->m = -1; }},
        {"unknown sets", [](orvik_store_rows_header_t *h) { h->n_sets = -1; }},
        {"kind", [](orvik_store_rows_header_t *h) { std::strcpy(h->kind, "both"); }},
        {"fingerprint", [](orvik_store_rows_header_t *h) { h->fingerprint[3] = 'G'; }},
    };
    for (const Bad &b : bad) {
        orvik_store_rows_header_t h = rows_header(2, 10, 2, 3);
        b.spoil(&h);
        char sentinel;
        // Starts as a non-null pointer so that finding nullptr afterwards proves begin cleared it
        // on failure. It is not dereferenced.
        orvik_store_rows_writer_t *w = reinterpret_cast<orvik_store_rows_writer_t *>(&sentinel);
        EXPECT_EQ(orvik_store_rows_begin(path.c_str(), &h, &w), ORVIK_STORE_ERR_ARGUMENT)
            << b.what;
        EXPECT_EQ(w, nullptr) << b.what;
    }
    EXPECT_TRUE(dir.names().empty());

    // An older complete file stays as it was when a new write is discarded.
    const orvik_store_rows_header_t h = rows_header(1, 10, 1, 1);
    const int64_t rows[] = {3};
    const double one[] = {1.0};
    ASSERT_EQ(orvik_store_write_rows(path.c_str(), &h, rows, one, 1), ORVIK_STORE_OK);
    const std::vector<unsigned char> before = slurp(path);
    orvik_store_rows_writer_t *w = nullptr;
    // Begins a second write at the name of a complete file; the old bytes must survive until a
    // commit, so an abandoned write loses nothing.
    ASSERT_EQ(orvik_store_rows_begin(path.c_str(), &h, &w), ORVIK_STORE_OK);
    const double two[] = {2.0};
    ASSERT_EQ(orvik_store_rows_append(w, 5, two), ORVIK_STORE_OK);
    orvik_store_rows_discard(w);
    // Discarding null is allowed and does nothing, while committing null is an argument error, as
    // checked below.
    orvik_store_rows_discard(nullptr);
    EXPECT_EQ(slurp(path), before);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"r.orvm"});
    EXPECT_EQ(orvik_store_rows_commit(nullptr), ORVIK_STORE_ERR_ARGUMENT);
}

TEST(StoreRowsFormat, ReaderRefusesDamagedFiles) {
    TempDir dir;
    const std::string good = dir.file("good.orvm");
    // Shard 1 of 2 holds the even sets. Three records of 24 bytes make a file of 128 + 72 + 32 =
    // 232 bytes.
    const orvik_store_rows_header_t h = rows_header(2, 10, 1, 2);
    const int64_t rows[] = {0, 4, 8};
    const double values[] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(orvik_store_write_rows(good.c_str(), &h, rows, values, 3), ORVIK_STORE_OK);
    const std::vector<unsigned char> bytes = slurp(good);
    struct Case {
        const char *what;
        void (*spoil)(std::vector<unsigned char> *);
        int quick;   // orvik_store_read_rows_header without verify
        int verify;  // and with it
    };
    // Damage to size, header or trailer magic shows in both modes; damage inside a record shows
    // only under verify. Byte 100 lies in the 64-bit unconverged count at 96, so setting it claims
    // 2^32 sets. Byte 152 is the second record's index: 4 becomes 5, a set of the other shard, and
    // the row error is reported rather than the checksum error.
    const Case cases[] = {
        {"truncated", [](std::vector<unsigned char> *b) { b->resize(b->size() - 1); },
         ORVIK_STORE_ERR_INCOMPLETE, ORVIK_STORE_ERR_INCOMPLETE},
        {"header only", [](std::vector<unsigned char> *b) { b->resize(128); },
         ORVIK_STORE_ERR_INCOMPLETE, ORVIK_STORE_ERR_INCOMPLETE},
        {"a byte more", [](std::vector<unsigned char> *b) { b->push_back(0); },
         ORVIK_STORE_ERR_INCOMPLETE, ORVIK_STORE_ERR_INCOMPLETE},
        {"histogram magic",
         [](std::vector<unsigned char> *b) { std::memcpy(b->data(), "ORVKHIST", 8); },
         ORVIK_STORE_ERR_HEADER, ORVIK_STORE_ERR_HEADER},
        {"reserved byte", [](std::vector<unsigned char> *b) { (*b)[100] = 1; },
         ORVIK_STORE_ERR_HEADER, ORVIK_STORE_ERR_HEADER},
        {"trailer magic", [](std::vector<unsigned char> *b) { (*b)[b->size() - 30] ^= 1; },
         ORVIK_STORE_ERR_INCOMPLETE, ORVIK_STORE_ERR_INCOMPLETE},
        {"a value bit", [](std::vector<unsigned char> *b) { (*b)[128 + 8] ^= 1; },
         ORVIK_STORE_OK, ORVIK_STORE_ERR_CHECKSUM},
        {"a row index", [](std::vector<unsigned char> *b) { (*b)[128 + 24] = 5; },
         ORVIK_STORE_OK, ORVIK_STORE_ERR_ROWS},
    };
    for (const Case &c : cases) {
        // Every case starts from the intact bytes, so damage does not add up although bad.orvm is
        // reused.
        std::vector<unsigned char> b = bytes;
        c.spoil(&b);
        const std::string path = dir.file("bad.orvm");
        spit(path, b);
        orvik_store_rows_header_t back;
        EXPECT_EQ(orvik_store_read_rows_header(path.c_str(), &back, 0), c.quick) << c.what;
        EXPECT_EQ(orvik_store_read_rows_header(path.c_str(), &back, 1), c.verify) << c.what;
    }
    orvik_store_rows_header_t back;
    EXPECT_EQ(orvik_store_read_rows_header(dir.file("absent").c_str(), &back, 0),
              ORVIK_STORE_ERR_OPEN);
}

// The reference: the rows from .. from + n - 1 of the full matrix, NaN
// (a marker pattern) where no set was fitted.
std::vector<double> expected_window(const Sweep &s, int64_t from, int64_t n, double fill) {
    std::vector<double> out(static_cast<size_t>(n * s.m), fill);
    for (int64_t i = 0; i < n && from + i < s.sets; ++i)
        if (s.fitted[static_cast<size_t>(from + i)])
            for (int32_t e = 0; e < s.m; ++e)
                out[static_cast<size_t>(i + e * n)] = s.at(from + i, e);
    return out;
}

TEST(StoreRowsRange, WindowsAcrossShardsEqualTheFullMatrix) {
    // This NaN has its sign bit clear, while those from make_sweep have it set, so a bytewise
    // comparison tells a stored NaN from a cell left alone.
    const double fill = from_bits(0x7ff8000000000000ULL);
    // 20000 divides by neither 3 nor 7, so shards differ in length: with 7, the first covers 2858
    // sets and the others 2857.
    for (int32_t shards : {1, 3, 7}) {
        TempDir dir;
        const Sweep s = make_sweep(20000, 5, static_cast<unsigned>(shards));
        std::vector<std::string> names;
        for (int32_t sh = shards; sh >= 1; --sh) {  // any order of files
            names.push_back(dir.file("s" + std::to_string(sh)));
            ASSERT_EQ(write_shard(s, names.back(), sh, shards), ORVIK_STORE_OK);
        }
        std::vector<const char *> paths;
        // The pointers are taken once names is complete; a later push_back could move the strings
        // and leave them dangling.
        for (const auto &nm : names) paths.push_back(nm.c_str());
        struct Window {
            int64_t from, n;
        };
        // Covers a single first and last row, the whole sweep, a window running 40 rows past the
        // end, one starting at the end, and an empty one. Running past the end is no error.
        for (const Window w : {Window{0, 1}, Window{0, 20000}, Window{17, 9000}, Window{19999, 1},
                               Window{19990, 50}, Window{20000, 3}, Window{5, 0}})
        for (const uint32_t flags : {0u, ORVIK_STORE_UNVERIFIED}) {
            std::vector<double> out(static_cast<size_t>(w.n * s.m), fill);
            int64_t found = -1;
            ASSERT_EQ(orvik_store_read_row_range(paths.data(), shards, w.from, w.n, s.m, flags,
                                                 out.data(), w.n, &found),
                      ORVIK_STORE_OK);
            const std::vector<double> want = expected_window(s, w.from, w.n, fill);
            ASSERT_EQ(out.size(), want.size());
            // Compared as bytes, since NaNs are unequal to themselves. The empty case is split off
            // because data() of an empty vector may be null, which memcmp does not accept.
            EXPECT_TRUE(out.empty() ||
                        std::memcmp(out.data(), want.data(), out.size() * sizeof(double)) == 0)
                << shards << " shards, from " << w.from << ", n " << w.n << ", flags " << flags;
            int64_t fitted = 0;
            for (int64_t r = w.from; r < w.from + w.n && r < s.sets; ++r)
                fitted += s.fitted[static_cast<size_t>(r)];
            // The reader counts the rows it found, not the rows asked for.
            EXPECT_EQ(found, fitted);
        }
    }
}

TEST(StoreRowsRange, LeadingDimensionPlacesRowsInALargerBlock) {
    TempDir dir;
    const Sweep s = make_sweep(30, 3, 9);
    const std::string path = dir.file("one");
    ASSERT_EQ(write_shard(s, path, 1, 1), ORVIK_STORE_OK);
    const char *paths[] = {path.c_str()};
    // Larger than the 8 rows read, so each column has 4 spare cells at its end. Row 2 of the
    // window, set 12, goes to cell 2 + 1 * 12 = 14 for edge 1.
    const int64_t ld = 12;
    std::vector<double> out(static_cast<size_t>(ld * 3), -1.0);
    int64_t found;
    ASSERT_EQ(orvik_store_read_row_range(paths, 1, 10, 8, 3, 0, out.data(), ld, &found),
              ORVIK_STORE_OK);
    for (int64_t i = 0; i < ld; ++i)
        for (int32_t e = 0; e < 3; ++e) {
            const double got = out[static_cast<size_t>(i + e * ld)];
            // Cells in the spare rows and in rows of unfitted sets must keep the caller's -1.0.
            const bool mine = i < 8 && s.fitted[static_cast<size_t>(10 + i)];
            EXPECT_EQ(bits(got), bits(mine ? s.at(10 + i, e) : -1.0)) << i << "," << e;
        }
}

TEST(StoreRowsRange, RefusesFilesOfAnotherSweepBeforeWritingAnything) {
    TempDir dir;
    const Sweep s = make_sweep(12, 2, 1);
    const std::string a = dir.file("a"), b = dir.file("b");
    ASSERT_EQ(write_shard(s, a, 1, 2), ORVIK_STORE_OK);
    struct Case {
        const char *what;
        orvik_store_rows_header_t other;
        int status;
    };
    std::vector<Case> cases;
    orvik_store_rows_header_t h = rows_header(2, 12, 2, 2);
    cases.push_back({"same sweep", h, ORVIK_STORE_OK});
    h.fingerprint[0] = 'f';
    cases.push_back({"fingerprint", h, ORVIK_STORE_ERR_MISMATCH});
    h = rows_header(3, 12, 2, 2);
    cases.push_back({"m", h, ORVIK_STORE_ERR_DIMENSION});
    h = rows_header(2, 12, 1, 2);
    cases.push_back({"shard twice", h, ORVIK_STORE_ERR_DUPLICATE});
    for (const Case &c : cases) {
        // The row must belong to the shard in the header, or the write itself would refuse it
        // before the reader is tested.
        const int64_t row[] = {c.other.shard == 2 ? int64_t(1) : int64_t(0)};
        // Three values are enough for the widest case, m = 3; the others read two of them.
        const std::vector<double> values(3, 4.0);
        ASSERT_EQ(orvik_store_write_rows(b.c_str(), &c.other, row, values.data(), 1),
                  ORVIK_STORE_OK);
        const char *paths[] = {a.c_str(), b.c_str()};
        std::vector<double> out(24, -1.0);
        int64_t found = -1;
        EXPECT_EQ(orvik_store_read_row_range(paths, 2, 0, 12, 2, 0, out.data(), 12, &found),
                  c.status)
            << c.what;
        if (c.status != ORVIK_STORE_OK) {
            // found is reset to 0 on refusal, not left at the caller's -1.
            EXPECT_EQ(found, 0) << c.what;
            // File a is valid and comes first, yet none of its rows may be copied: all headers
            // have to agree before the output is touched.
            EXPECT_EQ(out, std::vector<double>(24, -1.0)) << c.what;
        }
    }
    std::vector<double> out(2);
    int64_t found;
    const char *absent[] = {a.c_str(), "/nonexistent/x"};
    EXPECT_EQ(orvik_store_read_row_range(absent, 2, 0, 1, 2, 0, out.data(), 1, &found),
              ORVIK_STORE_ERR_OPEN);
    // Refused because a leading dimension of 1 cannot hold 2 rows.
    const char *one[] = {a.c_str()};
    EXPECT_EQ(orvik_store_read_row_range(one, 1, 0, 2, 2, 0, out.data(), 1, &found),
              ORVIK_STORE_ERR_ARGUMENT);
    // Here from + n would overflow int64_t, which must be refused rather than wrap into a
    // valid-looking window.
    EXPECT_EQ(orvik_store_read_row_range(one, 1, INT64_MAX, 2, 2, 0, out.data(), 2, &found),
              ORVIK_STORE_ERR_ARGUMENT);
    EXPECT_EQ(orvik_store_read_row_range(one, 1, 0, 1, 2, 2u, out.data(), 1, &found),
              ORVIK_STORE_ERR_ARGUMENT);
}

// With m = 0 a record is its 8-byte index alone, so three records give 128 + 24 + 32 = 184 bytes,
// and the writer takes a null values pointer.
TEST(StoreRowsRange, GraphsWithoutEdgesKeepTheirRowIndicesOnly) {
    TempDir dir;
    const std::string path = dir.file("empty");
    const orvik_store_rows_header_t h = rows_header(0, 5, 1, 1);
    const int64_t rows[] = {0, 2, 4};
    ASSERT_EQ(orvik_store_write_rows(path.c_str(), &h, rows, nullptr, 3), ORVIK_STORE_OK);
    EXPECT_EQ(slurp(path).size(), 128u + 3 * 8 + 32);
    const char *paths[] = {path.c_str()};
    int64_t found = -1;
    // A null output is refused even though no cell would be written, so a caller with no edges
    // still has to pass some address.
    EXPECT_EQ(orvik_store_read_row_range(paths, 1, 1, 4, 0, 0, nullptr, 0, &found),
              ORVIK_STORE_ERR_ARGUMENT);
    double dummy;
    // Nothing is stored in dummy, and a leading dimension of 0 is accepted for 4 rows when there
    // are no columns.
    EXPECT_EQ(orvik_store_read_row_range(paths, 1, 1, 4, 0, 0, &dummy, 0, &found),
              ORVIK_STORE_OK);
    // The window covers sets 1 to 4, of which 2 and 4 have records.
    EXPECT_EQ(found, 2);
}

}  // namespace
