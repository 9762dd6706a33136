// Which paths a backup leaves out: temporary files, paths without a name,
// and whatever its file-name rules stop.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "jobs/backup/records.hpp"

namespace cloudapi::jobs::backup {

// True when the path is not to be backed up. A white-list rule lets through
// only what it matches, a black-list rule stops what it matches; the first
// enabled rule that applies and demands it decides. An expression that does
// not compile never demands anything.
bool should_ignore(const std::vector<FileBackupRule>& rules, std::string_view path, bool is_folder,
                   std::uint64_t size);

}  // namespace cloudapi::jobs::backup
