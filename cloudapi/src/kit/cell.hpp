// One mutable field of a shared record together with its own small lock.
//
// Records shared between tasks keep each mutable field in a Cell, so that a
// reader of one field never waits for a writer of another. The functions
// passed to with_read/with_write run under the lock: keep them short, never
// co_await or block in them, and never touch the same cell from inside them.
#pragma once

#include <type_traits>
#include <utility>

#include "kit/rw_spinlock.hpp"

namespace cloudapi::kit {

template <class T>
class Cell {
public:
    Cell() = default;
    explicit Cell(T value) : value_(std::move(value)) {}
    Cell(const Cell&) = delete;
    Cell& operator=(const Cell&) = delete;

    // A copy of the value, taken under the read lock.
    T get() const {
        SharedGuard guard(lock_);
        return value_;
    }

    void set(T value) {
        {
            UniqueGuard guard(lock_);
            std::swap(value_, value);
        }
        // The old value is destroyed here, after the lock is released.
    }

    // Calls fn(const T&) under the read lock and returns what it returns.
    template <class Fn>
    std::invoke_result_t<Fn, const T&> with_read(Fn&& fn) const {
        SharedGuard guard(lock_);
        return std::forward<Fn>(fn)(std::as_const(value_));
    }

    // Calls fn(T&) under the write lock and returns what it returns.
    template <class Fn>
    std::invoke_result_t<Fn, T&> with_write(Fn&& fn) {
        UniqueGuard guard(lock_);
        return std::forward<Fn>(fn)(value_);
    }

private:
    // Exception-safe guards without pulling in <mutex>/<shared_mutex>.
    struct SharedGuard {
        explicit SharedGuard(RwSpinLock& l) : lock(l) { lock.lock_shared(); }
        ~SharedGuard() { lock.unlock_shared(); }
        RwSpinLock& lock;
    };
    struct UniqueGuard {
        explicit UniqueGuard(RwSpinLock& l) : lock(l) { lock.lock(); }
        ~UniqueGuard() { lock.unlock(); }
        RwSpinLock& lock;
    };

    mutable RwSpinLock lock_;
    T value_{};
};

}  // namespace cloudapi::kit
