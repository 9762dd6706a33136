#include "kit/huge_page_arena.hpp"

#include <algorithm>
#include <bit>
#include <new>

#include <sys/mman.h>

namespace cloudapi::kit {

namespace {

constexpr std::size_t kPage = 4096;

std::size_t round_up(std::size_t value, std::size_t step) { return (value + step - 1) / step * step; }

// `bytes` (a multiple of the huge page) of fresh memory on a huge-page
// bound, marked for huge pages when `huge`; throws std::bad_alloc.
std::uintptr_t map_aligned(std::size_t bytes, bool huge) {
    const std::size_t align = HugePageArena::kHugePage;
    void* raw = ::mmap(nullptr, bytes + align, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t base = round_up(start, align);
    if (base > start) ::munmap(raw, base - start);
    const std::uintptr_t tail = start + bytes + align - (base + bytes);
    if (tail > 0) ::munmap(reinterpret_cast<void*>(base + bytes), tail);
    // Kernels without transparent huge pages refuse the advice: the memory
    // is plain memory then.
    if (huge) ::madvise(reinterpret_cast<void*>(base), bytes, MADV_HUGEPAGE);
    return base;
}

void unmap(std::uintptr_t base, std::size_t bytes) { ::munmap(reinterpret_cast<void*>(base), bytes); }

// Has the kernel back `bytes` at `base` now. Kernels before 5.14 do not
// know the advice; a write to every page does the same there.
void populate(std::uintptr_t base, std::size_t bytes) {
    if (::madvise(reinterpret_cast<void*>(base), bytes, MADV_POPULATE_WRITE) == 0) return;
    for (std::size_t at = 0; at < bytes; at += kPage) {
        *reinterpret_cast<volatile char*>(base + at) = 0;
    }
}

}  // namespace

HugePageArena::HugePageArena(std::size_t idle_limit) : idle_limit_(idle_limit) {}

HugePageArena::~HugePageArena() {
    for (const auto& [base, slab] : slabs_) unmap(base, kSlabBytes);
    for (const std::uintptr_t base : reserved_) unmap(base, kSlabBytes);
}

void HugePageArena::reserve_slabs(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        {
            std::lock_guard lock(mutex_);
            if (idle_bytes_ + kSlabBytes > idle_limit_) return;
            // Counted before the work, which runs unlocked, so that two
            // callers cannot pass the limit together.
            idle_bytes_ += kSlabBytes;
            mapped_bytes_ += kSlabBytes;
        }
        std::uintptr_t base = 0;
        try {
            base = map_aligned(kSlabBytes, true);
        } catch (const std::bad_alloc&) {
            std::lock_guard lock(mutex_);
            idle_bytes_ -= kSlabBytes;
            mapped_bytes_ -= kSlabBytes;
            return;
        }
        populate(base, kSlabBytes);
        std::lock_guard lock(mutex_);
        reserved_.push_back(base);
    }
}

std::size_t HugePageArena::slot_bytes_for(std::size_t size) {
    const std::size_t step = std::max(kPage, std::bit_ceil(size) / 64);
    return round_up(size, step);
}

std::uintptr_t HugePageArena::new_slab(std::size_t slot_bytes) {
    std::uintptr_t base = 0;
    if (reserved_.empty()) {
        base = map_aligned(kSlabBytes, mapped_bytes_ < kHugeMappedBytes);
        mapped_bytes_ += kSlabBytes;
        idle_bytes_ += kSlabBytes;
    } else {
        base = reserved_.back();
        reserved_.pop_back();
    }
    Slab slab;
    slab.slot_bytes = slot_bytes;
    slab.slot_count = kSlabBytes / slot_bytes;
    // Slot 0 first: the slab's memory is touched from its start.
    slab.free_slots.reserve(slab.slot_count);
    for (std::size_t i = slab.slot_count; i-- > 0;) slab.free_slots.push_back(static_cast<std::uint32_t>(i));
    slabs_.emplace(base, std::move(slab));
    partial_[slot_bytes].push_back(base);
    return base;
}

void* HugePageArena::allocate(std::size_t size) {
    if (size > kLargestSlot) {
        const std::size_t bytes = round_up(size, kHugePage);
        // Rare, and held for long: plain pages (see the header).
        const std::uintptr_t base = map_aligned(bytes, false);
        std::lock_guard lock(mutex_);
        mapped_bytes_ += bytes;
        return reinterpret_cast<void*>(base);
    }
    const std::size_t slot_bytes = slot_bytes_for(std::max(size, kSmallestSlot));
    std::lock_guard lock(mutex_);
    auto& partial = partial_[slot_bytes];
    const std::uintptr_t base = partial.empty() ? new_slab(slot_bytes) : partial.back();
    Slab& slab = slabs_.at(base);
    if (slab.free_slots.size() == slab.slot_count) idle_bytes_ -= kSlabBytes;
    const std::uint32_t slot = slab.free_slots.back();
    slab.free_slots.pop_back();
    if (slab.free_slots.empty()) partial.pop_back();
    return reinterpret_cast<void*>(base + slot * slab.slot_bytes);
}

void HugePageArena::deallocate(void* pointer, std::size_t size) {
    const auto address = reinterpret_cast<std::uintptr_t>(pointer);
    if (size > kLargestSlot) {
        const std::size_t bytes = round_up(size, kHugePage);
        unmap(address, bytes);
        std::lock_guard lock(mutex_);
        mapped_bytes_ -= bytes;
        return;
    }
    std::lock_guard lock(mutex_);
    auto it = std::prev(slabs_.upper_bound(address));
    Slab& slab = it->second;
    if (slab.free_slots.empty()) partial_[slab.slot_bytes].push_back(it->first);
    slab.free_slots.push_back(static_cast<std::uint32_t>((address - it->first) / slab.slot_bytes));
    if (slab.free_slots.size() < slab.slot_count) return;
    idle_bytes_ += kSlabBytes;
    if (idle_bytes_ > idle_limit_) release(it);
}

void HugePageArena::release(std::map<std::uintptr_t, Slab>::iterator slab) {
    std::erase(partial_[slab->second.slot_bytes], slab->first);
    unmap(slab->first, kSlabBytes);
    slabs_.erase(slab);
    mapped_bytes_ -= kSlabBytes;
    idle_bytes_ -= kSlabBytes;
}

void HugePageArena::release_idle() {
    std::lock_guard lock(mutex_);
    for (auto it = slabs_.begin(); it != slabs_.end();) {
        const auto next = std::next(it);
        if (it->second.free_slots.size() == it->second.slot_count) release(it);
        it = next;
    }
    for (const std::uintptr_t base : reserved_) unmap(base, kSlabBytes);
    mapped_bytes_ -= reserved_.size() * kSlabBytes;
    idle_bytes_ -= reserved_.size() * kSlabBytes;
    reserved_.clear();
}

std::size_t HugePageArena::mapped_bytes() const {
    std::lock_guard lock(mutex_);
    return mapped_bytes_;
}

HugePageArena& piece_arena() {
    // Kept for the process's life: buffers may be freed during static
    // destruction. Two slabs stay mapped when idle, enough for the pieces in
    // flight of a download between its blocks' evictions.
    static auto* arena = new HugePageArena(2 * HugePageArena::kSlabBytes);
    return *arena;
}

}  // namespace cloudapi::kit
