// Runs several fallible tasks together. The first one that fails (returns an
// error or throws) cancels the others, and join() returns that first error
// once every task has ended. A group that is destroyed cancels the tasks
// still running.
#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "kit/core_error.hpp"
#include "kit/task.hpp"

namespace cloudapi::kit {

class Runtime;

class TaskGroup {
public:
    // Members run on `executor` (each on a strand of its own).
    explicit TaskGroup(boost::asio::any_io_executor executor);
    explicit TaskGroup(Runtime& runtime);
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    ~TaskGroup();

    // Starts `task` as a member. After a failure it is cancelled at once.
    void spawn(Task<VoidResult> task);
    // Waits until every member has ended; the first failure, if any. An
    // exception thrown by a member counts as a failure of kind Other.
    // Cancelling the wait cancels the members.
    Task<VoidResult> join();
    // Cancels every member still running.
    void cancel();

    std::size_t running() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace cloudapi::kit
