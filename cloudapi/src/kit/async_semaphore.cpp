/*
 * Hands out counted permits in order of arrival. The free count and the waiter list share one
 * mutex: a request is met at once if nobody waits and enough permits are free, otherwise it
 * queues. Permits return through SemaphorePermit's release or add_permits(), and each return
 * serves the queue from its head.
 */
#include "kit/async_semaphore.hpp"

#include <list>
#include <mutex>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "kit/wait_queue.hpp"

namespace cloudapi::kit {

namespace detail {

struct SemaphoreState : std::enable_shared_from_this<SemaphoreState> {
    using Signature = void(boost::system::error_code, SemaphorePermit);
    using Waiters = WaitList<Signature, std::size_t>;

    explicit SemaphoreState(std::size_t permits) : available(permits) {}

    // Only builds the handle: the caller must already have subtracted n from available, or its
    // release would add permits that never existed.
    SemaphorePermit permit(std::size_t n) { return SemaphorePermit(shared_from_this(), n); }

    // Under the mutex: serves waiters from the head while their requests fit.
    // The permits are inside the completion, so a completion destroyed unrun
    // gives them back.
    void grant() {
        // With 3 free and requests for 2, 2 and 1 waiting, the first is served, and the second
        // stops the loop with 1 left; the last waits although it would fit.
        while (!waiters.empty() && waiters.front().payload <= available) {
            auto node = waiters.pop_front();
            available -= node->payload;
            node->complete(boost::system::error_code{}, permit(node->payload));
        }
    }

    bool try_take(std::size_t n) {
        // Needs the mutex held. A newcomer may not pass the queue, or a large request could
        // starve.
        if (!waiters.empty() || available < n) return false;
        available -= n;
        return true;
    }

    void give_back(std::size_t n) {
        std::lock_guard lock(mutex);
        available += n;
        grant();
    }

    // A cancelled waiter leaves; the ones behind it may fit now.
    void withdraw(Waiters::Node& node) {
        std::lock_guard lock(mutex);
        // If grant() served the node first, that completion stands and nothing is given back here.
        if (!waiters.erase(node)) return;
        node.complete(cancelled_error(), SemaphorePermit());
        grant();
    }

    mutable std::mutex mutex;
    std::size_t available;
    Waiters waiters;
};

auto async_acquire(std::shared_ptr<SemaphoreState> state, std::size_t n) {
    auto initiate = [state = std::move(state), n](auto handler) {
        std::lock_guard lock(state->mutex);
        if (state->try_take(n)) {
            post_completion(std::move(handler), boost::system::error_code{}, state->permit(n));
            return;
        }
        auto node = state->waiters.push_back(n, std::move(handler));
        withdraw_on_cancel(state, node);
    };
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, SemaphoreState::Signature>(
        std::move(initiate), boost::asio::use_awaitable);
}

}  // namespace detail

SemaphorePermit::SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count)
    : state_(std::move(state)), count_(count) {}

// The zeroed count keeps the moved-from permit from returning the same permits again.
SemaphorePermit::SemaphorePermit(SemaphorePermit&& other) noexcept
    : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
    if (this != &other) {
        // Gives back the permits held so far, which would be lost if overwritten.
        release();
        state_ = std::move(other.state_);
        count_ = std::exchange(other.count_, 0);
    }
    return *this;
}

SemaphorePermit::~SemaphorePermit() { release(); }

void SemaphorePermit::release() {
    // Zeroing the count makes a second release do nothing; an empty permit never touches its null
    // state. give_back() locks the mutex, so the caller must not hold it.
    if (count_ != 0) state_->give_back(std::exchange(count_, 0));
    state_.reset();
}

AsyncSemaphore::AsyncSemaphore(std::size_t permits)
    : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

std::optional<SemaphorePermit> AsyncSemaphore::try_acquire(std::size_t n) {
    std::lock_guard lock(state_->mutex);
    if (!state_->try_take(n)) return std::nullopt;
    return state_->permit(n);
}

Task<SemaphorePermit> AsyncSemaphore::acquire(std::size_t n) {
    // Avoids suspending when permits are free; async_acquire tries once more under the lock, as
    // some may return in between.
    if (auto permit = try_acquire(n)) co_return std::move(*permit);
    co_return co_await detail::async_acquire(state_, n);
}

void AsyncSemaphore::add_permits(std::size_t n) { state_->give_back(n); }

std::size_t AsyncSemaphore::available() const {
    std::lock_guard lock(state_->mutex);
    return state_->available;
}

std::size_t AsyncSemaphore::waiters() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
}

}  // namespace cloudapi::kit
