// Work that must end as a whole once it has started: it runs as
// a task of its own, and the caller only awaits its outcome. A caller that
// goes away (a cancelled call, a reset stream, an interrupted request)
// stops waiting; the work goes on to its end.
#pragma once

#include <utility>

#include "kit/core_error.hpp"
#include "kit/runtime.hpp"
#include "kit/task.hpp"
#include "kit/task_handle.hpp"

namespace cloudapi::kit {

// Runs `work` on the main runtime and gives its result; an exception that
// ended it comes back as an Other error.
template <class T>
Task<Result<T>> run_to_end(Task<Result<T>> work) {
    const TaskHandle<Result<T>> handle = spawn_task(main_runtime(), std::move(work));
    auto outcome = co_await handle.join();
    if (!outcome) co_return fail(ErrorKind::Other, outcome.error().message);
    co_return std::move(*outcome);
}

}  // namespace cloudapi::kit
