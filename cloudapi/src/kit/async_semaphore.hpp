// A counting semaphore for tasks. Waiters are served strictly in the order
// they asked: a waiter at the head that wants more permits than are free
// holds back the ones behind it, so large requests are never starved.
// Cancel-safe: a waiter cancelled through its cancellation slot leaves the
// queue, and the permits it would have got go to the next in line; permits
// handed over to a waiter that is never resumed are given back when the
// pending completion is destroyed.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "kit/task.hpp"

namespace cloudapi::kit {

namespace detail {
struct SemaphoreState;
}

// Permits held by one owner; given back on destruction.
class SemaphorePermit {
public:
    SemaphorePermit() = default;
    SemaphorePermit(SemaphorePermit&& other) noexcept;
    SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
    SemaphorePermit(const SemaphorePermit&) = delete;
    SemaphorePermit& operator=(const SemaphorePermit&) = delete;
    ~SemaphorePermit();

    std::size_t count() const { return count_; }
    explicit operator bool() const { return count_ != 0; }
    // Gives the permits back now.
    void release();

private:
    friend struct detail::SemaphoreState;
    SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count);

    std::shared_ptr<detail::SemaphoreState> state_;
    std::size_t count_ = 0;
};

class AsyncSemaphore {
public:
    explicit AsyncSemaphore(std::size_t permits);
    AsyncSemaphore(const AsyncSemaphore&) = delete;
    AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

    // Waits until `n` permits are free and it is this caller's turn.
    // `n` must be at least 1 and never more than the semaphore can hold.
    // Cancelling the wait throws boost::system::system_error (operation_aborted).
    Task<SemaphorePermit> acquire(std::size_t n = 1);
    // Takes `n` permits only when they are free and nobody waits.
    std::optional<SemaphorePermit> try_acquire(std::size_t n = 1);
    // Adds permits for good (for example a raised limit).
    void add_permits(std::size_t n);

    std::size_t available() const;
    std::size_t waiters() const;

private:
    std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace cloudapi::kit
