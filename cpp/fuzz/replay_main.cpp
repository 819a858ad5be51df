/*
 * replay_main.cpp - runs the fuzz target over files without libFuzzer, so
 * builds with any compiler (gcc with ASan, plain) can replay the seed corpus
 * and the regression inputs. Arguments are files or directories (one level).
 */
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

int replay_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
        return 1;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)),
                               std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    int errors = 0, inputs = 0;
    for (int i = 1; i < argc; ++i) {
        struct stat st;
        if (stat(argv[i], &st) != 0) continue;  // an absent directory holds no input
        if (!S_ISDIR(st.st_mode)) {
            errors += replay_file(argv[i]);
            ++inputs;
            continue;
        }
        DIR *d = opendir(argv[i]);
        if (!d) continue;
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            errors += replay_file(std::string(argv[i]) + "/" + e->d_name);
            ++inputs;
        }
        closedir(d);
    }
    std::printf("replayed %d input(s)\n", inputs);
    return errors ? 1 : 0;
}
