// Response bytes queued (or promised to a handler) on all streams of one
// HTTP/2 connection. A handler's write waits while the budget is spent, so
// that a peer opening many streams and reading none of them (a zero flow
// control window) pins a bounded amount of memory. Bytes going out give
// their share back; writers that found the budget spent are then woken.
//
// Taken and given back under different streams' locks, possibly on
// different threads: a writer marks itself starved before it looks at the
// budget, and the side giving bytes back looks for that mark after it gave
// them, so one of the two always sees the other.
#pragma once

#include <atomic>
#include <cstddef>

namespace cloudapi::net {

class Http2SendBudget {
public:
    explicit Http2SendBudget(std::size_t limit) : limit_(limit) {}

    // Whether `size` more bytes fit (always, when nothing is queued); when
    // they do not, the caller is marked as a writer about to wait.
    bool has_room(std::size_t size) {
        if (fits(size)) return true;
        starved_.store(true);
        return fits(size);
    }
    void take(std::size_t size) {
        auto now = queued_.fetch_add(size) + size;
        auto peak = peak_.load();
        while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
        }
    }
    // Gives `size` bytes back; true when writers may wait for them (the
    // caller wakes every stream's writer).
    bool give_back(std::size_t size) {
        if (size == 0) return false;
        queued_.fetch_sub(size);
        return starved_.exchange(false);
    }
    std::size_t queued() const { return queued_.load(); }
    // The most that was queued at once.
    std::size_t peak() const { return peak_.load(); }

private:
    bool fits(std::size_t size) const {
        auto queued = queued_.load();
        return queued == 0 || queued + size <= limit_;
    }

    const std::size_t limit_;
    std::atomic<std::size_t> queued_{0};
    std::atomic<std::size_t> peak_{0};
    std::atomic<bool> starved_{false};
};

}  // namespace cloudapi::net
