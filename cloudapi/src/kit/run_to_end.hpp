// Runs a change as a task of its own and waits for how it ended.
//
// A change of the tree that made its first change must end in success or
// a full undo, whatever its caller does: a cancelled gRPC call, a reset
// HTTP/2 stream, a closed connection or a FUSE interrupt cancels the
// caller's coroutine at its next wait. Run through run_to_end, the change
// is not that coroutine: cancelling the wait drops only the reply, and the
// change goes on to its end on the runtime (as transfer jobs do).
#pragma once

#include <expected>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "kit/core_error.hpp"
#include "kit/runtime.hpp"
#include "kit/task.hpp"
#include "kit/task_handle.hpp"

namespace cloudapi::kit {

namespace detail {
template <class T>
inline constexpr bool kIsResult = false;
template <class T>
inline constexpr bool kIsResult<Result<T>> = true;
}  // namespace detail

// Starts `change` on the current runtime and gives its value. An exception
// that ended the change comes back as an Other error where the change gives
// a Result, and is rethrown as std::runtime_error with its text otherwise.
template <class T>
Task<T> run_to_end(Task<T> change) {
    const TaskHandle<T> handle = spawn_task(current_runtime(), std::move(change));
    auto outcome = co_await handle.join();
    if (!outcome) {
        if constexpr (detail::kIsResult<T>) {
            co_return fail(ErrorKind::Other, outcome.error().message);
        } else {
            throw std::runtime_error(outcome.error().message);
        }
    }
    if constexpr (!std::is_void_v<T>) co_return std::move(*outcome);
}

}  // namespace cloudapi::kit
