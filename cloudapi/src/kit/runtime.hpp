// The task runtimes. A Runtime is one worker thread per logical processor,
// each running an io_context of its own, plus a pool of up to 512 threads
// for blocking calls. Tasks are dealt to the workers in turn; a task and
// everything it creates on its own executor stay on its worker's thread, so
// resuming a task never wakes another thread and no scheduler lock is
// shared between the workers.
// Three process-wide runtimes exist: the main one carries everything except
// the upload queue's scheduler with the system-task cleaner (transfer) and
// the backup manager (backup).
//
// A runtime worker never blocks: threads that are not runtime workers (FUSE
// dispatchers, the curl thread, main) wait for a task with block_on().
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kit/blocking_pool.hpp"
#include "kit/task.hpp"
#include "kit/wait_queue.hpp"

namespace cloudapi::kit {

// Thrown into a task whose blocking call could not be run.
class BackgroundTaskFailed : public std::runtime_error {
public:
    BackgroundTaskFailed() : std::runtime_error("background task failed") {}
};

class Runtime {
public:
    static constexpr std::size_t kMaxBlockingThreads = 512;

    // Starts the workers at once. `threads` == 0: one per logical processor.
    explicit Runtime(std::string name, unsigned threads = 0);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    // Shuts down (see shutdown()) and destroys the tasks still pending.
    ~Runtime();

    const std::string& name() const { return name_; }
    std::size_t thread_count() const { return workers_.size(); }
    // The executor of one worker, each call the next worker in turn. Its
    // handlers all run on that worker's thread, one at a time, so objects
    // used only from it need no strand.
    boost::asio::any_io_executor executor();

    // Runs `task` detached on the next worker. It starts from that worker's
    // queue, never inside this call, even on that worker: the caller may hold
    // a lock the task takes. A task that ends with an exception ends alone:
    // the exception is logged and the runtime goes on.
    void spawn(Task<void> task);
    // Runs `task` detached on `executor`, queued there as spawn queues it.
    // Given the calling task's own executor, the two stay on one worker and
    // hand each other work without waking another thread.
    void spawn_on(const boost::asio::any_io_executor& executor, Task<void> task);

    // Runs `fn` on the blocking pool and resumes the awaiting task on its own
    // executor with fn's result (or its exception). When the pool cannot run
    // it (shut down), the await throws BackgroundTaskFailed. The call itself
    // cannot be interrupted: a cancelled awaiter still waits for `fn`.
    template <class F>
    Task<std::invoke_result_t<F&>> spawn_blocking(F fn);

    // Runs `task` on this runtime and blocks the calling thread until it ends,
    // returning its value or rethrowing its exception. Called on a runtime
    // worker thread (of any runtime) it aborts the process with a message to
    // stderr, since blocking a worker can deadlock the runtime. After
    // shutdown() it throws BackgroundTaskFailed.
    template <class T>
    T block_on(Task<T> task);

    // True on this runtime's worker threads.
    bool owns_current_thread() const;
    // The runtime whose worker runs the calling thread, else nullptr.
    static Runtime* current();

    // Stops every worker and waits for them, then stops the blocking pool
    // (running calls finish, queued ones fail with BackgroundTaskFailed).
    // Tasks not yet finished are never resumed. Idempotent; spawning
    // afterwards drops the task.
    // Called from one of this runtime's own workers, that worker is left to
    // end by itself.
    void shutdown();
    bool is_shut_down() const;

private:
    class WorkerContext;

    WorkerContext& next_context();
    void run_worker(std::size_t index);
    void spawn_detached(Task<void> task);
    void spawn_detached_on(const boost::asio::any_io_executor& executor, Task<void> task);
    void submit_blocking(BlockingPool::Job job);
    // The wait of spawn_blocking, in a plain function (see wait_queue.hpp).
    template <class F>
    auto async_run_blocking(F fn);
    [[noreturn]] static void refuse_block_on();

    const std::string name_;
    // contexts_[i] is run by workers_[i] alone.
    std::vector<std::unique_ptr<WorkerContext>> contexts_;
    std::atomic<std::size_t> next_{0};
    std::vector<std::thread> workers_;
    BlockingPool blocking_;
    std::once_flag shutdown_once_;
    std::atomic<bool> shut_down_{false};
};

Runtime& main_runtime();
Runtime& transfer_runtime();
Runtime& backup_runtime();

// The runtime whose worker runs the calling thread, else the main runtime.
Runtime& current_runtime();

// True on a worker thread of any runtime.
bool on_runtime_thread();

// Blocks a thread that is not a runtime worker until `task`, run on the main
// runtime, ends. See Runtime::block_on.
template <class T>
T block_on(Task<T> task) {
    return main_runtime().block_on(std::move(task));
}

// Runs `fn` on the blocking pool of the current runtime.
template <class F>
Task<std::invoke_result_t<F&>> spawn_blocking(F fn) {
    return current_runtime().spawn_blocking(std::move(fn));
}

// Spawns a detached task on the current runtime.
inline void spawn(Task<void> task) {
    current_runtime().spawn(std::move(task));
}

namespace detail {

// The text of an exception that ended a task.
std::string describe_exception(const std::exception_ptr& error);

template <class T>
Task<void> fulfil_promise(Task<T> task, std::promise<T> promise) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            promise.set_value();
        } else {
            promise.set_value(co_await std::move(task));
        }
    } catch (...) {
        promise.set_exception(std::current_exception());
    }
}

}  // namespace detail

template <class T>
T Runtime::block_on(Task<T> task) {
    if (on_runtime_thread()) refuse_block_on();
    if (is_shut_down()) throw BackgroundTaskFailed();
    std::promise<T> promise;
    std::future<T> result = promise.get_future();
    spawn_detached(detail::fulfil_promise(std::move(task), std::move(promise)));
    return result.get();
}

template <class F>
auto Runtime::async_run_blocking(F fn) {
    using R = std::invoke_result_t<F&>;
    // The job holds the awaiting task's completion handler; the result goes
    // back through the handler's own executor.
    auto submit = [this](auto handler, F f) {
        submit_blocking([handler = std::move(handler), f = std::move(f)](bool run) mutable {
            std::exception_ptr error;
            if constexpr (std::is_void_v<R>) {
                try {
                    if (!run) throw BackgroundTaskFailed();
                    f();
                } catch (...) {
                    error = std::current_exception();
                }
                detail::post_completion(std::move(handler), error);
            } else {
                std::optional<R> value;
                try {
                    if (!run) throw BackgroundTaskFailed();
                    value.emplace(f());
                } catch (...) {
                    error = std::current_exception();
                }
                detail::post_completion(std::move(handler), error, std::move(value));
            }
        });
    };
    if constexpr (std::is_void_v<R>) {
        return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                           void(std::exception_ptr)>(
            std::move(submit), boost::asio::use_awaitable, std::move(fn));
    } else {
        return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                           void(std::exception_ptr, std::optional<R>)>(
            std::move(submit), boost::asio::use_awaitable, std::move(fn));
    }
}

template <class F>
Task<std::invoke_result_t<F&>> Runtime::spawn_blocking(F fn) {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        co_await async_run_blocking(std::move(fn));
    } else {
        auto value = co_await async_run_blocking(std::move(fn));
        co_return std::move(*value);
    }
}

}  // namespace cloudapi::kit
