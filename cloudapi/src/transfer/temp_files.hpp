// The temporary files of queued uploads in the folder of the setting
// `temp_file_location`, and the clean-up of those no task uses any more.
//
// The local-folder storage names each temporary file it makes there with a
// new random UUID (36 lower-case characters, 8-4-4-4-12). Only files named so
// are ever deleted by the queue: the folder is the user's choice and may hold
// anything else.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "util/task.hpp"

namespace cloudapi {

// Whether `name` has the form of a queue temporary file's name.
bool is_temp_file_name(std::string_view name);

// Whether `path` names a temporary file directly inside `folder`.
bool is_temp_file_in(const std::filesystem::path& path, const std::filesystem::path& folder);

struct JunkCleaning {
    std::size_t deleted = 0;
    std::size_t failed = 0;
};

// Deletes every temporary file of `folder` whose path is not in `in_use`;
// other files and folders stay. Blocking file work.
JunkCleaning clean_junk_files_in(const std::filesystem::path& folder,
                                 const std::vector<std::string>& in_use);

// clean_junk_files_in for the temporary folder of the settings, on the
// blocking pool, with its info line.
Task<void> clean_junk_files(std::vector<std::string> in_use);

}  // namespace cloudapi
