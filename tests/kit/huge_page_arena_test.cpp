#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>

#include "support/memory_mappings.hpp"
#include "kit/huge_page_arena.hpp"
#include "kit/piece_buffer.hpp"

namespace cloudapi {

using cloudapi::kit::HugePageArena;
using cloudapi::kit::PieceBuffer;

namespace {

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

// The VmFlags of the mapping holding `address`, empty when none does.
std::string vm_flags_of(const void* address) { return testing::mapping_fields_of(address)["VmFlags"]; }

bool kernel_has_huge_pages() {
    std::ifstream mode("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string text;
    std::getline(mode, text);
    return !text.empty() && text.find("[never]") == std::string::npos;
}

TEST(HugePageArena, SlotsOfAClassShareSlabsWithoutOverlapping) {
    struct Case {
        std::size_t size;
        // Slots of this size fit in one 8 MiB slab.
        std::size_t per_slab;
    };
    // A string's room plus its terminator must not double its slot.
    const Case cases[] = {{64 * KiB, 128}, {128 * KiB + 1, 62}, {512 * KiB, 16}, {512 * KiB + 1, 15},
                          {2 * MiB, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        HugePageArena arena(0);
        std::vector<char*> taken;
        for (std::size_t i = 0; i < c.per_slab; ++i) {
            auto* p = static_cast<char*>(arena.allocate(c.size));
            std::memset(p, static_cast<int>(i + 1), c.size);
            taken.push_back(p);
        }
        EXPECT_EQ(arena.mapped_bytes(), HugePageArena::kSlabBytes);
        // Each slot still holds what was written to it: none overlaps another.
        for (std::size_t i = 0; i < taken.size(); ++i) {
            const char expected = static_cast<char>(i + 1);
            EXPECT_TRUE(std::all_of(taken[i], taken[i] + c.size, [&](char b) { return b == expected; })) << i;
        }
        taken.push_back(static_cast<char*>(arena.allocate(c.size)));
        EXPECT_EQ(arena.mapped_bytes(), 2 * HugePageArena::kSlabBytes);
        for (char* p : taken) arena.deallocate(p, c.size);
        EXPECT_EQ(arena.mapped_bytes(), 0u);
    }
}

TEST(HugePageArena, FreedSlotsServeAgainAndIdleSlabsAreKeptUpToTheLimit) {
    HugePageArena arena(HugePageArena::kSlabBytes);
    void* first = arena.allocate(512 * KiB);
    void* second = arena.allocate(512 * KiB);
    arena.deallocate(first, 512 * KiB);
    EXPECT_EQ(arena.allocate(512 * KiB), first);

    // Two classes, two slabs; once both are idle one stays mapped.
    void* other = arena.allocate(64 * KiB);
    EXPECT_EQ(arena.mapped_bytes(), 2 * HugePageArena::kSlabBytes);
    arena.deallocate(first, 512 * KiB);
    arena.deallocate(second, 512 * KiB);
    EXPECT_EQ(arena.mapped_bytes(), 2 * HugePageArena::kSlabBytes);
    arena.deallocate(other, 64 * KiB);
    EXPECT_EQ(arena.mapped_bytes(), HugePageArena::kSlabBytes);
    // The kept slab serves its class without a new mapping.
    void* again = arena.allocate(512 * KiB);
    EXPECT_EQ(arena.mapped_bytes(), HugePageArena::kSlabBytes);
    arena.deallocate(again, 512 * KiB);
}

// How many of the pages of [address, address + bytes) the kernel backs.
std::size_t resident_pages(const void* address, std::size_t bytes) {
    std::vector<unsigned char> pages(bytes / 4096);
    if (::mincore(const_cast<void*>(address), bytes, pages.data()) != 0) return 0;
    return static_cast<std::size_t>(std::count_if(pages.begin(), pages.end(), [](unsigned char p) { return p & 1; }));
}

TEST(HugePageArena, ReservedSlabsAreBackedBeforeUseAndServeTheFirstSlots) {
    HugePageArena arena(2 * HugePageArena::kSlabBytes);
    // No more than the idle limit is reserved.
    arena.reserve_slabs(3);
    EXPECT_EQ(arena.mapped_bytes(), 2 * HugePageArena::kSlabBytes);
    // Two classes take the two reserved slabs without a new mapping, and
    // find every page backed before anything was written.
    void* big = arena.allocate(512 * KiB);
    void* small = arena.allocate(64 * KiB);
    EXPECT_EQ(arena.mapped_bytes(), 2 * HugePageArena::kSlabBytes);
    for (void* slot : {big, small}) {
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(slot) % HugePageArena::kHugePage, 0u);
        EXPECT_EQ(resident_pages(slot, HugePageArena::kSlabBytes), HugePageArena::kSlabBytes / 4096);
    }
    // A third class needs a slab of its own.
    void* third = arena.allocate(128 * KiB);
    EXPECT_EQ(arena.mapped_bytes(), 3 * HugePageArena::kSlabBytes);
    arena.deallocate(third, 128 * KiB);
    arena.deallocate(small, 64 * KiB);
    arena.deallocate(big, 512 * KiB);
    // Idle again: the limit holds as before.
    EXPECT_EQ(arena.mapped_bytes(), 2 * HugePageArena::kSlabBytes);
    arena.reserve_slabs(1);
    EXPECT_EQ(arena.mapped_bytes(), 2 * HugePageArena::kSlabBytes);

    HugePageArena keeps_nothing(0);
    keeps_nothing.reserve_slabs(1);
    EXPECT_EQ(keeps_nothing.mapped_bytes(), 0u);
}

TEST(HugePageArena, ReleasingIdleSlabsUnmapsFreeAndReservedOnesAndSparesSlabsInUse) {
    HugePageArena arena(4 * HugePageArena::kSlabBytes);
    arena.reserve_slabs(1);
    void* kept = arena.allocate(512 * KiB);
    void* freed = arena.allocate(64 * KiB);
    void* other = arena.allocate(128 * KiB);
    arena.deallocate(freed, 64 * KiB);
    arena.deallocate(other, 128 * KiB);
    // Within the idle limit: the free slabs stay mapped, with the slab in use.
    EXPECT_EQ(arena.mapped_bytes(), 3 * HugePageArena::kSlabBytes);
    arena.reserve_slabs(1);
    EXPECT_EQ(arena.mapped_bytes(), 4 * HugePageArena::kSlabBytes);

    arena.release_idle();
    EXPECT_EQ(arena.mapped_bytes(), HugePageArena::kSlabBytes);
    // The slot in use still holds its bytes, and its slab serves its class.
    std::memset(kept, 'k', 512 * KiB);
    void* again = arena.allocate(512 * KiB);
    EXPECT_EQ(arena.mapped_bytes(), HugePageArena::kSlabBytes);
    EXPECT_EQ(static_cast<char*>(kept)[512 * KiB - 1], 'k');
    arena.deallocate(again, 512 * KiB);
    arena.deallocate(kept, 512 * KiB);
    // Released, the idle count starts afresh: the limit still holds.
    EXPECT_EQ(arena.mapped_bytes(), HugePageArena::kSlabBytes);
    arena.release_idle();
    EXPECT_EQ(arena.mapped_bytes(), 0u);
    arena.reserve_slabs(5);
    EXPECT_EQ(arena.mapped_bytes(), 4 * HugePageArena::kSlabBytes);
}

TEST(HugePageArena, LargeSizesGetAlignedMappingsOfTheirOwn) {
    HugePageArena arena(0);
    const std::size_t size = 5 * MiB + 3;
    auto* p = static_cast<char*>(arena.allocate(size));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % HugePageArena::kHugePage, 0u);
    EXPECT_EQ(arena.mapped_bytes(), 6 * MiB);
    p[0] = 'a';
    p[size - 1] = 'z';
    arena.deallocate(p, size);
    EXPECT_EQ(arena.mapped_bytes(), 0u);
}

TEST(HugePageArena, OnlyTheFirstSlabsAreMarkedForHugePages) {
    if (!kernel_has_huge_pages()) GTEST_SKIP() << "no transparent huge pages here";
    // A huge-page fault may compact memory on the faulting thread: the bulk
    // beyond the first slabs, and large mappings, ask for none.
    HugePageArena arena(HugePageArena::kSlabBytes);
    arena.reserve_slabs(1);
    // A slab of each class: the reserved one, then three mapped on demand.
    const std::vector<std::size_t> first = {512 * KiB, 256 * KiB, 128 * KiB, 64 * KiB};
    std::vector<void*> held;
    for (const std::size_t size : first) {
        held.push_back(arena.allocate(size));
        EXPECT_NE(vm_flags_of(held.back()).find(" hg"), std::string::npos) << size << ": " << vm_flags_of(held.back());
    }
    ASSERT_EQ(arena.mapped_bytes(), HugePageArena::kHugeMappedBytes);
    void* beyond = arena.allocate(1 * MiB);
    void* large = arena.allocate(3 * MiB);
    EXPECT_EQ(vm_flags_of(beyond).find(" hg"), std::string::npos) << vm_flags_of(beyond);
    EXPECT_EQ(vm_flags_of(large).find(" hg"), std::string::npos) << vm_flags_of(large);
    for (std::size_t i = 0; i < first.size(); ++i) arena.deallocate(held[i], first[i]);
    arena.deallocate(beyond, 1 * MiB);
    arena.deallocate(large, 3 * MiB);
}

TEST(HugePageArena, ThreadsTakeAndFreeSlotsTogether) {
    HugePageArena arena(HugePageArena::kSlabBytes);
    std::vector<std::thread> threads;
    std::vector<int> bad(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::vector<char*> held;
            for (int round = 0; round < 200; ++round) {
                auto* p = static_cast<char*>(arena.allocate(256 * KiB));
                std::memset(p, t + 1, 256 * KiB);
                held.push_back(p);
                if (held.size() > 8) {
                    char* old = held.front();
                    held.erase(held.begin());
                    if (std::any_of(old, old + 256 * KiB, [&](char b) { return b != t + 1; })) ++bad[t];
                    arena.deallocate(old, 256 * KiB);
                }
            }
            for (char* p : held) arena.deallocate(p, 256 * KiB);
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(bad, std::vector<int>(4, 0));
    EXPECT_LE(arena.mapped_bytes(), HugePageArena::kSlabBytes);
}

TEST(PieceBuffer, KeepsItsBytesAsItGrowsFromTheHeapIntoTheArena) {
    PieceBuffer piece;
    std::string expected;
    for (int i = 0; expected.size() < 3 * MiB; ++i) {
        const std::string part(10'000 + i, static_cast<char>('a' + i % 26));
        piece.append(part);
        expected += part;
    }
    EXPECT_TRUE(std::string_view(piece) == expected);
    PieceBuffer copy = piece.substr(100 * KiB, 600 * KiB);
    EXPECT_TRUE(std::string_view(copy) == std::string_view(expected).substr(100 * KiB, 600 * KiB));
}

}  // namespace
}  // namespace cloudapi
