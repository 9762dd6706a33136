// A backup whose destination lies in its own source copies its copies
// without end: such a pair of paths is refused when a backup or a
// destination is added or changed.
#pragma once

#include <string>
#include <vector>

#include "kit/core_error.hpp"
#include "kit/task.hpp"

namespace cloudapi::jobs::backup {

using kit::Task;
using kit::VoidResult;

// InvalidInput naming both paths when a destination equals the source,
// lies inside it or holds it, compared as paths of the virtual tree and,
// where both lie on the local disk, as real disk paths (links followed,
// missing folders taken as they would be made).
Task<VoidResult> check_backup_paths(const std::string& source, const std::vector<std::string>& destinations);

}  // namespace cloudapi::jobs::backup
