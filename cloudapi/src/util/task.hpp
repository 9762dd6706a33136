// Asynchronous operations are Asio coroutines; a fallible one is Task<Result<T>>.
//
// g++ 12 miscompiles two coroutine forms; both crash or corrupt memory at run
// time without any warning:
// - a capturing lambda written inside a co_await expression is destroyed
//   twice: `co_await async_initiate<...>([state](auto h) {...}, ...)`.
//   Name the lambda first, or build the operation in a plain function and
//   co_await its result.
// - co_await directly in the condition of `if`, `while` or `switch`:
//   `if (co_await f())`, `while (!co_await f())`. Store the result first:
//   `bool ok = co_await f();`. (A declaration as the condition,
//   `while (auto v = co_await f())`, is fine.)
#pragma once

#include <boost/asio/awaitable.hpp>

namespace cloudapi {

template <class T>
using Task = boost::asio::awaitable<T>;

}  // namespace cloudapi
