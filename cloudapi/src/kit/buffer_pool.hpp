// Large byte buffers kept for reuse. Downloaded bytes pass through buffers
// of a few hundred KiB that live for a moment (a reply's pieces) or until
// they are evicted (a download's blocks); handing them from the one to the
// next keeps their pages mapped, where a fresh allocation per piece would
// fault in every page again.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "kit/piece_buffer.hpp"

namespace cloudapi::kit {

class BufferPool {
public:
    // Keeps buffers of at least `min_capacity` bytes, `max_bytes` in all.
    BufferPool(std::size_t min_capacity, std::size_t max_bytes);
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    // An empty buffer with room for `capacity` bytes: a kept one when one
    // is large enough, else a new one.
    PieceBuffer take(std::size_t capacity);
    // Keeps `buffer` for a later take when it is large enough and there is
    // room; frees it otherwise.
    void give(PieceBuffer buffer);
    // The bytes of the buffers kept.
    std::size_t kept_bytes() const;
    // Frees every kept buffer (once no download needs them).
    void release_all();

private:
    const std::size_t min_capacity_;
    const std::size_t max_bytes_;
    mutable std::mutex mutex_;
    std::vector<PieceBuffer> kept_;
    std::size_t kept_bytes_ = 0;
};

// The process's pool of body and block buffers.
BufferPool& piece_buffers();

}  // namespace cloudapi::kit
