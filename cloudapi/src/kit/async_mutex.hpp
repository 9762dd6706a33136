// A one-permit asynchronous lock, held across awaits (I/O) where a thread
// lock must not be. First come, first served; cancel-safe (see
// AsyncSemaphore, which it is built on).
#pragma once

#include <optional>

#include "kit/async_semaphore.hpp"
#include "kit/task.hpp"

namespace cloudapi::kit {

class AsyncMutex {
public:
    // Holds the lock until destroyed or unlock() is called.
    class Guard {
    public:
        Guard() = default;
        explicit operator bool() const { return static_cast<bool>(permit_); }
        void unlock() { permit_.release(); }

    private:
        friend class AsyncMutex;
        explicit Guard(SemaphorePermit permit) : permit_(std::move(permit)) {}
        SemaphorePermit permit_;
    };

    AsyncMutex();

    // Waits for the lock; cancelling the wait throws
    // boost::system::system_error (operation_aborted) and loses nobody's turn.
    Task<Guard> lock();
    std::optional<Guard> try_lock();
    bool is_locked() const;
    // Tasks waiting for the lock.
    std::size_t waiters() const;

private:
    AsyncSemaphore permits_;
};

using AsyncMutexGuard = AsyncMutex::Guard;

}  // namespace cloudapi::kit
