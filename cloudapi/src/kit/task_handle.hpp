// Handles of spawned tasks: abort a task, ask whether it finished, and await
// how it ended (its value, an error, or cancelled). Handles are shared:
// copies refer to the same task, and dropping every handle leaves the task
// running.
//
// A task with a handle runs on a strand of its own, so that an abort is
// delivered between two steps of the task and never races with it. Tasks it
// spawns should go to a runtime's executor, not to its own (this_coro)
// executor, or they would share its strand.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "kit/async_event.hpp"
#include "kit/runtime.hpp"
#include "kit/task.hpp"

namespace cloudapi::kit {

// How a task ended when it did not give its value.
struct TaskFailure {
    enum class Kind : std::uint8_t { Error, Cancelled };
    Kind kind = Kind::Error;
    // The exception's text for Error; "task was cancelled" for Cancelled.
    std::string message;

    bool cancelled() const { return kind == Kind::Cancelled; }
};

template <class T>
using TaskOutcome = std::expected<T, TaskFailure>;

namespace detail {

template <class T>
struct TaskState {
    explicit TaskState(boost::asio::any_io_executor executor) : strand(std::move(executor)) {}

    void finish(TaskOutcome<T> result) {
        {
            std::lock_guard lock(mutex);
            outcome.emplace(std::move(result));
        }
        done.set();
    }

    boost::asio::any_io_executor strand;
    boost::asio::cancellation_signal signal;
    AsyncEvent done;
    std::mutex mutex;
    bool abort_requested = false;
    std::optional<TaskOutcome<T>> outcome;
};

template <class T>
Task<void> run_tracked(std::shared_ptr<TaskState<T>> state, Task<T> task) {
    std::exception_ptr error;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            state->finish(TaskOutcome<T>());
        } else {
            state->finish(TaskOutcome<T>(std::in_place, co_await std::move(task)));
        }
        co_return;
    } catch (...) {
        error = std::current_exception();
    }
    bool aborted;
    {
        std::lock_guard lock(state->mutex);
        aborted = state->abort_requested;
    }
    if (aborted)
        state->finish(std::unexpected(TaskFailure{TaskFailure::Kind::Cancelled, "task was cancelled"}));
    else
        state->finish(std::unexpected(TaskFailure{TaskFailure::Kind::Error, describe_exception(error)}));
}

}  // namespace detail

template <class T>
class TaskHandle;

namespace detail {
template <class T>
TaskHandle<T> spawn_tracked(boost::asio::any_io_executor strand, Task<T> task);
}  // namespace detail

template <class T = void>
class TaskHandle {
public:
    // A handle of no task: finished, nothing to abort.
    TaskHandle() = default;

    // Asks the task to stop: it ends at its current or next wait (the wait
    // throws operation_aborted inside it), and its outcome is Cancelled unless
    // it still gives a value. Does nothing once the task has finished.
    void abort() const {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->outcome || state_->abort_requested) return;
            state_->abort_requested = true;
        }
        boost::asio::post(state_->strand, [state = state_] {
            state->signal.emit(boost::asio::cancellation_type::terminal);
        });
    }

    bool is_finished() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->outcome.has_value();
    }

    // Waits for the end and gives a copy of the outcome; any number of
    // callers may wait. Cancelling the wait does not touch the task.
    Task<TaskOutcome<T>> join() const
        requires(std::is_void_v<T> || std::is_copy_constructible_v<T>)
    {
        if (!state_) co_return std::unexpected(TaskFailure{TaskFailure::Kind::Error, "no task"});
        auto state = state_;
        co_await state->done.wait();
        std::lock_guard lock(state->mutex);
        co_return *state->outcome;
    }

    explicit operator bool() const { return static_cast<bool>(state_); }

private:
    template <class U>
    friend TaskHandle<U> detail::spawn_tracked(boost::asio::any_io_executor strand, Task<U> task);
    explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::TaskState<T>> state_;
};

namespace detail {

// Runs `task` on `strand`, an executor that runs one of its handlers at a
// time, and returns its handle. The task starts after this call has
// returned.
template <class T>
TaskHandle<T> spawn_tracked(boost::asio::any_io_executor strand, Task<T> task) {
    auto state = std::make_shared<TaskState<T>>(strand);
    auto slot = state->signal.slot();
    // The coroutine's cancellation state lives inside the signal, and the
    // coroutine still takes steps after this completion runs: the last
    // reference to the signal is dropped by a later handler of the strand.
    auto completion = [state](std::exception_ptr) mutable {
        auto executor = state->strand;
        boost::asio::post(executor, [keep = std::move(state)] {});
    };
    // Started from the strand's queue, never inside the caller (see
    // Runtime::spawn); an abort posted meanwhile runs after the start.
    boost::asio::post(strand, [strand, slot, completion = std::move(completion),
                               run = run_tracked(state, std::move(task))]() mutable {
        boost::asio::co_spawn(strand, std::move(run),
                              boost::asio::bind_cancellation_slot(
                                  slot, boost::asio::bind_executor(strand, std::move(completion))));
    });
    return TaskHandle<T>(std::move(state));
}

}  // namespace detail

// Runs `task` on a new strand of `executor` and returns its handle.
template <class T>
TaskHandle<T> spawn_task(boost::asio::any_io_executor executor, Task<T> task) {
    return detail::spawn_tracked(boost::asio::any_io_executor(boost::asio::make_strand(executor)),
                                 std::move(task));
}

// spawn_task on the executor of one runtime worker (a connection's, say),
// which runs one handler at a time already: it serves as the task's strand,
// and the task's steps pay for no strand of their own (a lock and a hand-off
// through the strand's queue at every resumption).
template <class T>
TaskHandle<T> spawn_task_on_worker(boost::asio::any_io_executor worker, Task<T> task) {
    return detail::spawn_tracked(std::move(worker), std::move(task));
}

template <class T>
TaskHandle<T> spawn_task(Runtime& runtime, Task<T> task) {
    return spawn_task(runtime.executor(), std::move(task));
}

}  // namespace cloudapi::kit
