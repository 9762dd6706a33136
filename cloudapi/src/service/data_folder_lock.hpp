// One serving process per data folder. The serving process locks a file of
// its data folder before it touches anything else and keeps the lock until
// it ends; a second process on the same folder stops at once instead of
// cleaning, re-saving or serving the files the first one is using.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace cloudapi::service {

// The file of the data folder that carries the lock and the holder's pid.
inline constexpr const char* kDataFolderLockName = "tavrin.lock";

// Why the lock was not taken.
struct DataFolderBusy {
    // Set when another process holds the lock; its pid when it could be read.
    bool held = false;
    pid_t holder = 0;
    // Set when the lock file could not be made or locked at all.
    std::string error;
};

// Creates the data folder when missing (mode 0700), or narrows an existing
// one that others may enter to 0700, then takes the exclusive lock on its
// lock file (opened close-on-exec, so no program the service starts keeps
// it) and writes this process's pid into it. The lock lives until the
// process ends. Returns the line to show when it cannot be taken.
std::expected<void, DataFolderBusy> lock_data_folder(const std::filesystem::path& data_dir);

// The mode the data folder had when lock_data_folder narrowed it; none when
// it was private already or was made now. For the start-up's log line.
std::optional<mode_t> data_folder_narrowed_from();

// The error line for a failed lock_data_folder.
std::string data_folder_busy_text(const std::filesystem::path& data_dir,
                                  const DataFolderBusy& busy);

}  // namespace cloudapi::service
