// The temporary files of queued uploads in the folder of the setting
// `temp_file_location`, and the clean-up of those no task uses any more.
//
// Junk is decided from the files that were there before this process could
// write any: a file made or written since the process started is spared even
// when no saved record names it yet (a mount, WebDAV or the API may write
// while the queue still restores).
//
// The local-folder storage names each temporary file it makes there with a
// new random UUID (36 lower-case characters, 8-4-4-4-12). Only files named so
// are ever touched by the queue: the folder is the user's choice and may hold
// anything else.
//
// A temporary file no saved record claims may still be the only content of
// a file (its record lost with a damaged store): it is moved to the
// recovery folder "recovered" inside the temporary folder, never deleted.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kit/task.hpp"

namespace cloudapi::transfers::queue {

using kit::Task;

// Whether `name` has the form of a queue temporary file's name.
bool is_temp_file_name(std::string_view name);

// Whether `path` names a temporary file directly inside `folder`.
bool is_temp_file_in(const std::filesystem::path& path, const std::filesystem::path& folder);

struct JunkCleaning {
    std::size_t deleted = 0;
    std::size_t failed = 0;
};

// Now on the coarse clock that stamps files.
std::chrono::system_clock::time_point file_clock_now();

// When this process started, on that clock: no file it wrote is older.
// Taken before main runs.
std::chrono::system_clock::time_point process_start_time();

// The recovery folder of a temporary folder.
std::filesystem::path recovery_folder_of(const std::filesystem::path& folder);

struct Recovery {
    std::size_t moved = 0;
    std::size_t failed = 0;
};

// Moves every temporary file of `folder` whose path is not in `in_use` and
// whose status last changed before `spare_from` into the recovery folder;
// other files and folders stay. The list of files to keep comes from the
// saved records, which cannot name files made since: a file created or
// written since `spare_from` is never moved. Blocking file work.
Recovery recover_unclaimed_files_in(const std::filesystem::path& folder,
                                    const std::vector<std::string>& in_use,
                                    std::chrono::system_clock::time_point spare_from);

// Deletes the files of `folder` named "<temporary file name><suffix>"
// whose status last changed before `spare_from`: the staging files of work
// that a stopped process left unfinished, which no saved record names.
// Blocking file work.
JunkCleaning clean_stale_files_in(const std::filesystem::path& folder, std::string_view suffix,
                                  std::chrono::system_clock::time_point spare_from);

// recover_unclaimed_files_in for the temporary folder of the settings, on
// the blocking pool, with a line that names the recovery folder when it
// moved anything.
Task<void> clean_junk_files(std::vector<std::string> in_use,
                            std::chrono::system_clock::time_point spare_from);

}  // namespace cloudapi::transfers::queue
