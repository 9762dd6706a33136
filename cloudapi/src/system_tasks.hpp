// Background system tasks started by file operations.
#pragma once

#include <cstdint>
#include <string>

#include "core_error.hpp"

namespace cloudapi {

// Starts the task that copies the tree at `source` into the folder
// `destination` of another storage (removing the source afterwards when
// `move` is set) and returns its id. The copying needs the upload queue's
// cross-storage copies, which the system does not have yet: this fails with
// Unsupported "walkthrough folder tasks are not supported" and starts nothing.
Result<std::string> add_walkthrough_folder_task(bool move, const std::string& source,
                                                std::uint64_t size, bool is_folder,
                                                const std::string& destination);

}  // namespace cloudapi
