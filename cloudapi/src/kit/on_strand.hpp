// Runs a race of operations (`a || b` of Asio's awaitable operators) on a
// strand of its own. The operators start each operand on the current
// executor and, when one finishes, cancel the others through cancellation
// signals that are not thread-safe; on the multi-threaded runtime a loser
// could be resuming on one thread while the winner cancels it on another.
// On a strand the operands and the cancellation take turns.
#pragma once

#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kit/task.hpp"

namespace cloudapi::kit {

namespace detail {

// co_spawn hands results through a default-constructed value; the races'
// variants of non-default-constructible results need a box.
template <class T>
Task<std::optional<T>> boxed(Task<T> op) {
    co_return std::optional<T>(co_await std::move(op));
}

}  // namespace detail

template <class T>
Task<T> on_strand(Task<T> op) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto strand = boost::asio::make_strand(executor);
    std::optional<T> result =
        co_await boost::asio::co_spawn(strand, detail::boxed(std::move(op)), boost::asio::use_awaitable);
    co_return std::move(*result);
}

}  // namespace cloudapi::kit
