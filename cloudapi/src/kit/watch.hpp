// A latest-value channel: one sender, any number of receivers. The slot holds
// only the newest value with a version counter that each send raises; a
// receiver remembers the version it saw and waits for a newer one. Values in
// between may be skipped, and a receiver that subscribes late sees only the
// newest value.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "kit/task.hpp"
#include "kit/wait_queue.hpp"

namespace cloudapi::kit {

namespace detail {

template <class T>
struct WatchState {
    using Signature = void(boost::system::error_code, bool);
    using Waiters = WaitList<Signature, std::monostate>;

    explicit WatchState(T initial) : value(std::move(initial)) {}

    void withdraw(typename Waiters::Node& node) {
        std::lock_guard lock(mutex);
        if (waiters.erase(node)) node.complete(cancelled_error(), false);
    }

    void wake_all(bool changed) {
        for (auto& node : waiters.take_all())
            node->complete(boost::system::error_code{}, changed);
    }

    // Waits for a version newer than `seen`; true, or false once the sender
    // is gone. A plain function (see wait_queue.hpp).
    static auto async_changed(std::shared_ptr<WatchState> state, std::uint64_t seen) {
        auto initiate = [state = std::move(state), seen](auto handler) {
            std::lock_guard lock(state->mutex);
            if (state->version > seen || !state->sender_alive) {
                post_completion(std::move(handler), boost::system::error_code{}, state->version > seen);
                return;
            }
            auto node = state->waiters.push_back(std::monostate{}, std::move(handler));
            withdraw_on_cancel(state, node);
        };
        return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, Signature>(
            std::move(initiate), boost::asio::use_awaitable);
    }

    mutable std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    bool sender_alive = true;
    Waiters waiters;
};

}  // namespace detail

template <class T>
class WatchSender;

template <class T>
class WatchReceiver {
public:
    // The newest value; does not count as seen.
    T current() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    // The newest value, marked as seen.
    T current_and_mark_seen() {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        return state_->value;
    }

    // True when the slot holds a version this receiver has not seen.
    bool has_changed() const {
        std::lock_guard lock(state_->mutex);
        return state_->version > seen_;
    }

    // Waits for a version newer than the last one seen and marks the newest
    // as seen: true. False once the sender is gone and nothing newer is left.
    // Read the value with current_and_mark_seen(): a value sent between the
    // two calls is then not reported as a change a second time.
    // Cancelling the wait throws boost::system::system_error (operation_aborted).
    Task<bool> changed() {
        auto state = state_;
        {
            std::lock_guard lock(state->mutex);
            if (state->version > seen_) {
                seen_ = state->version;
                co_return true;
            }
            if (!state->sender_alive) co_return false;
        }
        const bool woke = co_await detail::WatchState<T>::async_changed(state, seen_);
        if (!woke) co_return false;
        std::lock_guard lock(state->mutex);
        seen_ = state->version;
        co_return true;
    }

    std::uint64_t seen_version() const { return seen_; }

private:
    template <class U>
    friend class WatchSender;
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
    WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
        : state_(std::move(state)), seen_(seen) {}

    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_;
};

template <class T>
class WatchSender {
public:
    // A new slot holding `initial` at version 0.
    explicit WatchSender(T initial)
        : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& other) noexcept {
        WatchSender old(std::move(*this));
        state_ = std::move(other.state_);
        return *this;
    }
    WatchSender(const WatchSender&) = delete;
    WatchSender& operator=(const WatchSender&) = delete;
    // Receivers waiting for a change learn that none will come.
    ~WatchSender() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->sender_alive = false;
        state_->wake_all(false);
    }

    // Stores `value` as the newest and wakes every waiting receiver.
    void send(T value) {
        std::lock_guard lock(state_->mutex);
        std::swap(state_->value, value);
        ++state_->version;
        state_->wake_all(true);
    }

    T current() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    std::uint64_t version() const {
        std::lock_guard lock(state_->mutex);
        return state_->version;
    }

    // A receiver that has seen the current value: it waits for the next one.
    WatchReceiver<T> subscribe() const {
        std::lock_guard lock(state_->mutex);
        return WatchReceiver<T>(state_, state_->version);
    }

private:
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);

    std::shared_ptr<detail::WatchState<T>> state_;
};

// A new slot holding `initial` at version 0, with its sender and a first
// receiver that has seen version 0: every later send counts as a change for
// it, even one made before it starts waiting.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
    WatchSender<T> sender(std::move(initial));
    WatchReceiver<T> receiver(sender.state_, 0);
    return {std::move(sender), std::move(receiver)};
}

}  // namespace cloudapi::kit
