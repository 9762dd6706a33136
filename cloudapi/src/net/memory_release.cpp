/*
 * Trims the heap at once when the last trim is at least a second old, and otherwise arms one timer
 * for the end of that second. Two process-wide atomics coordinate callers on different threads.
 */
#include "net/memory_release.hpp"

#include <atomic>
#include <chrono>
#include <memory>

#include <malloc.h>

#include <boost/asio/steady_timer.hpp>

namespace cloudapi::net {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kGap = std::chrono::seconds(1);

std::atomic<Clock::rep> last_trim{0};
std::atomic<bool> trim_scheduled{false};

void release_free_memory() {
    // Stamped before the slow walk, so calls arriving during it queue a delayed trim instead of
    // starting another.
    last_trim.store(Clock::now().time_since_epoch().count());
    ::malloc_trim(0);
}

}  // namespace

void release_freed_memory(const boost::asio::any_io_executor& executor) {
    auto last = Clock::time_point(Clock::duration(last_trim.load()));
    auto now = Clock::now();
    if (last.time_since_epoch().count() == 0 || now - last >= kGap) {
        release_free_memory();
        return;
    }
    if (trim_scheduled.exchange(true)) return;
    auto timer = std::make_shared<boost::asio::steady_timer>(executor, last + kGap);
    // The handler holds the timer, which would otherwise be destroyed on return and cancel the
    // wait.
    timer->async_wait([timer](const boost::system::error_code&) {
        trim_scheduled.store(false);
        release_free_memory();
    });
}

}  // namespace cloudapi::net
