/*
 * test_file_util.h - scratch files for the test programs of the store and
 * digest files: a temporary directory that goes away with everything in it
 * however a test ends, the names it holds, whole files read and written as
 * bytes, and the little-endian words of a file's layout.
 *
 * Every TempDir is a fresh directory of its own (mkdtemp), so tests never
 * see each other's files, whatever ctest runs beside them. Not for use by
 * two threads at once. Header-only; include from any test file.
 */
#ifndef ORVIK_TEST_FILE_UTIL_H
#define ORVIK_TEST_FILE_UTIL_H

#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace orvik_test {

// A fresh directory under /tmp, removed with its contents on destruction.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/orvik_test_XXXXXX";
        const char *made = mkdtemp(pattern);
        EXPECT_NE(made, nullptr) << "no temporary directory";
        if (made) path_ = made;
    }
    ~TempDir() {
        if (!path_.empty()) (void)!std::system(("rm -rf '" + path_ + "'").c_str());
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

    // Every name in the directory, hidden ones too: a refused or discarded
    // write leaves none, not even a temporary file.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        DIR *d = opendir(path_.c_str());
        while (dirent *e = d ? readdir(d) : nullptr)
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                out.push_back(e->d_name);
        if (d) closedir(d);
        return out;
    }

private:
    std::string path_;
};

// The whole file as bytes (none when it cannot be read).
inline std::vector<unsigned char> slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

// Replaces the file's contents with bytes.
inline void spit(const std::string &path, const std::vector<unsigned char> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// The little-endian word at byte `at` of v.
inline uint64_t le64(const std::vector<unsigned char> &v, size_t at) {
    uint64_t x = 0;
    for (int i = 7; i >= 0; --i) x = (x << 8) | v[at + static_cast<size_t>(i)];
    return x;
}

inline uint32_t le32(const std::vector<unsigned char> &v, size_t at) {
    uint32_t x = 0;
    for (int i = 3; i >= 0; --i) x = (x << 8) | v[at + static_cast<size_t>(i)];
    return x;
}

}  // namespace orvik_test

#endif  // ORVIK_TEST_FILE_UTIL_H
