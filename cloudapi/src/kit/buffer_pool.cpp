#include "kit/buffer_pool.hpp"

#include <cstdint>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

namespace cloudapi::kit {

BufferPool::BufferPool(std::size_t min_capacity, std::size_t max_bytes)
    : min_capacity_(min_capacity), max_bytes_(max_bytes) {}

namespace {

// Maps the pages of a new buffer in one call: its first bytes would
// otherwise fault them in one by one, which costs more than the copy that
// fills them (a trap each, very dear under some hypervisors). Kernels
// without the call leave the pages to fault in as usual.
void map_pages(PieceBuffer& buffer) {
    static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
    const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
    const std::uintptr_t end = (begin + buffer.capacity()) & ~(page - 1);
    if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
}

}  // namespace

PieceBuffer BufferPool::take(std::size_t capacity) {
    PieceBuffer out;
    {
        std::lock_guard lock(mutex_);
        for (std::size_t i = kept_.size(); i-- > 0;) {
            if (kept_[i].capacity() < capacity) continue;
            out = std::move(kept_[i]);
            if (i + 1 != kept_.size()) kept_[i] = std::move(kept_.back());
            kept_.pop_back();
            kept_bytes_ -= out.capacity();
            break;
        }
    }
    out.clear();
    if (out.capacity() < capacity) {
        out.reserve(capacity);
        map_pages(out);
    }
    return out;
}

void BufferPool::give(PieceBuffer buffer) {
    const std::size_t capacity = buffer.capacity();
    if (capacity < min_capacity_) return;
    {
        std::lock_guard lock(mutex_);
        if (kept_bytes_ + capacity <= max_bytes_) {
            kept_bytes_ += capacity;
            kept_.push_back(std::move(buffer));
            return;
        }
    }
    // No room: freed here, outside the lock.
}

std::size_t BufferPool::kept_bytes() const {
    std::lock_guard lock(mutex_);
    return kept_bytes_;
}

void BufferPool::release_all() {
    std::vector<PieceBuffer> freed;
    {
        std::lock_guard lock(mutex_);
        freed.swap(kept_);
        kept_bytes_ = 0;
    }
    // Freed here, outside the lock.
}

BufferPool& piece_buffers() {
    // Enough for the pieces in flight of a few transfers at once.
    static BufferPool pool(256 * 1024, 16 * 1024 * 1024);
    return pool;
}

}  // namespace cloudapi::kit
