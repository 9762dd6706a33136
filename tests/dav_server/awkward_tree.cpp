/*
 * Makes the awkward tree in memory, writes trees to disk and reads them back as maps, so two trees
 * compare with a plain ==. Only regular files are read, so empty folders go unnoticed.
 */
#include "dav_server/awkward_tree.hpp"

#include <chrono>
#include <cstdint>
#include <thread>

#include "dav_server/dav_service.hpp"

namespace dav_test {

FileTree awkward_tree() {
    std::string binary;
    // The factor is odd, so every run of 256 bytes holds each byte value once, including zero and
    // line ends.
    for (std::uint32_t i = 0; i < 300000; ++i) binary.push_back(static_cast<char>((i * 7919u) % 256u));
    return {
        {"with space.txt", "space"},
        {"question?.txt", "question"},
        {"hash#.txt", "hash"},
        {"percent%25.txt", "percent"},
        {"中文.txt", "cjk"},
        {"emoji😀.txt", "emoji"},
        {"-leading-dash.txt", "dash"},
        {"sub dir#1/nested ? name.bin", binary},
        {"sub dir#1/deeper/日本語 %20.txt", "deep"},
        {"empty.txt", ""},
    };
}

FileTree tree_of(const std::filesystem::path& root) {
    FileTree files;
    if (!std::filesystem::exists(root)) return files;
    for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
        if (item.is_regular_file()) files[std::filesystem::relative(item.path(), root).string()] = read_whole(item.path());
    }
    return files;
}

void write_tree(const std::filesystem::path& root, const FileTree& files) {
    for (const auto& [relative, content] : files) {
        std::filesystem::create_directories((root / relative).parent_path());
        write_whole(root / relative, content);
    }
}

FileTree settled_tree(const std::filesystem::path& folder, const FileTree& expected) {
    FileTree found;
    // Polls for about 30 seconds, 600 times 50 ms. On a timeout the last tree is returned, so the
    // caller's comparison shows what differs.
    for (int i = 0; i < 600; ++i) {
        found = tree_of(folder);
        if (found == expected) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return found;
}

}  // namespace dav_test
