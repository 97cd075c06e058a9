// Replays a fuzz target's committed corpus through its entry function, without libFuzzer: the
// ordinary test build checks that every seed and every input that ever found a fault passes.
// Usage: fuzz_replay TARGET DIR... (every file under each DIR, in name order; a DIR that does not
// exist holds nothing, as a target's folder of found inputs before its first finding).

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

#include "entries.hpp"

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    if (argc < 3) {
        std::fprintf(stderr, "usage: fuzz_replay TARGET DIR...\n");
        return 2;
    }
    const std::string_view name = argv[1];
    const auto* target = std::find_if(std::begin(vorn::fuzz::kTargets), std::end(vorn::fuzz::kTargets),
                                      [&](const vorn::fuzz::Target& t) { return t.name == name; });
    if (target == std::end(vorn::fuzz::kTargets)) {
        std::fprintf(stderr, "fuzz_replay: no target `%s`\n", argv[1]);
        return 2;
    }
    std::vector<fs::path> files;
    for (int i = 2; i < argc; ++i) {
        if (!fs::exists(argv[i])) continue;
        for (const auto& entry : fs::recursive_directory_iterator(argv[i])) {
            if (entry.is_regular_file()) files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        std::fprintf(stderr, "fuzz_replay: no input under the given folders\n");
        return 1;
    }
    for (const auto& path : files) {
        // Named before it runs: an input that aborts the process is the last one named.
        std::printf("%s\n", path.c_str());
        std::fflush(stdout);
        std::ifstream in(path, std::ios::binary);
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        try {
            target->entry(bytes);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: %s\n", path.c_str(), e.what());
            return 1;
        }
    }
    std::printf("%zu inputs replayed through `%s`\n", files.size(), argv[1]);
    return 0;
}
