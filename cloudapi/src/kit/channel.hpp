// Channels between tasks: one receiver, any number of senders (copies of a
// sender count as senders).
//
// - Bounded: send() waits while `capacity` values are buffered; senders are
//   served in the order they came.
// - Unbounded: send() never waits.
// Either way a send fails (returns false, the value is dropped) once the
// receiver is gone, and receive() gives an empty optional once every sender
// is gone and the buffered values have been taken. Waits are cancel-safe: a
// cancelled receive loses no value, a cancelled send leaves no value behind.
#pragma once

#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "kit/task.hpp"
#include "kit/wait_queue.hpp"

namespace cloudapi::kit {

enum class TrySend { Sent, Full, Closed };

namespace detail {

template <class T>
struct ChannelState : std::enable_shared_from_this<ChannelState<T>> {
    using ReceiveSignature = void(boost::system::error_code, std::optional<T>);
    using SendSignature = void(boost::system::error_code, bool);
    using Receivers = WaitList<ReceiveSignature, std::monostate>;
    using Senders = WaitList<SendSignature, std::optional<T>>;

    explicit ChannelState(std::size_t capacity_) : capacity(capacity_ == 0 ? 1 : capacity_) {}

    // Under the mutex: hands `value` to a waiting receiver or buffers it.
    // Leaves `value` untouched unless the result is Sent.
    TrySend offer(T& value) {
        if (!receiver_alive) return TrySend::Closed;
        if (!receivers.empty()) {
            auto node = receivers.pop_front();
            node->complete(boost::system::error_code{},
                            std::optional<T>(std::move(value)));
            return TrySend::Sent;
        }
        if (buffer.size() < capacity && pending_sends.empty()) {
            buffer.push_back(std::move(value));
            return TrySend::Sent;
        }
        return TrySend::Full;
    }

    // Under the mutex: the next value, std::nullopt inside when the channel
    // has ended, or an empty outer optional when the receiver must wait.
    std::optional<std::optional<T>> take() {
        if (!buffer.empty()) {
            std::optional<T> value(std::move(buffer.front()));
            buffer.pop_front();
            if (!pending_sends.empty()) {
                auto node = pending_sends.pop_front();
                buffer.push_back(std::move(*node->payload));
                node->complete(boost::system::error_code{}, true);
            }
            return value;
        }
        if (senders == 0) return std::optional<std::optional<T>>(std::in_place);  // ended: an empty value
        return std::nullopt;
    }

    void withdraw(typename Receivers::Node& node) {
        std::lock_guard lock(mutex);
        if (receivers.erase(node))
            node.complete(cancelled_error(), std::optional<T>());
    }

    void withdraw(typename Senders::Node& node) {
        std::optional<T> dropped;
        std::lock_guard lock(mutex);
        if (pending_sends.erase(node)) {
            dropped = std::move(node.payload);
            node.complete(cancelled_error(), false);
        }
    }

    void add_sender() {
        std::lock_guard lock(mutex);
        ++senders;
    }

    void drop_sender() {
        std::lock_guard lock(mutex);
        if (--senders != 0) return;
        for (auto& node : receivers.take_all())
            node->complete(boost::system::error_code{}, std::optional<T>());
    }

    void drop_receiver() {
        std::deque<T> dropped;
        std::lock_guard lock(mutex);
        receiver_alive = false;
        dropped.swap(buffer);
        for (auto& node : pending_sends.take_all())
            node->complete(boost::system::error_code{}, false);
    }

    // The waits, in plain functions (see wait_queue.hpp).
    static auto async_send(std::shared_ptr<ChannelState> state, T value) {
        auto initiate = [state = std::move(state)](auto handler, T value) {
            std::lock_guard lock(state->mutex);
            switch (state->offer(value)) {
                case TrySend::Sent:
                    post_completion(std::move(handler), boost::system::error_code{}, true);
                    return;
                case TrySend::Closed:
                    post_completion(std::move(handler), boost::system::error_code{}, false);
                    return;
                case TrySend::Full:
                    break;
            }
            auto node = state->pending_sends.push_back(std::optional<T>(std::move(value)), std::move(handler));
            withdraw_on_cancel(state, node);
        };
        return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, SendSignature>(
            std::move(initiate), boost::asio::use_awaitable, std::move(value));
    }

    static auto async_receive(std::shared_ptr<ChannelState> state) {
        auto initiate = [state = std::move(state)](auto handler) {
            std::lock_guard lock(state->mutex);
            if (auto taken = state->take()) {
                post_completion(std::move(handler), boost::system::error_code{}, std::move(*taken));
                return;
            }
            auto node = state->receivers.push_back(std::monostate{}, std::move(handler));
            withdraw_on_cancel(state, node);
        };
        return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, ReceiveSignature>(
            std::move(initiate), boost::asio::use_awaitable);
    }

    std::mutex mutex;
    const std::size_t capacity;
    std::deque<T> buffer;
    std::size_t senders = 1;
    bool receiver_alive = true;
    Receivers receivers;
    Senders pending_sends;
};

// A counted reference of a sender.
template <class T>
class SenderRef {
public:
    explicit SenderRef(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
    SenderRef(const SenderRef& other) : state_(other.state_) {
        if (state_) state_->add_sender();
    }
    SenderRef(SenderRef&& other) noexcept = default;
    SenderRef& operator=(SenderRef other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~SenderRef() {
        if (state_) state_->drop_sender();
    }

    ChannelState<T>& state() const { return *state_; }

    TrySend try_send(T& value) const {
        std::lock_guard lock(state_->mutex);
        return state_->offer(value);
    }

    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

    std::shared_ptr<ChannelState<T>> state_;
};

}  // namespace detail

template <class T>
class ChannelReceiver;

template <class T>
class ChannelSender {
public:
    // Waits while the channel is full. False once the receiver is gone (the
    // value is dropped). Cancelling the wait throws
    // boost::system::system_error (operation_aborted) and drops the value.
    Task<bool> send(T value) const {
        if (auto sent = ref_.try_send(value); sent != TrySend::Full) co_return sent == TrySend::Sent;
        co_return co_await detail::ChannelState<T>::async_send(ref_.state_, std::move(value));
    }

    // Sends without waiting; `value` is moved from only when Sent.
    TrySend try_send(T& value) const { return ref_.try_send(value); }
    // True once the receiver is gone.
    bool is_closed() const { return ref_.is_closed(); }

private:
    template <class U>
    friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel(std::size_t capacity);
    explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> state) : ref_(std::move(state)) {}

    detail::SenderRef<T> ref_;
};

template <class T>
class UnboundedSender {
public:
    // Never waits. False once the receiver is gone (the value is dropped).
    bool send(T value) const { return ref_.try_send(value) == TrySend::Sent; }
    bool is_closed() const { return ref_.is_closed(); }

private:
    template <class U>
    friend std::pair<UnboundedSender<U>, ChannelReceiver<U>> make_unbounded_channel();
    explicit UnboundedSender(std::shared_ptr<detail::ChannelState<T>> state) : ref_(std::move(state)) {}

    detail::SenderRef<T> ref_;
};

template <class T>
class ChannelReceiver {
public:
    ChannelReceiver(ChannelReceiver&& other) noexcept = default;
    ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
        ChannelReceiver old(std::move(*this));
        state_ = std::move(other.state_);
        return *this;
    }
    ChannelReceiver(const ChannelReceiver&) = delete;
    ChannelReceiver& operator=(const ChannelReceiver&) = delete;
    // The receiver is gone: buffered values are dropped, waiting and later
    // sends fail.
    ~ChannelReceiver() {
        if (state_) state_->drop_receiver();
    }

    // The next value in sending order; std::nullopt once every sender is
    // gone and nothing is left. Cancelling the wait throws
    // boost::system::system_error (operation_aborted) and loses no value.
    Task<std::optional<T>> receive() {
        {
            std::lock_guard lock(state_->mutex);
            if (auto taken = state_->take()) co_return std::move(*taken);
        }
        co_return co_await detail::ChannelState<T>::async_receive(state_);
    }

    // Never waits: std::nullopt when no value is ready, an empty value once
    // every sender is gone and nothing is left, else the next value.
    std::optional<std::optional<T>> try_receive() {
        std::lock_guard lock(state_->mutex);
        return state_->take();
    }

private:
    template <class U>
    friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel(std::size_t capacity);
    template <class U>
    friend std::pair<UnboundedSender<U>, ChannelReceiver<U>> make_unbounded_channel();
    explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding at most `capacity` values (at least 1).
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

template <class T>
std::pair<UnboundedSender<T>, ChannelReceiver<T>> make_unbounded_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>(std::numeric_limits<std::size_t>::max());
    return {UnboundedSender<T>(state), ChannelReceiver<T>(state)};
}

}  // namespace cloudapi::kit
