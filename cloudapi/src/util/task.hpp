// Asynchronous operations are Asio coroutines; a fallible one is Task<Result<T>>.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace cloudapi {

template <class T>
using Task = boost::asio::awaitable<T>;

}  // namespace cloudapi
