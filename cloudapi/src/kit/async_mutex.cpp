/*
 * Builds the lock on a semaphore with a single permit: whoever owns the Guard around it holds the
 * lock, and zero available permits means locked.
 */
#include "kit/async_mutex.hpp"

namespace cloudapi::kit {

AsyncMutex::AsyncMutex() : permits_(1) {}

Task<AsyncMutex::Guard> AsyncMutex::lock() { co_return Guard(co_await permits_.acquire(1)); }

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    if (auto permit = permits_.try_acquire(1)) return Guard(std::move(*permit));
    return std::nullopt;
}

bool AsyncMutex::is_locked() const { return permits_.available() == 0; }

std::size_t AsyncMutex::waiters() const { return permits_.waiters(); }

}  // namespace cloudapi::kit
