// Replays every corpus file through its fuzz target: the seeds and every
// input that once crashed or hung a parser must keep running clean (under
// the sanitizer build this also checks memory). A crash here names the
// target in the test's name; run the target's fuzzer on the corpus folder
// to learn the file.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz/replay/fuzz_targets.hpp"

namespace {

namespace fs = std::filesystem;
using tavrin::fuzz::FuzzTarget;
using tavrin::fuzz::fuzz_targets;

const fs::path kCorpus = TAVRIN_FUZZ_CORPUS_DIR;

std::vector<fs::path> corpus_files(std::string_view target) {
    std::vector<fs::path> files;
    const fs::path folder = kCorpus / target;
    if (!fs::is_directory(folder)) return files;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class CorpusReplay : public ::testing::TestWithParam<FuzzTarget> {};

TEST_P(CorpusReplay, EveryCorpusFileRunsClean) {
    const FuzzTarget& target = GetParam();
    const auto files = corpus_files(target.name);
    ASSERT_FALSE(files.empty()) << "no seeds in " << (kCorpus / target.name);
    // The empty input is every parser's first edge case.
    EXPECT_EQ(target.run(nullptr, 0), 0);
    for (const auto& file : files) {
        SCOPED_TRACE(file.string());
        const std::string bytes = read_bytes(file);
        EXPECT_EQ(target.run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, CorpusReplay, ::testing::ValuesIn(fuzz_targets()),
                         [](const ::testing::TestParamInfo<FuzzTarget>& info) {
                             return std::string(info.param.name);
                         });

// A corpus folder without a target would never be replayed.
TEST(CorpusFolders, EachNamesATarget) {
    std::set<std::string> names;
    for (const auto& target : fuzz_targets()) names.emplace(target.name);
    for (const auto& entry : fs::directory_iterator(kCorpus)) {
        if (!entry.is_directory()) continue;
        EXPECT_TRUE(names.contains(entry.path().filename().string()))
            << entry.path() << " has no fuzz target";
    }
}

}  // namespace
