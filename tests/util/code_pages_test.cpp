#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/mman.h>

#include "util/code_pages.hpp"

namespace cloudapi {
namespace {

struct MappingSizes {
    std::size_t size_kib = 0;
    std::size_t rss_kib = 0;
};

// Size and Rss of the mapping holding `address`, from /proc/self/smaps.
MappingSizes sizes_of(const void* address) {
    const auto target = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    MappingSizes found;
    while (std::getline(smaps, line)) {
        std::uintptr_t start = 0;
        std::uintptr_t end = 0;
        char dash = 0;
        std::istringstream range(line);
        if (range >> std::hex >> start >> dash >> end && dash == '-') {
            if (inside) break;
            inside = start <= target && target < end;
            continue;
        }
        if (!inside) continue;
        std::istringstream field(line);
        std::string name;
        std::size_t kib = 0;
        field >> name >> kib;
        if (name == "Size:") found.size_kib = kib;
        if (name == "Rss:") found.rss_kib = kib;
    }
    return found;
}

// Whether this kernel knows MADV_POPULATE_READ (5.14 on).
bool kernel_can_populate() {
    void* page = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return false;
    const bool can = ::madvise(page, 4096, MADV_POPULATE_READ) == 0;
    ::munmap(page, 4096);
    return can;
}

// Every page of the program's code and of a library's is in the page tables
// once the call returns, not only those run so far.
TEST(CodePages, TheCodeOfTheProgramAndItsLibrariesIsMappedAtOnce) {
    if (!kernel_can_populate()) GTEST_SKIP() << "this kernel cannot be asked to map pages ahead";
    const std::size_t mapped = map_code_pages();
    const void* ours = reinterpret_cast<const void*>(&map_code_pages);
    const void* library = reinterpret_cast<const void*>(&std::getenv);
    for (const void* code : {ours, library}) {
        const MappingSizes sizes = sizes_of(code);
        EXPECT_GT(sizes.size_kib, 0u);
        EXPECT_EQ(sizes.rss_kib, sizes.size_kib);
        EXPECT_GE(mapped / 1024, sizes.size_kib);
    }
}

}  // namespace
}  // namespace cloudapi
