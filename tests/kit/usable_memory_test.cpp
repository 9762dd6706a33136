/*
 * Checks how the text of a cgroup memory limit is turned into bytes, and that the reported usable
 * memory is above zero and within physical memory.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include <unistd.h>

#include "kit/usable_memory.hpp"

namespace {

using cloudapi::kit::bytes_of_memory_max;

// The trailing newline is optional. "max", empty text, a sign or trailing letters give no limit.
TEST(UsableMemory, CgroupLimitInBytes) {
    const struct {
        std::string text;
        std::optional<std::uint64_t> bytes;
    } cases[] = {
        {"max\n", std::nullopt},
        {"1073741824\n", 1073741824u},
        {"536870912", 536870912u},
        {"9223372036854771712\n", 9223372036854771712u},  // v1 without a limit
        {"", std::nullopt},
        {"12ab", std::nullopt},
        {"-1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(bytes_of_memory_max(c.text), c.bytes) << c.text;
}

TEST(UsableMemory, NoMoreThanTheMachineHolds) {
    const auto bytes = cloudapi::kit::usable_memory_bytes();
    ASSERT_TRUE(bytes.has_value());
    // Page count times page size, widened before the multiplication.
    const auto physical = static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
                          static_cast<std::uint64_t>(::sysconf(_SC_PAGE_SIZE));
    EXPECT_GT(*bytes, 0u);
    EXPECT_LE(*bytes, physical);
}

}  // namespace
