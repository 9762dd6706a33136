// Asynchronous operations are Asio coroutines; a fallible one is Task<Result<T>>.
//
// g++ 12 miscompiles four coroutine forms; each crashes or corrupts memory at
// run time without any warning (scripts/check-coroutine-forms finds them, and
// the test suite runs it):
// - a capturing lambda written inside a co_await expression is destroyed
//   twice: `co_await async_initiate<...>([state](auto h) {...}, ...)`.
//   Name the lambda first, or build the operation in a plain function and
//   co_await its result.
// - co_await anywhere in the condition of `if`, `while`, `switch` or `for`:
//   `if (co_await f())`, `while (!co_await f())`, `if (a && co_await f())`.
//   Store the result first:
//   `bool ok = co_await f();`. (A declaration as the condition,
//   `while (auto v = co_await f())`, is fine.)
// - a braced temporary built inside a co_await expression has its members
//   destroyed twice: `co_await send(Request{a, std::move(b)})` freed an
//   invalid pointer. Name the value first and move it in.
// - a conditional expression choosing between built values inside a
//   co_await expression destroys the chosen one twice:
//   `co_await announce(fs, over ? renamed_over(a, b) : renamed(a, b))`
//   freed an invalid pointer. Name the value first (branches that are plain
//   names or numbers, `exists ? 204 : 201`, are fine).
#pragma once

#include <boost/asio/awaitable.hpp>

namespace cloudapi::kit {

template <class T>
using Task = boost::asio::awaitable<T>;

}  // namespace cloudapi::kit
