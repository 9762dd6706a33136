// The folders files are served from (the web root, the log folder), each
// opened once per thread and opened again when its path has come to name
// another folder (one renamed over the old one, or the folder removed and
// made again). Whether it has is looked at by the path at most every
// kServedFolderRecheck on each thread, so a request mostly costs a clock
// read instead of a walk of the folder's path: a replaced folder is served
// within that time.
#pragma once

#include <chrono>
#include <filesystem>

#include "kit/core_error.hpp"

namespace cloudapi::web {

using kit::Result;

inline constexpr std::chrono::milliseconds kServedFolderRecheck{100};

// A descriptor (O_PATH) of the folder `path` names now, owned by the
// calling thread and valid until that thread calls again; the caller never
// closes it.
Result<int> served_folder(const std::filesystem::path& path);

}  // namespace cloudapi::web
