// Memory for the large byte buffers of replies (a reply's pieces, which a
// download keeps as its blocks), taken from slabs on 2 MiB bounds. A
// download fills up to its buffer pool's size in fresh memory before its
// first block is evicted; mapped 4 KiB at a time, that costs a page fault
// per 4 KiB, which on some virtual machines is dear enough to halve a
// loopback download's speed, so each new buffer has its pages mapped in one
// call (see buffer_pool.cpp).
//
// The first slabs (kHugeMappedBytes, as many as the pieces in flight of a
// few transfers fill, reused piece after piece) ask for transparent huge
// pages: a stream's copies into them run a tenth faster than into 4 KiB
// pages. Slabs mapped beyond them, the bulk that downloads fill once with
// the blocks they keep, do not: under the kernel's usual setting ("defrag"
// madvise) a huge-page fault compacts memory on the faulting thread, a
// transfer's, when no free 2 MiB page is at hand, as on a busy machine after
// a few large downloads (eight parallel downloads ran at half speed, with
// about a thousand compaction stalls a run).
//
// Sizes up to 2 MiB come in classes a sixty-fourth of their power of two
// apart (a string's room plus its terminator, 512 KiB + 1, takes a 528 KiB
// slot, not a 1 MiB one); each slab (8 MiB, on huge-page bounds) holds
// slots of one class. Larger sizes get a mapping of their own. Slabs whose
// slots are all free are kept up to a limit, then unmapped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace cloudapi::kit {

class HugePageArena {
public:
    static constexpr std::size_t kHugePage = std::size_t{2} << 20;
    static constexpr std::size_t kSlabBytes = 4 * kHugePage;
    static constexpr std::size_t kLargestSlot = kHugePage;
    static constexpr std::size_t kSmallestSlot = std::size_t{64} << 10;
    // While fewer bytes than this are mapped, a new slab asks for huge pages.
    static constexpr std::size_t kHugeMappedBytes = 4 * kSlabBytes;

    // Keeps up to `idle_limit` bytes of free slabs mapped.
    explicit HugePageArena(std::size_t idle_limit);
    ~HugePageArena();
    HugePageArena(const HugePageArena&) = delete;
    HugePageArena& operator=(const HugePageArena&) = delete;

    // Room for `size` bytes (at least kSmallestSlot, else the caller's heap
    // serves better); throws std::bad_alloc when the kernel gives no memory.
    void* allocate(std::size_t size);
    // `size` as given to allocate.
    void deallocate(void* pointer, std::size_t size);

    // Maps `count` slabs ahead of need and has the kernel back them at once (up to the idle
    // limit), for the first slabs that sizes up to kLargestSlot need. A
    // slab's first touch otherwise falls on the thread that first fills it,
    // a transfer's: milliseconds at the start of a download.
    void reserve_slabs(std::size_t count);

    // Unmaps every idle slab, reserved ones included, once no download
    // needs them: the idle limit only spares a busy process the mapping
    // and backing of new slabs.
    void release_idle();

    // The bytes of the slabs mapped, in use or idle.
    std::size_t mapped_bytes() const;

private:
    struct Slab {
        std::size_t slot_bytes = 0;
        std::size_t slot_count = 0;
        std::vector<std::uint32_t> free_slots;
    };

    static std::size_t slot_bytes_for(std::size_t size);
    std::uintptr_t new_slab(std::size_t slot_bytes);
    void release(std::map<std::uintptr_t, Slab>::iterator slab);

    const std::size_t idle_limit_;
    mutable std::mutex mutex_;
    // By base address.
    std::map<std::uintptr_t, Slab> slabs_;
    // By slot size: the slabs with a free slot.
    std::unordered_map<std::size_t, std::vector<std::uintptr_t>> partial_;
    // Slabs mapped and backed by reserve_slabs, not yet given a slot size.
    std::vector<std::uintptr_t> reserved_;
    std::size_t mapped_bytes_ = 0;
    std::size_t idle_bytes_ = 0;
};

// The arena of the process's piece and block buffers.
HugePageArena& piece_arena();

}  // namespace cloudapi::kit
