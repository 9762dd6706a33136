// The byte string of a reply's pieces and a download's blocks: a string
// whose large rooms come from the huge-page arena (see huge_page_arena.hpp),
// small ones from the heap.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "kit/huge_page_arena.hpp"

namespace cloudapi::kit {

template <class T>
struct PieceAllocator {
    using value_type = T;

    PieceAllocator() noexcept = default;
    template <class U>
    PieceAllocator(const PieceAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        const std::size_t bytes = count * sizeof(T);
        if (bytes < HugePageArena::kSmallestSlot) return std::allocator<T>().allocate(count);
        return static_cast<T*>(piece_arena().allocate(bytes));
    }

    void deallocate(T* pointer, std::size_t count) noexcept {
        const std::size_t bytes = count * sizeof(T);
        if (bytes < HugePageArena::kSmallestSlot) {
            std::allocator<T>().deallocate(pointer, count);
            return;
        }
        piece_arena().deallocate(pointer, bytes);
    }

    friend bool operator==(const PieceAllocator&, const PieceAllocator&) noexcept { return true; }
};

using PieceBuffer = std::basic_string<char, std::char_traits<char>, PieceAllocator<char>>;

}  // namespace cloudapi::kit
