#include "kit/async_rwlock.hpp"

namespace cloudapi::kit {

AsyncRwLock::AsyncRwLock() : permits_(kMaxReaders) {}

Task<AsyncRwLock::ReadGuard> AsyncRwLock::read() { co_return ReadGuard(co_await permits_.acquire(1)); }

Task<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
    // With three readers in, kMaxReaders - 3 permits are free, so the writer waits until all three
    // are returned.
    co_return WriteGuard(co_await permits_.acquire(kMaxReaders));
}

std::size_t AsyncRwLock::waiters() const { return permits_.waiters(); }

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
    // Fails behind a waiting writer too, even with permits free, because the semaphore lets no
    // request pass its queue.
    if (auto permit = permits_.try_acquire(1)) return ReadGuard(std::move(*permit));
    return std::nullopt;
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
    if (auto permit = permits_.try_acquire(kMaxReaders)) return WriteGuard(std::move(*permit));
    return std::nullopt;
}

}  // namespace cloudapi::kit
