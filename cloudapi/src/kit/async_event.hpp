// A one-shot event: tasks wait until it is set; once set it stays set and
// waits end at once. It tells waiters that a task or a group of tasks ended.
#pragma once

#include <memory>

#include "kit/task.hpp"

namespace cloudapi::kit {

class AsyncEvent {
public:
    AsyncEvent();
    AsyncEvent(const AsyncEvent&) = delete;
    AsyncEvent& operator=(const AsyncEvent&) = delete;

    // Wakes every waiter; later waits end at once.
    void set();
    bool is_set() const;
    // Cancelling the wait throws boost::system::system_error (operation_aborted).
    Task<void> wait();
    // The same without an exception: true once set, false when the wait was
    // cancelled first (the losing side of a race).
    Task<bool> quiet_wait();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace cloudapi::kit
