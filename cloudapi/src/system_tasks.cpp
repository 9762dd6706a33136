/*
 * Refuses each walkthrough folder request with Unsupported, without reading its arguments or
 * starting a task.
 */
#include "system_tasks.hpp"

namespace cloudapi {

Result<std::string> add_walkthrough_folder_task(bool, const std::string&, std::uint64_t, bool,
                                                const std::string&) {
    return fail(ErrorKind::Unsupported, "walkthrough folder tasks are not supported");
}

}  // namespace cloudapi
