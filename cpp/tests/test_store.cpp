// Histogram files: what the writer lays down byte by byte, what the reader
// refuses, and that the streaming merge gives the entries of an in-memory
// merge (a reference written here from the value order's rules) for any
// block size.
#include <gtest/gtest.h>

#include <cstdio>
#include <dirent.h>
#include <memory>
#include <cstring>
#include <limits>
#include <cmath>
#include <algorithm>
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
using Pairs = std::vector<orvik_hist_pair_t>;

bool is_nan_bits(uint64_t b) {
    return (b & 0x7ff0000000000000ULL) == 0x7ff0000000000000ULL && (b & 0x000fffffffffffffULL);
}
// numbers by order key, NaNs after them by bits, then by count
bool pair_less(const orvik_hist_pair_t &x, const orvik_hist_pair_t &y) {
    const uint64_t a = bits(x.value), b = bits(y.value);
    const bool na = is_nan_bits(a), nb = is_nan_bits(b);
    if (na != nb) return nb;
    auto key = [](uint64_t v) { return (v >> 63) ? ~v : (v | 0x8000000000000000ULL); };
    const uint64_t ka = na ? a : key(a), kb = nb ? b : key(b);
    if (ka != kb) return ka < kb;
    return x.count < y.count;
}

// The in-memory merge as its rules say: sort everything, add equal numbers.
Pairs reference_merge(const std::vector<Pairs> &inputs) {
    Pairs all;
    for (const Pairs &p : inputs) all.insert(all.end(), p.begin(), p.end());
    std::stable_sort(all.begin(), all.end(), pair_less);
    Pairs out;
    for (const orvik_hist_pair_t &p : all) {
        if (!out.empty() && bits(out.back().value) == bits(p.value) && !is_nan_bits(bits(p.value)))
            out.back().count += p.count;
        else
            out.push_back(p);
    }
    return out;
}

orvik_store_header_t header(int32_t shard, int32_t shards) {
    orvik_store_header_t h{};
    h.flags = ORVIK_STORE_FLAG_SETS_KNOWN;
    h.n_sets = 10;
    h.shard = shard;
    h.shards = shards;
    h.k = 2;
    std::strcpy(h.kind, "delta");
    std::strcpy(h.fingerprint, "0123456789abcdef0123456789abcdef");
    return h;
}

// A temporary header lives to the end of the call it is passed to.
const orvik_store_header_t *hp(const orvik_store_header_t &h) {
    return &h;
}

Pairs read_back(const std::string &path) {
    orvik_store_header_t h;
    EXPECT_EQ(orvik_store_read_header(path.c_str(), &h, 1), ORVIK_STORE_OK);
    std::vector<double> v(static_cast<size_t>(h.n_pairs) + 1);
    std::vector<int64_t> c(static_cast<size_t>(h.n_pairs) + 1);
    int64_t got = -1;
    EXPECT_EQ(orvik_store_read_pairs(path.c_str(), 0, h.n_pairs, v.data(), c.data(), &got),
              ORVIK_STORE_OK);
    EXPECT_EQ(got, h.n_pairs);
    Pairs out;
    for (int64_t i = 0; i < got; ++i) out.push_back({v[i], c[i]});
    return out;
}

void expect_same_bytes(const Pairs &a, const Pairs &b) {
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(orvik_hist_pair_t)), 0);
}

const double kQuietNaN = from_bits(0x7ff8000000000000ULL);
const double kOtherNaN = from_bits(0xfff8000000000001ULL);

TEST(StoreFormat, HeaderAndTrailerLieWhereTheFormatSays) {
    TempDir dir;
    const std::string path = dir.file("a.orvh");
    const Pairs p = {{-0.0, 2}, {0.0, 3}, {1.5, 1}, {kQuietNaN, 4}};
    ASSERT_EQ(orvik_store_write_pairs(path.c_str(), hp(header(2, 3)), p.data(), 4), ORVIK_STORE_OK);
    const auto b = slurp(path);
    ASSERT_EQ(b.size(), 128u + 16u * 4u + 32u);
    EXPECT_EQ(std::memcmp(b.data(), "ORVKHIST", 8), 0);
    EXPECT_EQ(le32(b, 8), 2u);   // version
    EXPECT_EQ(le32(b, 12), 1u);  // flags
    EXPECT_EQ(le64(b, 16), 4u);  // pairs
    EXPECT_EQ(le64(b, 24), 10u);  // total count
    EXPECT_EQ(le64(b, 32), 10u);  // sets
    EXPECT_EQ(le32(b, 40), 2u);  // shard
    EXPECT_EQ(le32(b, 44), 3u);  // shards
    EXPECT_EQ(le32(b, 48), 2u);  // k
    EXPECT_EQ(std::memcmp(&b[56], "delta\0\0\0", 8), 0);
    EXPECT_EQ(std::memcmp(&b[64], "0123456789abcdef0123456789abcdef", 32), 0);
    EXPECT_EQ(le64(b, 128), bits(-0.0));
    EXPECT_EQ(le64(b, 136), 2u);
    EXPECT_EQ(le64(b, 128 + 48), 0x7ff8000000000000ULL);
    EXPECT_EQ(std::memcmp(&b[128 + 64], "ORVKDONE", 8), 0);
    EXPECT_EQ(le64(b, 128 + 72), 4u);
    EXPECT_EQ(le64(b, 128 + 80), 10u);
    expect_same_bytes(read_back(path), p);
    // no temporary file is left beside it
    EXPECT_NE(access((path + ".tmp-" + std::to_string(getpid())).c_str(), F_OK), 0);
}

TEST(StoreFormat, WriterRefusesPairsOutOfOrderAndLeavesNothing) {
    TempDir dir;
    const std::string path = dir.file("bad.orvh");
    const std::vector<Pairs> cases = {
        {{2.0, 1}, {1.0, 1}},        // descending
        {{1.0, 1}, {1.0, 1}},        // a number twice
        {{0.0, 1}, {-0.0, 1}},       // +0 before -0
        {{-1.0, 1}, {-2.0, 1}},      // negatives descending
        {{-0.0, 1}, {-0.0, 2}},      // -0 twice, counts ascending
        {{-1.0, 1}, {-1.0, 2}},      // a negative twice, counts ascending
        {{1.0, 1}, {-1.0, 1}},       // a positive before a negative
        {{kQuietNaN, 1}, {1.0, 1}},  // a NaN before a number
        {{1.0, -1}},                 // negative count
    };
    for (const Pairs &p : cases) {
        EXPECT_EQ(orvik_store_write_pairs(path.c_str(), hp(header(1, 1)), p.data(),
                                          static_cast<int64_t>(p.size())),
                  ORVIK_STORE_ERR_ORDER);
        EXPECT_NE(access(path.c_str(), F_OK), 0);
    }
    const double values[] = {1.0, 2.0};
    const double counts[] = {1.0, 0.5};
    EXPECT_EQ(orvik_store_write_columns(path.c_str(), hp(header(1, 1)), values, counts, 2),
              ORVIK_STORE_ERR_ORDER);
    orvik_store_header_t h = header(4, 3);  // shard past shards
    EXPECT_EQ(orvik_store_write_pairs(path.c_str(), &h, nullptr, 0), ORVIK_STORE_ERR_ARGUMENT);
    h = header(1, 1);
    std::strcpy(h.fingerprint, "not hex");
    EXPECT_EQ(orvik_store_write_pairs(path.c_str(), &h, nullptr, 0), ORVIK_STORE_ERR_ARGUMENT);
}

TEST(StoreFormat, ReaderRefusesDamagedFiles) {
    TempDir dir;
    const std::string good = dir.file("good.orvh");
    const Pairs p = {{1.0, 1}, {2.0, 5}, {3.0, 7}};
    ASSERT_EQ(orvik_store_write_pairs(good.c_str(), hp(header(1, 2)), p.data(), 3), ORVIK_STORE_OK);
    const auto bytes = slurp(good);
    struct Damage {
        const char *name;
        size_t at;  // byte to change (or new length when truncate)
        unsigned char to;
        bool truncate;
        int status;        // what a checked read says
        bool only_verify;  // seen only when every pair is read
    };
    const Damage cases[] = {
        {"magic", 0, 'X', false, ORVIK_STORE_ERR_HEADER, false},
        {"version", 8, 3, false, ORVIK_STORE_ERR_HEADER, false},
        {"no version", 8, 0, false, ORVIK_STORE_ERR_HEADER, false},
        {"flags", 12, 0x80, false, ORVIK_STORE_ERR_HEADER, false},
        {"pairs past the size", 16, 4, false, ORVIK_STORE_ERR_INCOMPLETE, false},
        {"pairs far past any size", 23, 0x7f, false, ORVIK_STORE_ERR_HEADER, false},
        {"shard past shards", 40, 9, false, ORVIK_STORE_ERR_HEADER, false},
        {"kind", 56, 'x', false, ORVIK_STORE_ERR_HEADER, false},
        {"fingerprint", 64, 'Z', false, ORVIK_STORE_ERR_HEADER, false},
        {"reserved", 100, 1, false, ORVIK_STORE_ERR_HEADER, false},
        {"convergence neither known nor unknown", 108, 2, false, ORVIK_STORE_ERR_HEADER, false},
        {"reserved after the convergence count", 120, 1, false, ORVIK_STORE_ERR_HEADER, false},
        {"trailer magic", 128 + 48, 'x', false, ORVIK_STORE_ERR_INCOMPLETE, false},
        {"a count", 128 + 16 + 8, 6, false, ORVIK_STORE_ERR_CHECKSUM, true},
        {"order", 128 + 16 + 7, 0x00, false, ORVIK_STORE_ERR_ORDER, true},
        {"truncated in the pairs", 128 + 20, 0, true, ORVIK_STORE_ERR_INCOMPLETE, false},
        {"truncated in the header", 60, 0, true, ORVIK_STORE_ERR_INCOMPLETE, false},
        {"empty", 0, 0, true, ORVIK_STORE_ERR_INCOMPLETE, false},
    };
    for (const Damage &d : cases) {
        SCOPED_TRACE(d.name);
        std::vector<unsigned char> b = bytes;
        if (d.truncate)
            b.resize(d.at);
        else
            b[d.at] = d.to;
        const std::string path = dir.file("damaged.orvh");
        spit(path, b);
        orvik_store_header_t h;
        EXPECT_EQ(orvik_store_read_header(path.c_str(), &h, 1), d.status);
        EXPECT_EQ(orvik_store_read_header(path.c_str(), &h, 0),
                  d.only_verify ? ORVIK_STORE_OK : d.status);
        // the merge reads every pair and refuses the same files
        const char *in[] = {path.c_str()};
        const std::string out = dir.file("out.orvh");
        orvik_store_header_t oh = header(0, 2);
        EXPECT_EQ(orvik_store_merge(in, 1, out.c_str(), &oh, 2), d.status);
        EXPECT_NE(access(out.c_str(), F_OK), 0);
    }
    orvik_store_header_t h;
    EXPECT_EQ(orvik_store_read_header(dir.file("absent").c_str(), &h, 0), ORVIK_STORE_ERR_OPEN);
}

TEST(StoreMerge, EqualsTheInMemoryMergeForEveryBlockSize) {
    std::mt19937_64 rng(7);
    // values drawn from a small pool so that inputs share many of them,
    // with both zeros and NaNs of several patterns
    std::vector<double> pool = {-0.0,
                                0.0,
                                -1.0,
                                1.0,
                                0.5,
                                -std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::infinity(),
                                kQuietNaN,
                                kOtherNaN,
                                from_bits(0x7ff0000000000001ULL)};
    for (int i = 0; i < 200; ++i) pool.push_back(std::ldexp(static_cast<double>(rng() % 1000), -5));
    // up to 8 inputs the merge scans its heads, past that it keeps a heap
    for (int n_inputs : {1, 2, 3, 7, 8, 9, 13}) {
        std::vector<Pairs> inputs(n_inputs);
        for (Pairs &p : inputs) {
            Pairs raw;
            const int len = static_cast<int>(rng() % 150);
            for (int i = 0; i < len; ++i)
                raw.push_back({pool[rng() % pool.size()], static_cast<int64_t>(rng() % 4)});
            p = reference_merge({raw});  // one input's own order
        }
        const Pairs expected = reference_merge(inputs);
        TempDir dir;
        std::vector<std::string> names;
        for (int i = 0; i < n_inputs; ++i) {
            names.push_back(dir.file("in" + std::to_string(i)));
            ASSERT_EQ(
                orvik_store_write_pairs(names.back().c_str(), hp(header(i + 1, n_inputs)),
                                        inputs[i].data(), static_cast<int64_t>(inputs[i].size())),
                ORVIK_STORE_OK);
        }
        std::vector<const char *> in;
        for (const std::string &s : names) in.push_back(s.c_str());
        for (int64_t block : {1, 2, 3, 64, 0}) {
            SCOPED_TRACE(std::to_string(n_inputs) + " inputs, block " + std::to_string(block));
            const std::string out = dir.file("merged");
            orvik_store_header_t h = header(0, n_inputs);
            ASSERT_EQ(orvik_store_merge(in.data(), n_inputs, out.c_str(), &h, block),
                      ORVIK_STORE_OK);
            expect_same_bytes(read_back(out), expected);
        }
    }
}

// A fault in one of several large inputs is found wherever it lies (in
// the first pair, at and around the edges of the blocks a merge reads in,
// in the last pair), in whichever input holds it, with the status a
// verified read gives that file and no output left; the inputs undamaged
// merge to the bytes of the in-memory merge. Run at several thread
// counts, where other threads check the inputs beside the merge.
TEST(StoreMerge, FindsADamagedPairInAnyOfSeveralInputs) {
    TempDir dir;
    constexpr int kInputs = 3;
    constexpr int64_t kPairs = 9000;
    std::vector<Pairs> inputs(kInputs);
    for (int f = 0; f < kInputs; ++f)
        for (int64_t i = 0; i < kPairs; ++i)
            inputs[f].push_back({std::ldexp(static_cast<double>(3 * i + f), -4), 1 + (i % 3)});
    std::vector<std::string> names;
    for (int f = 0; f < kInputs; ++f) {
        names.push_back(dir.file("in" + std::to_string(f)));
        ASSERT_EQ(orvik_store_write_pairs(names.back().c_str(), hp(header(f + 1, kInputs)),
                                          inputs[f].data(), kPairs),
                  ORVIK_STORE_OK);
    }
    std::vector<const char *> in;
    for (const std::string &n : names) in.push_back(n.c_str());
    const std::string out = dir.file("merged");
    orvik_store_header_t oh = header(0, kInputs);
    ASSERT_EQ(orvik_store_merge(in.data(), kInputs, out.c_str(), &oh, 0), ORVIK_STORE_OK);
    expect_same_bytes(read_back(out), reference_merge(inputs));

    struct Damage {
        const char *name;
        int input;
        int64_t pair;
        int byte;  // within the pair: 0-7 value, 8-15 count
        unsigned char flip;  // the bits of that byte that change
        int status;
    };
    const Damage cases[] = {
        // 0 becomes a huge number, the pairs after it smaller
        {"first pair's value", 0, 0, 7, 0x7f, ORVIK_STORE_ERR_ORDER},
        {"a count below 0", 1, 100, 15, 0x80, ORVIK_STORE_ERR_ORDER},
        {"a count changed", 2, 4095, 8, 0x55, ORVIK_STORE_ERR_CHECKSUM},
        // the sign: a negative number after positive ones
        {"a value out of order at a block's end", 1, 4095, 7, 0x80, ORVIK_STORE_ERR_ORDER},
        {"a value out of order at a block's start", 0, 4096, 7, 0x80, ORVIK_STORE_ERR_ORDER},
        {"a value one bit off, still in order", 2, 5000, 0, 0x01, ORVIK_STORE_ERR_CHECKSUM},
        {"last pair's value", 1, kPairs - 1, 7, 0x80, ORVIK_STORE_ERR_ORDER},
    };
    for (const Damage &d : cases) {
        SCOPED_TRACE(d.name);
        std::vector<unsigned char> b = slurp(names[d.input]);
        b[128 + 16 * d.pair + d.byte] ^= d.flip;
        const std::string damaged = dir.file("damaged");
        spit(damaged, b);
        orvik_store_header_t h;
        ASSERT_EQ(orvik_store_read_header(damaged.c_str(), &h, 1), d.status);
        std::vector<const char *> with = in;
        with[d.input] = damaged.c_str();
        const std::string refused = dir.file("refused");
        EXPECT_EQ(orvik_store_merge(with.data(), kInputs, refused.c_str(), &oh, 0), d.status);
        EXPECT_EQ(orvik_store_merge(with.data(), kInputs, refused.c_str(), &oh, 1000), d.status);
        EXPECT_NE(access(refused.c_str(), F_OK), 0);
    }
}

// Merges past 65536 pairs are cut into value ranges and merged by the whole
// team: the output is still the in-memory merge, byte for byte the file
// the writer makes of it, with numbers shared by the inputs and zeros of
// both signs at the cuts (keys of the first input at evenly spaced
// pairs), and with cuts that fall among NaNs, so that parts are empty and
// NaN entries of one pattern repeat. A damaged pair at or beside a cut is
// refused with the status a verified read gives that file, no output left;
// so is a merge stopped at once or at a later poll. Run at several thread
// counts (one thread: the one merge, the twin).
TEST(StoreMerge, MergesInValueRangesAsOneMerge) {
    TempDir dir;
    // A: three inputs, each 4 numbers of 5 (the numbers they share are
    // added); B: the first input's later half NaNs, the second's a few.
    auto numbers = [](int f, int from, int to) {
        Pairs raw;
        for (int j = from; j < to; ++j)
            if ((j + f) % 5 != 0)
                raw.push_back({j == 20000 ? -0.0 : std::ldexp(static_cast<double>(j - 20000), -3),
                               1 + (7 * j + f) % 5});
        raw.push_back({0.0, 1 + f});
        return raw;
    };
    auto nans = [](int n, int f) {
        Pairs raw;
        for (int i = 0; i < n; ++i)
            raw.push_back({from_bits((i % 3 == 0 ? 0xfff8000000000000ULL : 0x7ff8000000000000ULL) +
                                     static_cast<uint64_t>(i % 7)),
                           static_cast<int64_t>(1 + (i + f) % 4)});
        return raw;
    };
    std::vector<std::vector<Pairs>> fixtures(2);
    for (int f = 0; f < 3; ++f) {
        Pairs raw = numbers(f, 0, 40000);
        const Pairs tail = nans(3, f);
        raw.insert(raw.end(), tail.begin(), tail.end());
        fixtures[0].push_back(reference_merge({raw}));
    }
    for (int f = 0; f < 2; ++f) {
        Pairs raw = numbers(f, 0, f == 0 ? 40000 : 30000);
        const Pairs tail = nans(f == 0 ? 32000 : 50, f);
        raw.insert(raw.end(), tail.begin(), tail.end());
        fixtures[1].push_back(reference_merge({raw}));
    }
    auto write_inputs = [&](const std::vector<Pairs> &inputs, const std::string &stem) {
        std::vector<std::string> names;
        for (size_t f = 0; f < inputs.size(); ++f) {
            names.push_back(dir.file(stem + std::to_string(f)));
            EXPECT_EQ(orvik_store_write_pairs(
                          names.back().c_str(),
                          hp(header(static_cast<int32_t>(f) + 1, static_cast<int32_t>(inputs.size()))),
                          inputs[f].data(), static_cast<int64_t>(inputs[f].size())),
                      ORVIK_STORE_OK);
        }
        return names;
    };
    auto pointers = [](const std::vector<std::string> &names) {
        std::vector<const char *> in;
        for (const std::string &s : names) in.push_back(s.c_str());
        return in;
    };
    const std::string out = dir.file("merged"), want = dir.file("want");
    for (size_t x = 0; x < fixtures.size(); ++x) {
        const std::vector<Pairs> &inputs = fixtures[x];
        const int32_t n = static_cast<int32_t>(inputs.size());
        const std::vector<std::string> names = write_inputs(inputs, "in" + std::to_string(x));
        const std::vector<const char *> in = pointers(names);
        const orvik_store_header_t h = header(0, n);
        const Pairs expected = reference_merge(inputs);
        ASSERT_EQ(orvik_store_write_pairs(want.c_str(), &h, expected.data(),
                                          static_cast<int64_t>(expected.size())),
                  ORVIK_STORE_OK);
        for (int64_t block : {0, 100}) {
            SCOPED_TRACE("fixture " + std::to_string(x) + ", block " + std::to_string(block));
            ASSERT_EQ(orvik_store_merge(in.data(), n, out.c_str(), &h, block), ORVIK_STORE_OK);
            EXPECT_EQ(slurp(out), slurp(want));
        }
    }

    const std::vector<Pairs> &inputs = fixtures[0];
    const std::vector<std::string> names = write_inputs(inputs, "d");
    const int64_t first = static_cast<int64_t>(inputs[0].size());
    struct Damage {
        int input;
        int64_t pair;
        int byte;  // within the pair: 0-7 value, 8-15 count
        unsigned char flip;
    };
    // Cuts at first * p / n for the n ranges that 2, 3 and 8 threads make.
    const Damage cases[] = {
        {0, 0, 7, 0x7f},                    // the first pair's value
        {1, first / 8, 7, 0x80},            // a value out of order at a cut
        {0, first / 8 - 1, 7, 0x80},        // just before it
        {2, first * 5 / 12, 15, 0x80},      // a count below 0
        {1, first / 2, 8, 0x55},            // a count changed
        {2, first * 9 / 17, 0, 0x01},       // a value one bit off, still in order
        {0, first - 1, 0, 0x01},            // the last pair, a NaN pattern
    };
    const std::string damaged = dir.file("damaged"), refused = dir.file("refused");
    for (const Damage &d : cases) {
        SCOPED_TRACE("input " + std::to_string(d.input) + ", pair " + std::to_string(d.pair));
        std::vector<unsigned char> b = slurp(names[d.input]);
        b[128 + 16 * d.pair + d.byte] ^= d.flip;
        spit(damaged, b);
        orvik_store_header_t h;
        const int status = orvik_store_read_header(damaged.c_str(), &h, 1);
        ASSERT_NE(status, ORVIK_STORE_OK);
        std::vector<std::string> with = names;
        with[d.input] = damaged;
        const orvik_store_header_t oh = header(0, 3);
        const std::vector<const char *> in = pointers(with);
        EXPECT_EQ(orvik_store_merge(in.data(), 3, refused.c_str(), &oh, 100), status);
        EXPECT_NE(access(refused.c_str(), F_OK), 0);
    }

    // Stopped at the first poll, and at the fifth.
    struct Stop {
        int polls = 0;
        int at;
    };
    auto stop_at = [](void *ctx, int64_t) {
        Stop *s = static_cast<Stop *>(ctx);
        return ++s->polls >= s->at ? 1 : 0;
    };
    for (int at : {1, 5}) {
        SCOPED_TRACE("stopped at poll " + std::to_string(at));
        Stop s;
        s.at = at;
        const orvik_progress_t hook = {stop_at, &s};
        const orvik_store_header_t oh = header(0, 3);
        const std::vector<const char *> in = pointers(names);
        EXPECT_EQ(orvik_store_merge_progress(in.data(), 3, refused.c_str(), &oh, 100, &hook),
                  ORVIK_STORE_ERR_STOPPED);
        EXPECT_EQ(s.polls, at);
        EXPECT_NE(access(refused.c_str(), F_OK), 0);
        std::vector<std::string> left;
        std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.file("").c_str()), closedir);
        for (dirent *e; (e = readdir(d.get())) != nullptr;)
            if (std::strstr(e->d_name, "refused") != nullptr) left.push_back(e->d_name);
        EXPECT_TRUE(left.empty());
    }
}

// The FNV-1a checksum a file's trailer holds, of its body then its header.
uint64_t file_checksum(const std::vector<unsigned char> &f) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (size_t at = 128; at + 32 < f.size(); at += 8)
        hash = (hash ^ le64(f, at)) * 0x100000001b3ULL;
    for (size_t at = 0; at < 128; at += 8) hash = (hash ^ le64(f, at)) * 0x100000001b3ULL;
    return hash;
}

// A file of the first version: no convergence count, checksum made anew.
void make_version_1(const std::string &path) {
    std::vector<unsigned char> b = slurp(path);
    b[8] = 1;
    for (size_t at = 96; at < 128; ++at) b[at] = 0;
    const uint64_t hash = file_checksum(b);
    for (int i = 0; i < 8; ++i) b[b.size() - 8 + i] = static_cast<unsigned char>(hash >> (8 * i));
    spit(path, b);
}

TEST(StoreConvergence, TheCountIsWrittenReadAndMergedAsTheSumAndTheLargest) {
    TempDir dir;
    const Pairs p = {{1.0, 2}};
    struct Input {
        bool known;
        int64_t unconverged;
        int32_t passes;
        bool version_1;
    };
    const struct {
        const char *name;
        std::vector<Input> inputs;
        bool known;
        int64_t unconverged;
        int32_t passes;
    } cases[] = {
        {"all known", {{true, 3, 7, false}, {true, 0, 12, false}, {true, 5, 2, false}}, true, 8, 12},
        {"none unconverged", {{true, 0, 4, false}, {true, 0, 9, false}}, true, 0, 9},
        {"one unknown", {{true, 3, 7, false}, {false, 0, 0, false}}, false, 0, 0},
        {"one of version 1", {{true, 3, 7, false}, {true, 1, 1, true}}, false, 0, 0},
        {"past 2^32 sets", {{true, int64_t(1) << 33, 100, false}, {true, 1, 3, false}},
         true, (int64_t(1) << 33) + 1, 100},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t n = static_cast<int32_t>(c.inputs.size());
        std::vector<std::string> names;
        for (int32_t i = 0; i < n; ++i) {
            const Input &in = c.inputs[static_cast<size_t>(i)];
            orvik_store_header_t h = header(i + 1, n);
            h.convergence_known = in.known;
            h.unconverged = in.unconverged;
            h.max_passes = in.passes;
            names.push_back(dir.file(std::string(c.name) + std::to_string(i)));
            ASSERT_EQ(orvik_store_write_pairs(names.back().c_str(), &h, p.data(), 1),
                      ORVIK_STORE_OK);
            if (in.version_1) make_version_1(names.back());
            orvik_store_header_t back;
            ASSERT_EQ(orvik_store_read_header(names.back().c_str(), &back, 1), ORVIK_STORE_OK);
            const bool known = in.known && !in.version_1;
            EXPECT_EQ(back.version, in.version_1 ? 1u : 2u);
            EXPECT_EQ(back.convergence_known, known ? 1 : 0);
            EXPECT_EQ(back.unconverged, known ? in.unconverged : 0);
            EXPECT_EQ(back.max_passes, known ? in.passes : 0);
        }
        std::vector<const char *> in;
        for (const std::string &s : names) in.push_back(s.c_str());
        // What the caller gives the merge's output is replaced by the inputs' count.
        orvik_store_header_t h = header(0, n);
        h.convergence_known = 1;
        h.unconverged = 99;
        h.max_passes = 99;
        const std::string out = dir.file(std::string(c.name) + "-merged");
        ASSERT_EQ(orvik_store_merge(in.data(), n, out.c_str(), &h, 0), ORVIK_STORE_OK);
        orvik_store_header_t merged;
        ASSERT_EQ(orvik_store_read_header(out.c_str(), &merged, 1), ORVIK_STORE_OK);
        EXPECT_EQ(merged.convergence_known, c.known ? 1 : 0);
        EXPECT_EQ(merged.unconverged, c.unconverged);
        EXPECT_EQ(merged.max_passes, c.passes);
        expect_same_bytes(read_back(out), {{1.0, 2 * n}});
    }
    // A count below zero is no count.
    orvik_store_header_t bad = header(1, 1);
    bad.convergence_known = 1;
    bad.unconverged = -1;
    EXPECT_EQ(orvik_store_write_pairs(dir.file("bad").c_str(), &bad, p.data(), 1),
              ORVIK_STORE_ERR_ARGUMENT);
}

TEST(StoreMerge, RefusesInputsOfAnotherSweep) {
    TempDir dir;
    const Pairs p = {{1.0, 1}};
    const std::string a = dir.file("a"), b = dir.file("b");
    ASSERT_EQ(orvik_store_write_pairs(a.c_str(), hp(header(1, 2)), p.data(), 1), ORVIK_STORE_OK);
    orvik_store_header_t other = header(2, 2);
    other.fingerprint[0] = 'f';
    ASSERT_EQ(orvik_store_write_pairs(b.c_str(), &other, p.data(), 1), ORVIK_STORE_OK);
    const char *in[] = {a.c_str(), b.c_str()};
    orvik_store_header_t h = header(0, 2);
    EXPECT_EQ(orvik_store_merge(in, 2, dir.file("m").c_str(), &h, 0), ORVIK_STORE_ERR_MISMATCH);
    h.shards = 3;
    EXPECT_EQ(orvik_store_merge(in, 1, dir.file("m").c_str(), &h, 0), ORVIK_STORE_ERR_MISMATCH);
}

TEST(StoreFormat, ReadPairsPagesThroughTheFile) {
    TempDir dir;
    Pairs p;
    for (int i = 0; i < 1000; ++i) p.push_back({static_cast<double>(i), i + 1});
    const std::string path = dir.file("p");
    ASSERT_EQ(orvik_store_write_pairs(path.c_str(), hp(header(1, 1)), p.data(), 1000),
              ORVIK_STORE_OK);
    const struct {
        int64_t start, n, got;
    } cases[] = {{0, 10, 10}, {995, 10, 5}, {1000, 3, 0}, {5000, 3, 0}, {10, 0, 0}};
    for (const auto &c : cases) {
        std::vector<double> v(11);
        std::vector<int64_t> k(11);
        int64_t got = -1;
        ASSERT_EQ(orvik_store_read_pairs(path.c_str(), c.start, c.n, v.data(), k.data(), &got),
                  ORVIK_STORE_OK);
        EXPECT_EQ(got, c.got);
        for (int64_t i = 0; i < got; ++i) {
            EXPECT_EQ(v[i], static_cast<double>(c.start + i));
            EXPECT_EQ(k[i], c.start + i + 1);
        }
    }
    int64_t got;
    EXPECT_EQ(orvik_store_read_pairs(path.c_str(), -1, 1, nullptr, nullptr, &got),
              ORVIK_STORE_ERR_ARGUMENT);
}

}  // namespace
