/*
 * Keeps a flag and a list of suspended waiters under one mutex. A wait returns at once if the flag
 * is up; otherwise async_wait checks it again under the lock before joining the list. set() raises
 * the flag and completes the list under that same lock, so no wake-up is lost between check and
 * enqueue.
 */
#include "kit/async_event.hpp"

#include <mutex>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "kit/wait_queue.hpp"

namespace cloudapi::kit {

struct AsyncEvent::State {
    using Signature = void(boost::system::error_code);
    using Waiters = detail::WaitList<Signature, std::monostate>;

    void withdraw(Waiters::Node& node) {
        std::lock_guard lock(mutex);
        // A node that set() has already taken is no longer in the list, so it is not completed
        // twice.
        if (waiters.erase(node)) node.complete(detail::cancelled_error());
    }

    mutable std::mutex mutex;
    bool set = false;
    Waiters waiters;
};

namespace {

auto async_wait(std::shared_ptr<AsyncEvent::State> state) {
    auto initiate = [state = std::move(state)](auto handler) {
        std::lock_guard lock(state->mutex);
        if (state->set) {
            detail::post_completion(std::move(handler), boost::system::error_code{});
            return;
        }
        auto node = state->waiters.push_back(std::monostate{}, std::move(handler));
        // Still under the lock, so set() on another thread cannot take the node before its
        // cancellation is hooked up.
        detail::withdraw_on_cancel(state, node);
    };
    return boost::asio::async_initiate<const decltype(boost::asio::as_tuple(boost::asio::use_awaitable))&,
                                       AsyncEvent::State::Signature>(
        std::move(initiate), boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace

AsyncEvent::AsyncEvent() : state_(std::make_shared<State>()) {}

void AsyncEvent::set() {
    std::lock_guard lock(state_->mutex);
    state_->set = true;
    for (auto& node : state_->waiters.take_all())
        node->complete(boost::system::error_code{});
}

bool AsyncEvent::is_set() const {
    std::lock_guard lock(state_->mutex);
    return state_->set;
}

Task<void> AsyncEvent::wait() {
    const bool set = co_await quiet_wait();
    if (!set) throw boost::system::system_error(boost::asio::error::operation_aborted);
}

Task<bool> AsyncEvent::quiet_wait() {
    if (is_set()) co_return true;
    // as_tuple delivers the error as a value, so a cancelled wait yields false here instead of
    // throwing.
    const auto [error] = co_await async_wait(state_);
    co_return !error;
}

}  // namespace cloudapi::kit
