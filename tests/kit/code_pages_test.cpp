#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include <sys/mman.h>

#include "support/memory_mappings.hpp"
#include "kit/code_pages.hpp"

namespace cloudapi {

using cloudapi::kit::map_code_pages;

namespace {

// Size and Rss of the mapping holding `address`, in KiB.
struct MappingSizes {
    std::size_t size_kib = 0;
    std::size_t rss_kib = 0;
};

MappingSizes sizes_of(const void* address) {
    auto fields = testing::mapping_fields_of(address);
    // The values read "<n> kB".
    return {std::strtoull(fields["Size"].c_str(), nullptr, 10), std::strtoull(fields["Rss"].c_str(), nullptr, 10)};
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
