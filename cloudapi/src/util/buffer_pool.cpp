/*
 * Recycles large string allocations. A returned buffer is kept while the sum of kept capacities
 * stays within the limit, and a request gets a kept one that is big enough or a new one. One mutex
 * guards the list and its byte total, which must change together.
 */
#include "util/buffer_pool.hpp"

#include <utility>

namespace cloudapi {

BufferPool::BufferPool(std::size_t min_capacity, std::size_t max_bytes)
    : min_capacity_(min_capacity), max_bytes_(max_bytes) {}

std::string BufferPool::take(std::size_t capacity) {
    std::string out;
    {
        std::lock_guard lock(mutex_);
        for (std::size_t i = kept_.size(); i-- > 0;) {
            if (kept_[i].capacity() < capacity) continue;
            out = std::move(kept_[i]);
            // The last buffer fills the gap, so no others shift; the check avoids moving the last
            // one onto itself.
            if (i + 1 != kept_.size()) kept_[i] = std::move(kept_.back());
            kept_.pop_back();
            kept_bytes_ -= out.capacity();
            break;
        }
    }
    out.clear();
    // Allocates only when no kept buffer fitted, and by then the lock is released.
    out.reserve(capacity);
    return out;
}

void BufferPool::give(std::string buffer) {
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

BufferPool& piece_buffers() {
    // Enough for the pieces in flight of a few transfers at once.
    static BufferPool pool(256 * 1024, 16 * 1024 * 1024);
    return pool;
}

}  // namespace cloudapi
