// Summary files: that the shards of one sweep, merged in any order, give
// the bytes of a file written from one cell per edge that saw every set;
// what the writer, the reader and the merge refuse; and that damage to a
// sealed file is caught.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>
#include <unistd.h>

#include "orvik_edge_summary.h"
#include "orvik_store.h"
#include "orvik_store_summary.h"
#include "test_file_util.h"

namespace {

using orvik_store_summary::summary_header;
using orvik_summary::cell;
using orvik_test::slurp;
using orvik_test::spit;
using orvik_test::TempDir;

// A header of `records` records: m = records - vertices edges', then the
// vertices'.
summary_header header_of(int32_t records, int64_t sets, int32_t shard, int32_t shards,
                         int32_t vertices = 0) {
    summary_header h{};
    h.version = orvik_store_summary::kVersion;
    h.m = records - vertices;
    h.n = vertices;
    h.n_sets = sets;
    h.sets_counted = sets;
    h.shard = shard;
    h.shards = shards;
    h.k = 2;
    std::strcpy(h.kind, "delta");
    std::strcpy(h.fingerprint, "0123456789abcdef0123456789abcdef");
    return h;
}

// A sweep of `sets` sets over m edges with random values (some missing),
// counted per shard of `shards` and as a whole.
struct fake_sweep {
    int32_t m;
    int64_t sets;
    int32_t shards;
    std::vector<std::vector<cell>> per_shard;
    std::vector<cell> whole;
    std::vector<int64_t> counted;

    fake_sweep(int32_t m_, int64_t sets_, int32_t shards_, uint64_t seed)
        : m(m_), sets(sets_), shards(shards_),
          per_shard(static_cast<size_t>(shards_), std::vector<cell>(static_cast<size_t>(m_))),
          whole(static_cast<size_t>(m_)), counted(static_cast<size_t>(shards_)) {
        std::mt19937_64 gen(seed);
        std::uniform_real_distribution<double> value(0.0, 4.0);
        for (auto &cells : per_shard)
            for (cell &c : cells) c.clear();
        for (cell &c : whole) c.clear();
        for (int64_t s = 0; s < sets; ++s) {
            const size_t shard = static_cast<size_t>(s % shards);
            ++counted[shard];
            for (int32_t e = 0; e < m; ++e) {
                if (gen() % 5 == 0) continue;  // the edge has no value in this set
                const double x = gen() % 7 == 0 ? 1.5 : value(gen);
                per_shard[shard][static_cast<size_t>(e)].observe(x, s);
                whole[static_cast<size_t>(e)].observe(x, s);
            }
        }
    }
};

TEST(SummaryFile, ShardsMergedInAnyOrderGiveTheBytesOfTheWholeSweep) {
    TempDir dir;
    // Records past one block, so the merge crosses blocks; with vertices
    // the block boundary falls inside the edges' run or the vertices'.
    for (int32_t vertices : {0, 37, 480})
    for (int32_t shards : {1, 3, 7}) {
        // m past one block of records, so the merge crosses blocks.
        const fake_sweep sweep(500, 40, shards, 3 + static_cast<uint64_t>(shards));
        std::vector<std::string> names;
        for (int32_t s = 1; s <= shards; ++s) {
            summary_header h = header_of(sweep.m, sweep.sets, s, shards, vertices);
            h.sets_counted = sweep.counted[static_cast<size_t>(s - 1)];
            names.push_back(dir.file("shard-" + std::to_string(s) + ".orvs"));
            ASSERT_EQ(orvik_store_summary::write_summary(names.back().c_str(), h,
                                                         sweep.per_shard[s - 1].data()),
                      ORVIK_STORE_OK);
        }
        const std::string whole = dir.file("whole.orvs");
        ASSERT_EQ(orvik_store_summary::write_summary(
                      whole.c_str(), header_of(sweep.m, sweep.sets, 0, shards, vertices),
                      sweep.whole.data()),
                  ORVIK_STORE_OK);
        std::mt19937_64 gen(5);
        for (int rep = 0; rep < 3; ++rep) {
            std::shuffle(names.begin(), names.end(), gen);
            std::vector<const char *> inputs;
            for (const std::string &n : names) inputs.push_back(n.c_str());
            const std::string merged = dir.file("merged.orvs");
            ASSERT_EQ(orvik_store_summary::merge_summaries(
                          inputs.data(), shards, merged.c_str(),
                          header_of(sweep.m, sweep.sets, 0, shards, vertices)),
                      ORVIK_STORE_OK);
            EXPECT_EQ(slurp(merged), slurp(whole)) << shards << " shards, " << vertices << " vertices";
            // The same records split otherwise between edges and vertices
            // are another sweep's.
            EXPECT_EQ(orvik_store_summary::merge_summaries(
                          inputs.data(), shards, merged.c_str(),
                          header_of(sweep.m, sweep.sets, 0, shards, vertices + 1)),
                      ORVIK_STORE_ERR_MISMATCH);
        }
        summary_header got{};
        std::vector<cell> back(static_cast<size_t>(sweep.m));
        ASSERT_EQ(orvik_store_summary::read_summary(whole.c_str(), &got, back.data(), sweep.m),
                  ORVIK_STORE_OK);
        EXPECT_EQ(got.m, sweep.m - vertices);
        EXPECT_EQ(got.n, vertices);
        EXPECT_EQ(got.version, orvik_store_summary::kVersion);
        for (size_t e = 0; e < back.size(); ++e)
            EXPECT_TRUE(orvik_summary::same_record(back[e], sweep.whole[e])) << "edge " << e;
        EXPECT_EQ(got.sets_counted, sweep.sets);
        EXPECT_EQ(static_cast<int64_t>(slurp(whole).size()),
                  orvik_store_summary::summary_file_bytes(sweep.m));
    }
}

TEST(SummaryFile, RefusesInputsThatCannotComeFromTheSweep) {
    TempDir dir;
    const fake_sweep sweep(4, 12, 3, 9);
    std::vector<std::string> names;
    for (int32_t s = 1; s <= 3; ++s) {
        summary_header h = header_of(4, 12, s, 3);
        h.sets_counted = 4;
        names.push_back(dir.file("s" + std::to_string(s) + ".orvs"));
        ASSERT_EQ(orvik_store_summary::write_summary(names.back().c_str(), h,
                                                     sweep.per_shard[s - 1].data()),
                  ORVIK_STORE_OK);
    }
    // A shard's cells under another shard's number: their sets are outside
    // its class.
    summary_header wrong = header_of(4, 12, 2, 3);
    wrong.sets_counted = 4;
    EXPECT_EQ(orvik_store_summary::write_summary(dir.file("w.orvs").c_str(), wrong,
                                                 sweep.per_shard[0].data()),
              ORVIK_STORE_ERR_ROWS);
    summary_header other = header_of(4, 12, 0, 3);
    std::strcpy(other.fingerprint, "ffffffffffffffffffffffffffffffff");
    summary_header wider = header_of(5, 12, 0, 3);
    const char *dup[] = {names[0].c_str(), names[1].c_str(), names[0].c_str()};
    const char *all[] = {names[0].c_str(), names[1].c_str(), names[2].c_str()};
    const std::string out = dir.file("out.orvs");
    struct row {
        const char *const *inputs;
        summary_header h;
        int want;
    } rows[] = {
        {dup, header_of(4, 12, 0, 3), ORVIK_STORE_ERR_DUPLICATE},
        {all, other, ORVIK_STORE_ERR_MISMATCH},
        {all, wider, ORVIK_STORE_ERR_MISMATCH},
    };
    for (const row &r : rows) {
        EXPECT_EQ(orvik_store_summary::merge_summaries(r.inputs, 3, out.c_str(), r.h), r.want);
        EXPECT_NE(access(out.c_str(), F_OK), 0) << "nothing written";
    }
    summary_header h{};
    std::vector<cell> cells(5);
    EXPECT_EQ(orvik_store_summary::read_summary(names[0].c_str(), &h, cells.data(), 5),
              ORVIK_STORE_ERR_DIMENSION);
}

TEST(SummaryFile, DamageToASealedFileIsCaught) {
    TempDir dir;
    const fake_sweep sweep(6, 10, 1, 4);
    const std::string path = dir.file("s.orvs");
    ASSERT_EQ(orvik_store_summary::write_summary(path.c_str(), header_of(6, 10, 1, 1),
                                                 sweep.whole.data()),
              ORVIK_STORE_OK);
    const std::vector<unsigned char> good = slurp(path);
    const size_t record = static_cast<size_t>(orvik_store_summary::record_bytes());
    struct row {
        const char *what;
        size_t at;  // byte to flip, or past the file: truncate by one byte
        int want;
    } rows[] = {
        {"magic", 0, ORVIK_STORE_ERR_HEADER},
        {"m", 12, ORVIK_STORE_ERR_HEADER},
        {"a sum's bit", 128 + record + 8 * 20, ORVIK_STORE_ERR_CHECKSUM},
        {"a min set", 128 + 40, ORVIK_STORE_ERR_ROWS},
        {"truncated", good.size(), ORVIK_STORE_ERR_INCOMPLETE},
    };
    for (const row &r : rows) {
        std::vector<unsigned char> bad = good;
        if (r.at < bad.size()) {
            bad[r.at] ^= 0x40;
        } else {
            bad.pop_back();
        }
        spit(path, bad);
        summary_header h{};
        std::vector<cell> cells(6);
        EXPECT_EQ(orvik_store_summary::read_summary(path.c_str(), &h, cells.data(), 6), r.want)
            << r.what;
    }
}

}  // namespace
