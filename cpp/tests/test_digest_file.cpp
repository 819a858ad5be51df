// Digest files: the bytes the writer lays down, what the writer and the
// reader refuse (a damaged, partial or foreign file never yields records),
// and that the merge of a sweep's shard files is the union of their records
// by set index, the same bytes whatever the order of the inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "orvik_store_digest.h"
#include "test_file_util.h"

namespace {

namespace sd = orvik_store_digest;
using orvik_test::le64;
using orvik_test::slurp;
using orvik_test::spit;
using orvik_test::TempDir;

// Value-initialisation zeroes every field not set below, n_records among them; the writer gets its
// record count as a separate argument. Shards count from 1, and the merge tests pass shard 0 for
// an output that belongs to no single shard.
sd::header_t header(int64_t sets, int32_t shard, int32_t shards) {
    sd::header_t h{};
    h.n_sets = sets;
    h.shard = shard;
    h.shards = shards;
    h.k = 2;
    std::strcpy(h.kind, "delta");
    std::strcpy(h.fingerprint, "00112233445566778899aabbccddeeff");
    return h;
}

// The records of one shard: every index of its class below sets (or every
// third one, as a sampled shard fits), each with a digest made of its index.
struct Records {
    std::vector<int64_t> index;
    // Flat, 16 bytes a record in the order of index: record i owns bytes 16 * i to 16 * i + 15.
    std::vector<unsigned char> digests;
};
// Shard s of n owns the indices s - 1, s - 1 + n, and so on, so shard 2 of 3 holds 1, 4, 7, ...
// With every = 3 the count runs over the class, not the sweep, and keeps 1, 10, 19, ... Indices
// come out strictly ascending, as the writer requires.
Records shard_records(int64_t sets, int32_t shard, int32_t shards, int64_t every = 1) {
    Records r;
    int64_t seen = 0;
    for (int64_t i = shard - 1; i < sets; i += shards)
        if (seen++ % every == 0) {
            r.index.push_back(i);
            for (int b = 0; b < 16; ++b)
                r.digests.push_back(static_cast<unsigned char>((i * 131 + b * 7) & 0xff));
        }
    return r;
}

int write(const std::string &path, const sd::header_t &h, const Records &r) {
    return sd::write_digests(path.c_str(), h, r.index.data(), r.digests.data(),
                             static_cast<int64_t>(r.index.size()));
}

// Reads in two steps, because the header's n_records sizes the buffers the second call fills.
// Callers must look at status first: after a failure in the second step the vectors are already
// sized but hold no usable records.
Records read_back(const std::string &path, int *status) {
    sd::header_t h{};
    Records r;
    *status = sd::read_digest_header(path.c_str(), &h, true);
    if (*status != ORVIK_STORE_OK) return r;
    r.index.resize(static_cast<size_t>(h.n_records));
    r.digests.resize(static_cast<size_t>(h.n_records) * 16);
    *status = sd::read_digests(path.c_str(), h, r.index.data(), r.digests.data(), h.n_records);
    return r;
}

TEST(DigestFile, WritesTheDocumentedLayoutAndReadsItBack) {
    TempDir dir;
    const std::string path = dir.file("delta-shard-00002-of-00003.orvd");
    // Shard 2 of 3 holds 1, 4, ..., 19999, which is 6667 records.
    const Records r = shard_records(20000, 2, 3);  // more than one block
    ASSERT_EQ(write(path, header(20000, 2, 3), r), ORVIK_STORE_OK);
    const std::vector<unsigned char> raw = slurp(path);
    const size_t n = r.index.size();
    // A 128-byte header, 24 bytes a record (an 8-byte index, then its 16-byte digest) and a
    // 32-byte trailer: 160168 bytes for 6667 records.
    ASSERT_EQ(raw.size(), 128 + 24 * n + 32);
    EXPECT_EQ(std::string(raw.begin(), raw.begin() + 8), "ORVKDIGS");
    EXPECT_EQ(le64(raw, 8) & 0xffffffffu, 1u);   // version, then zero flags
    EXPECT_EQ(le64(raw, 16), n);
    EXPECT_EQ(le64(raw, 32), 20000u);
    EXPECT_EQ(le64(raw, 128), 1u);                // the first record's set index
    // Byte 136 is 128 + 8, the first digest byte, right after the first record's index.
    EXPECT_EQ(raw[136], r.digests[0]);
    EXPECT_EQ(std::string(raw.end() - 32, raw.end() - 24), "ORVKDONE");
    EXPECT_EQ(le64(raw, raw.size() - 16), 16u);

    int status;
    const Records back = read_back(path, &status);
    ASSERT_EQ(status, ORVIK_STORE_OK);
    EXPECT_EQ(back.index, r.index);
    EXPECT_EQ(back.digests, r.digests);
}

TEST(DigestFile, WriterRefusesRecordsOutsideTheShardAndLeavesNothing) {
    struct bad {
        const char *what;
        std::vector<int64_t> index;
    };
    // Shard 2 of 3 over 30 sets owns 1, 4, ..., 28, and each case breaks one rule alone: 4 and 1
    // are both in the class but out of order, 2 is in range but shard 3's, while 31 and -2 keep
    // the stride of 3 and fall outside the range.
    const std::vector<bad> cases = {
        {"descending", {4, 1}},
        {"repeated", {1, 1}},
        {"another shard's class", {1, 2}},
        {"past the sweep", {1, 31}},
        {"negative", {-2}},
    };
    for (const bad &c : cases) {
        // A new directory for each case, so that names() lists only what this one refused call
        // left behind, under whatever name.
        TempDir dir;
        std::vector<unsigned char> digests(16 * c.index.size(), 0xab);
        const int status = sd::write_digests(dir.file("d.orvd").c_str(), header(30, 2, 3),
                                             c.index.data(), digests.data(),
                                             static_cast<int64_t>(c.index.size()));
        EXPECT_EQ(status, ORVIK_STORE_ERR_ROWS) << c.what;
        EXPECT_TRUE(dir.names().empty()) << c.what;
    }
}

TEST(DigestFile, ReaderRefusesDamagedPartialAndForeignFiles) {
    TempDir dir;
    const std::string good = dir.file("good.orvd");
    ASSERT_EQ(write(good, header(300, 1, 2), shard_records(300, 1, 2)), ORVIK_STORE_OK);
    const std::vector<unsigned char> raw = slurp(good);
    struct damage {
        const char *what;
        size_t at;            // byte to flip (or, with cut, bytes to keep)
        bool cut;
        int status;
    };
    // Record 5 starts at 128 + 24 * 5 = 248. Its index is 10, and flipping the low bit makes it
    // 11, which is shard 2's; this must be reported as a row error, not as a checksum error.
    // Offset 9 within the record is in the digest, where no value is invalid in itself, so only
    // the checksum can tell. The cuts end the file just before the trailer or 5 bytes into record
    // 7.
    const std::vector<damage> cases = {
        {"a flipped digest bit", 128 + 24 * 5 + 9, false, ORVIK_STORE_ERR_CHECKSUM},
        {"a set index moved out of its class", 128 + 24 * 5, false, ORVIK_STORE_ERR_ROWS},
        {"the magic", 3, false, ORVIK_STORE_ERR_HEADER},
        {"a reserved byte", 100, false, ORVIK_STORE_ERR_HEADER},
        {"a lost trailer", raw.size() - 32, true, ORVIK_STORE_ERR_INCOMPLETE},
        {"a torn record", 128 + 24 * 7 + 5, true, ORVIK_STORE_ERR_INCOMPLETE},
    };
    for (const damage &c : cases) {
        // Each case starts from the intact bytes, so damage does not add up from one case to the
        // next.
        std::vector<unsigned char> bad = raw;
        if (c.cut) bad.resize(c.at);
        else bad[c.at] ^= 0x01;
        const std::string path = dir.file("bad.orvd");
        spit(path, bad);
        int status;
        read_back(path, &status);
        EXPECT_EQ(status, c.status) << c.what;
    }
}

// The output holds every input record once, by set index, and is the same
// file for every order of the inputs and for a merge of partial merges.
TEST(DigestFile, MergeIsTheUnionBySetIndexInAnyInputOrder) {
    TempDir dir;
    const int64_t sets = 50000;
    const int32_t shards = 5;
    std::vector<std::string> paths;
    Records all;
    for (int32_t s = 1; s <= shards; ++s) {
        // Shard 3 keeps every third set of its 10000, so 3334 records, and the union has 43334
        // with gaps: a merge cannot assume that a class is full.
        const Records r = shard_records(sets, s, shards, s == 3 ? 3 : 1);
        paths.push_back(dir.file("delta-shard-" + std::to_string(s) + ".orvd"));
        ASSERT_EQ(write(paths.back(), header(sets, s, shards), r), ORVIK_STORE_OK);
        all.index.insert(all.index.end(), r.index.begin(), r.index.end());
    }
    // The classes are disjoint, so sorting alone gives the expected union, with no duplicates to
    // drop.
    std::sort(all.index.begin(), all.index.end());

    // The C pointers point into the strings of in, which is held by value and outlives the call.
    auto merge = [&](std::vector<std::string> in, const std::string &out) {
        std::vector<const char *> c;
        for (const std::string &p : in) c.push_back(p.c_str());
        return sd::merge_digests(c.data(), static_cast<int32_t>(c.size()), out.c_str(),
                                 header(sets, 0, shards));
    };
    ASSERT_EQ(merge(paths, dir.file("merged.orvd")), ORVIK_STORE_OK);
    int status;
    const Records merged = read_back(dir.file("merged.orvd"), &status);
    ASSERT_EQ(status, ORVIK_STORE_OK);
    EXPECT_EQ(merged.index, all.index);
    // Digest byte 3 is (index * 131 + 3 * 7) & 0xff, for index 1 it is 152. Checking it against
    // the merged index shows that each digest moved together with its own index.
    for (size_t i = 0; i < merged.index.size(); ++i)
        ASSERT_EQ(merged.digests[16 * i + 3], (merged.index[i] * 131 + 21) & 0xff) << i;

    std::vector<std::string> shuffled = paths;
    std::mt19937 rng(3);
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    ASSERT_EQ(merge(shuffled, dir.file("shuffled.orvd")), ORVIK_STORE_OK);
    ASSERT_EQ(merge({paths[0], paths[1]}, dir.file("part-a.orvd")), ORVIK_STORE_OK);
    ASSERT_EQ(merge({paths[2], paths[3], paths[4]}, dir.file("part-b.orvd")), ORVIK_STORE_OK);
    // The inputs here are themselves merges, with shard 0 in their headers, and the part with the
    // later shards comes first.
    ASSERT_EQ(merge({dir.file("part-b.orvd"), dir.file("part-a.orvd")}, dir.file("parts.orvd")),
              ORVIK_STORE_OK);
    // Whole files are compared, so header and trailer must not depend on the order or grouping of
    // the inputs either.
    const std::vector<unsigned char> expected = slurp(dir.file("merged.orvd"));
    EXPECT_EQ(slurp(dir.file("shuffled.orvd")), expected);
    EXPECT_EQ(slurp(dir.file("parts.orvd")), expected);
}

TEST(DigestFile, MergeRefusesInputsOfAnotherSweepOrOneShardTwice) {
    TempDir dir;
    const std::string a = dir.file("a.orvd"), b = dir.file("b.orvd"), c = dir.file("c.orvd");
    ASSERT_EQ(write(a, header(90, 1, 3), shard_records(90, 1, 3)), ORVIK_STORE_OK);
    ASSERT_EQ(write(b, header(90, 2, 3), shard_records(90, 2, 3)), ORVIK_STORE_OK);
    // This file is valid by itself and its shard is the one still lacking; only the fingerprint
    // sets it apart from a and b.
    sd::header_t other = header(90, 3, 3);
    std::strcpy(other.fingerprint, "ffffffffffffffffffffffffffffffff");
    ASSERT_EQ(write(c, other, shard_records(90, 3, 3)), ORVIK_STORE_OK);
    struct refusal {
        const char *what;
        std::vector<std::string> inputs;
        int status;
    };
    const std::vector<refusal> cases = {
        {"another fingerprint", {a, b, c}, ORVIK_STORE_ERR_MISMATCH},
        {"one shard twice", {a, b, a}, ORVIK_STORE_ERR_DUPLICATE},
        {"a missing input", {a, dir.file("none.orvd")}, ORVIK_STORE_ERR_OPEN},
    };
    for (const refusal &r : cases) {
        std::vector<const char *> in;
        for (const std::string &p : r.inputs) in.push_back(p.c_str());
        EXPECT_EQ(sd::merge_digests(in.data(), static_cast<int32_t>(in.size()),
                                    dir.file("out.orvd").c_str(), header(90, 0, 3)),
                  r.status)
            << r.what;
        // The directory serves all cases, so an output left by one refusal would also fail the
        // cases after it.
        EXPECT_NE(access(dir.file("out.orvd").c_str(), F_OK), 0) << r.what;
    }
}

}  // namespace
