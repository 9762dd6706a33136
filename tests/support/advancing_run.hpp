// Runs a task under a ManualClock that stands in for time: whenever a task
// sleeps on the clock, the clock jumps to the earliest deadline anybody
// sleeps until, so that waits of seconds end at once and exactly on time.
// While nobody sleeps (a request in flight) the clock stands still, however
// slowly the machine runs, so a test can compare the times it notes.
#pragma once

#include <chrono>
#include <future>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "kit/clock.hpp"
#include "kit/runtime.hpp"
#include "kit/task.hpp"

namespace cloudapi::testing {

using cloudapi::kit::ManualClock;
using cloudapi::kit::Task;
using cloudapi::kit::clock;
using cloudapi::kit::main_runtime;

template <class T>
T run_advancing(ManualClock& clock, Task<T> task) {
    auto future = boost::asio::co_spawn(main_runtime().executor(), std::move(task), boost::asio::use_future);
    while (future.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        clock.advance_to_next_deadline();
    }
    return future.get();
}

}  // namespace cloudapi::testing
