/*
 * Each member task runs inside a wrapper coroutine that turns an error result or an exception into
 * one optional error and reports it to a shared state. That state counts the running members,
 * keeps the first failure, holds the handles to abort and owns the event that join() waits on. The
 * group and every wrapper share ownership of it, so a member can outlive the group. Counters,
 * flags and handles change under the state's mutex, while aborts and the event's wake-up happen
 * after it is released.
 */
#include "kit/task_group.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "kit/async_event.hpp"
#include "kit/runtime.hpp"
#include "kit/task_handle.hpp"

namespace cloudapi::kit {

struct TaskGroup::State {
    explicit State(boost::asio::any_io_executor executor_) : executor(std::move(executor_)) {}

    // Records how a member ended; the first failure cancels the others.
    void member_ended(std::optional<CoreError> error) {
        std::vector<TaskHandle<void>> to_cancel;
        std::shared_ptr<AsyncEvent> now_idle;
        {
            std::lock_guard lock(mutex);
            // Checking and setting under one lock lets a single failure win when two members fail
            // together. Once the group is cancelled, later errors are dropped.
            if (error && !first_error && !cancelled) {
                first_error = std::move(error);
                cancelled = true;
                to_cancel = members;
            }
            // The event is picked up under the lock because spawn() may replace the pointer
            // afterwards.
            if (--running == 0) now_idle = idle;
        }
        for (auto& member : to_cancel) member.abort();
        if (now_idle) now_idle->set();
    }

    bool is_cancelled() {
        std::lock_guard lock(mutex);
        return cancelled;
    }

    const boost::asio::any_io_executor executor;
    std::mutex mutex;
    std::vector<TaskHandle<void>> members;
    std::size_t running = 0;
    std::optional<CoreError> first_error;
    bool cancelled = false;
    // Set when the last running member ends; replaced when a member starts
    // after that.
    std::shared_ptr<AsyncEvent> idle = std::make_shared<AsyncEvent>();
};

namespace {

// Takes the state by value, so it lives until this member has reported its end.
Task<void> run_member(std::shared_ptr<TaskGroup::State> state, Task<VoidResult> task) {
    std::optional<CoreError> error;
    try {
        VoidResult result = co_await std::move(task);
        if (!result) error = std::move(result.error());
    } catch (...) {
        // A member cut short by the group's own cancellation has not failed.
        if (!state->is_cancelled())
            error = CoreError(ErrorKind::Other,
                              "task failed: " + detail::describe_exception(std::current_exception()));
    }
    state->member_ended(std::move(error));
}

}  // namespace

TaskGroup::TaskGroup(boost::asio::any_io_executor executor)
    : state_(std::make_shared<State>(std::move(executor))) {}

TaskGroup::TaskGroup(Runtime& runtime) : TaskGroup(runtime.executor()) {}

// Only requests the stop and does not wait for the members to end.
TaskGroup::~TaskGroup() { cancel(); }

void TaskGroup::spawn(Task<VoidResult> task) {
    {
        std::lock_guard lock(state_->mutex);
        // Counted before the task starts, so a member that ends at once cannot take the count
        // below zero and an immediate join() already sees it.
        if (state_->running++ == 0 && state_->idle->is_set()) state_->idle = std::make_shared<AsyncEvent>();
    }
    TaskHandle<void> handle = spawn_task(state_->executor, run_member(state_, std::move(task)));
    bool cancelled;
    {
        std::lock_guard lock(state_->mutex);
        // Finished handles are dropped here, or a long-lived group would keep one for every task
        // it ever ran.
        std::erase_if(state_->members, [](const TaskHandle<void>& m) { return m.is_finished(); });
        state_->members.push_back(handle);
        // A failure or cancel() between the start and the push copied a list without this handle.
        // Reading the flag in the same lock as the push catches that case.
        cancelled = state_->cancelled;
    }
    if (cancelled) handle.abort();
}

Task<VoidResult> TaskGroup::join() {
    auto state = state_;
    try {
        for (;;) {
            std::shared_ptr<AsyncEvent> idle;
            {
                std::lock_guard lock(state->mutex);
                // The count decides, not the event: a new member may have started between the
                // wake-up and this check.
                if (state->running == 0) break;
                idle = state->idle;
            }
            co_await idle->wait();
        }
    } catch (...) {
        // Goes through the group itself, so the group must outlive a pending join().
        cancel();
        throw;
    }
    std::lock_guard lock(state->mutex);
    // The error stays in the state for a later join(). A group cancelled before any failure gives
    // success.
    if (state->first_error) co_return fail(*state->first_error);
    co_return VoidResult();
}

void TaskGroup::cancel() {
    std::vector<TaskHandle<void>> to_cancel;
    {
        std::lock_guard lock(state_->mutex);
        // The flag is never cleared, so members spawned later are aborted too.
        state_->cancelled = true;
        to_cancel = state_->members;
    }
    for (auto& member : to_cancel) member.abort();
}

std::size_t TaskGroup::running() const {
    std::lock_guard lock(state_->mutex);
    return state_->running;
}

}  // namespace cloudapi::kit
