// Where the KeepVersion rule keeps the versions a backup replaced or removed:
// a history folder beside the file at its destination.
#pragma once

#include <string>

#include "kit/vpath.hpp"

namespace cloudapi::jobs::backup {

inline constexpr const char* kHistoryFolder = ".qlmr_history";

// The place in its folder's history folder of a destination file.
inline std::string history_of(const kit::VPath& path) {
    return path.parent().join(kHistoryFolder).join(path.file_name()).str();
}

}  // namespace cloudapi::jobs::backup
