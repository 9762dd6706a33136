// Small coroutine helpers shared by the runtime tests.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kit/task.hpp"

namespace cloudapi::testing {

// Lets every other ready task of the executor run before this one goes on.
inline Task<void> yield_now() {
    auto executor = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
}

// Yields until `condition()` holds.
template <class Condition>
Task<void> wait_until(Condition condition) {
    while (!condition()) co_await yield_now();
}

}  // namespace cloudapi::testing
