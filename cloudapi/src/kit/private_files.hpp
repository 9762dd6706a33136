// Folders and files the service makes for itself (the data folder and what
// is in it, the folders of its temporary files and of the directory cache's
// database): only the service's own user may enter or read them, whatever
// the process umask. The umask itself is left alone: files users write
// through a local-folder account keep the modes they expect.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "kit/core_error.hpp"

namespace cloudapi::kit {

inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kPrivateFolderMode = 0700;

// Makes `folder` and its missing parents, each new one with mode 0700;
// folders that exist keep their modes. Io when one cannot be made (also
// when a file is in the way), as std::filesystem::create_directories.
VoidResult make_private_folders(const std::filesystem::path& folder);

// Warns once (Warn under `target`) when `folder`, named by the setting
// `setting`, exists and its group or others may read it: the service keeps
// copies of the user's files there but leaves the modes of a folder the
// user made.
void warn_if_readable_by_others(std::string_view target, std::string_view setting,
                                const std::filesystem::path& folder);

}  // namespace cloudapi::kit
