// A reader-writer spin lock in four bytes, for the per-cell locks of records
// that exist by the million (std::shared_mutex takes 56).
//
// Readers share the lock, a writer excludes everyone. Writers are preferred:
// once a writer is waiting, no new reader gets in, so a steady stream of
// readers cannot starve it. Waiters spin with the processor's pause hint and
// then yield their time slice.
//
// Meets the Lockable and SharedLockable requirements, so std::unique_lock,
// std::shared_lock and std::scoped_lock work with it.
//
// It is meant for short critical sections (copying a field, swapping a
// value). It is never held across a co_await or any other wait: a coroutine
// suspended with it held would make every other thread spin until it resumes.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace cloudapi::kit {

class RwSpinLock {
public:
    RwSpinLock() noexcept = default;
    RwSpinLock(const RwSpinLock&) = delete;
    RwSpinLock& operator=(const RwSpinLock&) = delete;

    void lock() noexcept {
        Backoff backoff;
        for (;;) {
            std::uint32_t s = state_.load(std::memory_order_relaxed);
            if ((s & ~kWriterWaiting) == 0) {
                // Free (perhaps with writers queued, ourselves among them):
                // take it, which also clears the waiting flag; other waiting
                // writers set it again on their next turn.
                if (state_.compare_exchange_weak(s, kWriter, std::memory_order_acquire,
                                                 std::memory_order_relaxed)) {
                    return;
                }
                continue;
            }
            if ((s & kWriterWaiting) == 0) {
                state_.fetch_or(kWriterWaiting, std::memory_order_relaxed);
            }
            backoff.pause();
        }
    }

    bool try_lock() noexcept {
        std::uint32_t s = state_.load(std::memory_order_relaxed);
        return (s & ~kWriterWaiting) == 0 &&
               state_.compare_exchange_strong(s, kWriter, std::memory_order_acquire,
                                              std::memory_order_relaxed);
    }

    void unlock() noexcept { state_.fetch_and(~kWriter, std::memory_order_release); }

    void lock_shared() noexcept {
        Backoff backoff;
        while (!try_lock_shared()) {
            backoff.pause();
        }
    }

    // Fails only while a writer holds the lock or waits for it; a change in
    // the number of readers does not make it fail.
    bool try_lock_shared() noexcept {
        std::uint32_t s = state_.load(std::memory_order_relaxed);
        while ((s & (kWriter | kWriterWaiting)) == 0) {
            if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
                return true;
            }
        }
        return false;
    }

    void unlock_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }

private:
    // Bit 31: a writer holds the lock. Bit 30: a writer waits for it.
    // Bits 0-29: the number of readers holding it.
    static constexpr std::uint32_t kWriter = 1u << 31;
    static constexpr std::uint32_t kWriterWaiting = 1u << 30;

    class Backoff {
    public:
        void pause() noexcept {
            if (spins_ < kSpinLimit) {
                for (std::uint32_t i = 0; i < (1u << spins_); ++i) {
                    cpu_relax();
                }
                ++spins_;
            } else {
                std::this_thread::yield();
            }
        }

    private:
        // 1 + 2 + ... + 64 pause hints before the first yield.
        static constexpr std::uint32_t kSpinLimit = 7;
        std::uint32_t spins_ = 0;

        static void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
            asm volatile("yield" ::: "memory");
#else
            std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
        }
    };

    std::atomic<std::uint32_t> state_{0};
};

static_assert(sizeof(RwSpinLock) == 4);

}  // namespace cloudapi::kit
