// Which of the service's mounted drives holds a folder: the service must not
// keep its own files (temporary copies, the directory cache's database) on a
// drive it serves itself, whose writes would wait on those very files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace cloudapi::drives {

// The mount point of a mounted drive whose folder is `folder` or holds it,
// both resolved (links followed); none when no mounted drive does. Touches
// the disk: call it off the runtime's workers.
std::optional<std::string> mounted_drive_holding(const std::filesystem::path& folder);

}  // namespace cloudapi::drives
