// A block of fields that most records never use, allocated on first use.
//
// The pointer is published with one compare-and-swap, so several threads
// may ask for the block at once: one allocation wins and the others are
// freed unused. Once allocated, the block lives as long as its owner, so a
// reference handed out stays valid.
#pragma once

#include <atomic>
#include <memory>

namespace cloudapi::vfs::entry {

template <class T>
class LazyBlock {
public:
    LazyBlock() = default;
    LazyBlock(const LazyBlock&) = delete;
    LazyBlock& operator=(const LazyBlock&) = delete;
    ~LazyBlock() { delete block_.load(std::memory_order_acquire); }

    // The block when it exists; null before its first use.
    T* find() const { return block_.load(std::memory_order_acquire); }

    // The block, allocating it when it does not exist yet.
    T& get() {
        if (T* existing = find()) return *existing;
        auto fresh = std::make_unique<T>();
        T* expected = nullptr;
        if (block_.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
            return *fresh.release();
        }
        return *expected;
    }

private:
    std::atomic<T*> block_{nullptr};
};

}  // namespace cloudapi::vfs::entry
