#include "kit/runtime.hpp"

#include <cstdio>
#include <cstdlib>

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "kit/exit_at_once.hpp"
#include "kit/logging/logging.hpp"
#include "kit/usable_processors.hpp"

namespace cloudapi::kit {

namespace {

constexpr const char* kRuntimeTarget = "cloudapi::runtime";

thread_local Runtime* tls_runtime = nullptr;

unsigned worker_count(unsigned requested) {
    if (requested != 0) return requested;
    return usable_processor_count();
}

void name_thread(std::thread& thread, const std::string& name) {
    std::string short_name = name.substr(0, 15);
    ::pthread_setname_np(thread.native_handle(), short_name.c_str());
}

bool is_cancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        return e.code() == boost::asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

// The process-wide runtimes are never destroyed: tearing one down during
// static destruction would let its tasks run against singletons that are
// already gone. The process ends with them still running, or after an
// explicit shutdown().
Runtime* build_runtime(const char* name) {
    try {
        return new Runtime(name);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime %s: %s\n", name, e.what());
        std::fflush(stderr);
        exit_at_once(EXIT_FAILURE);
    }
}

}  // namespace

namespace detail {

std::string describe_exception(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace detail

// The io_context of one worker. Run by one thread only, so it is built for
// that (posts from its own thread skip the shared queue and its lock), and
// it can shut its services down before any context of the runtime is
// destroyed.
class Runtime::WorkerContext : public boost::asio::io_context {
public:
    WorkerContext() : boost::asio::io_context(1), work_(boost::asio::make_work_guard(*this)) {}

    void release_work() { work_.reset(); }
    // Destroys the handlers still queued (the tasks never resumed).
    void shut_down_services() { shutdown(); }

private:
    boost::asio::executor_work_guard<executor_type> work_;
};

Runtime::Runtime(std::string name, unsigned threads)
    : name_(std::move(name)), blocking_(name_ + "-blocking", kMaxBlockingThreads) {
    const unsigned count = worker_count(threads);
    contexts_.reserve(count);
    for (unsigned i = 0; i < count; ++i) contexts_.push_back(std::make_unique<WorkerContext>());
    workers_.reserve(count);
    try {
        for (unsigned i = 0; i < count; ++i) {
            workers_.emplace_back([this, i] { run_worker(i); });
            name_thread(workers_.back(), name_ + "-worker");
        }
    } catch (...) {
        shutdown();
        throw;
    }
}

Runtime::~Runtime() {
    shutdown();
    // A pending task may hold objects of another worker's context (a socket,
    // a timer): every context drops its tasks before any context is gone.
    for (auto& context : contexts_) context->shut_down_services();
}

Runtime::WorkerContext& Runtime::next_context() {
    return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

boost::asio::any_io_executor Runtime::executor() { return next_context().get_executor(); }

void Runtime::run_worker(std::size_t index) {
    tls_runtime = this;
    WorkerContext& context = *contexts_[index];
    // A handler that throws must not take the worker down: log and go on.
    for (;;) {
        try {
            context.run();
            return;
        } catch (...) {
            TV_ERROR(kRuntimeTarget, "runtime {}: a handler failed: {}", name_,
                     detail::describe_exception(std::current_exception()));
        }
    }
}

void Runtime::spawn(Task<void> task) {
    if (is_shut_down()) {
        TV_WARN(kRuntimeTarget, "runtime {} is shut down: task dropped", name_);
        return;
    }
    spawn_detached(std::move(task));
}

void Runtime::spawn_on(const boost::asio::any_io_executor& executor, Task<void> task) {
    if (is_shut_down()) {
        TV_WARN(kRuntimeTarget, "runtime {} is shut down: task dropped", name_);
        return;
    }
    spawn_detached_on(executor, std::move(task));
}

void Runtime::spawn_detached(Task<void> task) {
    WorkerContext& context = next_context();
    spawn_detached_on(context.get_executor(), std::move(task));
}

void Runtime::spawn_detached_on(const boost::asio::any_io_executor& executor, Task<void> task) {
    auto report = [name = name_](std::exception_ptr error) {
        if (!error) return;
        if (is_cancellation(error))
            TV_DEBUG(kRuntimeTarget, "runtime {}: a task was cancelled", name);
        else
            TV_ERROR(kRuntimeTarget, "runtime {}: a task failed: {}", name, detail::describe_exception(error));
    };
    // co_spawn runs the task's first steps at once when the caller is the
    // worker it is dealt to, inside the caller and under whatever lock the
    // caller holds. Queued, the task starts after the caller has returned.
    boost::asio::post(executor, [executor, task = std::move(task), report = std::move(report)]() mutable {
        boost::asio::co_spawn(executor, std::move(task), std::move(report));
    });
}

void Runtime::submit_blocking(BlockingPool::Job job) { blocking_.submit(std::move(job)); }

bool Runtime::owns_current_thread() const { return tls_runtime == this; }

Runtime* Runtime::current() { return tls_runtime; }

void Runtime::refuse_block_on() {
    std::fprintf(stderr,
                 "fatal: block_on called on a worker thread of runtime \"%s\"; a runtime worker "
                 "must never block (await the task instead)\n",
                 tls_runtime ? tls_runtime->name().c_str() : "?");
    std::fflush(stderr);
    std::abort();
}

void Runtime::shutdown() {
    std::call_once(shutdown_once_, [this] {
        shut_down_.store(true);
        for (auto& context : contexts_) {
            context->release_work();
            context->stop();
        }
        for (auto& worker : workers_) {
            if (!worker.joinable()) continue;
            if (worker.get_id() == std::this_thread::get_id())
                worker.detach();
            else
                worker.join();
        }
        blocking_.shutdown();
    });
}

bool Runtime::is_shut_down() const { return shut_down_.load(); }

Runtime& main_runtime() {
    static Runtime* runtime = build_runtime("main");
    return *runtime;
}

Runtime& transfer_runtime() {
    static Runtime* runtime = build_runtime("transfer");
    return *runtime;
}

Runtime& backup_runtime() {
    static Runtime* runtime = build_runtime("backup");
    return *runtime;
}

Runtime& current_runtime() {
    Runtime* runtime = Runtime::current();
    return runtime ? *runtime : main_runtime();
}

bool on_runtime_thread() { return tls_runtime != nullptr; }

}  // namespace cloudapi::kit
