/*
 * Checks how the connection cap is worked out from the open-file limit and memory, first as plain
 * arithmetic on given numbers, then through Limits, where a set value takes precedence.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "net/limits.hpp"

namespace {

using cloudapi::net::connection_cap_for;
using cloudapi::net::kConnectionMemoryBudget;

constexpr std::uint64_t kCapGiB = 1024ull * 1024 * 1024;

// The lower of what descriptors and memory allow, at least 16.
TEST(ConnectionCap, SizedByDescriptorsAndMemory) {
    // The expected caps work out to one connection per four descriptors and per 8 MiB of memory:
    // 400 descriptors give 100, though 4 GiB alone would allow 512.
    const struct {
        const char* shape;
        // An empty value, here or in memory, drops that bound; with both empty the cap is
        // SIZE_MAX.
        std::optional<std::uint64_t> open_files;
        std::optional<std::uint64_t> memory;
        std::size_t cap;
    } cases[] = {
        {"the common limit of 1024 on a large machine", 1024, 16 * kCapGiB, 256},
        {"a raised limit on a large machine", 1048576, 16 * kCapGiB, 2048},
        {"a raised limit in a 1 GiB container", 1048576, 1 * kCapGiB, 128},
        {"a raised limit in a 512 MiB container", 65536, kCapGiB / 2, 64},
        {"descriptors lower than memory", 400, 4 * kCapGiB, 100},
        {"a tiny container keeps the floor", 1048576, 64 * 1024 * 1024, 16},
        {"a tiny descriptor limit keeps the floor", 20, 16 * kCapGiB, 16},
        {"memory unknown", 4096, std::nullopt, 1024},
        {"descriptors unlimited", std::nullopt, 2 * kCapGiB, 256},
        {"nothing known", std::nullopt, std::nullopt, SIZE_MAX},
        {"a budget's worth short of the next connection", std::nullopt, 100 * kConnectionMemoryBudget - 1, 99},
    };
    for (const auto& c : cases) EXPECT_EQ(connection_cap_for(c.open_files, c.memory), c.cap) << c.shape;
}

TEST(ConnectionCap, SetCapWins) {
    cloudapi::net::Limits limits;
    limits.max_connections = 100000;
    EXPECT_EQ(cloudapi::net::connection_cap(limits), 100000u);
    // Zero means derive the cap; the result depends on the host, so only the floor can be checked.
    limits.max_connections = 0;
    const std::size_t derived = cloudapi::net::connection_cap(limits);
    EXPECT_GE(derived, 16u);
}

}  // namespace
