// Small coroutine helpers shared by the runtime tests.
#pragma once

#include <cstddef>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kit/task.hpp"

namespace cloudapi::testing {

using cloudapi::kit::Task;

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

// Yields until `count` tasks wait on the lock or semaphore. A coroutine of
// its own, so that callers need no lambda inside a co_await operand (a form
// g++ 12 miscompiles).
template <class Waitable>
Task<void> wait_for_waiters(const Waitable& waitable, std::size_t count) {
    while (waitable.waiters() != count) co_await yield_now();
}

}  // namespace cloudapi::testing
