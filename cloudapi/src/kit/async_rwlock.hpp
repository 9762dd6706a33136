// An asynchronous reader-writer lock. Fair: requests are served in the order
// they came, so a waiting writer holds back readers that come after it and is
// never starved. Cancel-safe like AsyncSemaphore, which it is built on (a
// reader takes one permit, a writer all of them).
#pragma once

#include <cstddef>
#include <optional>

#include "kit/async_semaphore.hpp"
#include "kit/task.hpp"

namespace cloudapi::kit {

class AsyncRwLock {
public:
    class ReadGuard {
    public:
        ReadGuard() = default;
        explicit operator bool() const { return static_cast<bool>(permit_); }
        void unlock() { permit_.release(); }

    private:
        friend class AsyncRwLock;
        explicit ReadGuard(SemaphorePermit permit) : permit_(std::move(permit)) {}
        SemaphorePermit permit_;
    };

    class WriteGuard {
    public:
        WriteGuard() = default;
        explicit operator bool() const { return static_cast<bool>(permit_); }
        void unlock() { permit_.release(); }

    private:
        friend class AsyncRwLock;
        explicit WriteGuard(SemaphorePermit permit) : permit_(std::move(permit)) {}
        SemaphorePermit permit_;
    };

    // Readers that may hold the lock at once.
    static constexpr std::size_t kMaxReaders = std::size_t{1} << 30;

    AsyncRwLock();

    Task<ReadGuard> read();
    Task<WriteGuard> write();
    std::optional<ReadGuard> try_read();
    std::optional<WriteGuard> try_write();
    // Readers and writers waiting.
    std::size_t waiters() const;

private:
    AsyncSemaphore permits_;
};

}  // namespace cloudapi::kit
