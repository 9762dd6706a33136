// The folder watcher of a backup whose source lies on the local disk: the
// disk's change events, debounced, become lists of notifications that the
// backup applies to its destinations.
#pragma once

#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "kit/core_error.hpp"
#include "vfs/entry/entry.hpp"
#include "platform/directory_watcher.hpp"
#include "kit/task.hpp"
#include "kit/task_handle.hpp"

namespace cloudapi::jobs::backup {

using kit::Result;
using kit::Task;
using kit::TaskHandle;
using kit::VoidResult;
using vfs::entry::EntryPtr;

struct LocalFileNotify {
    enum class Kind { Create, Delete, Rename, Modify, Other };
    Kind kind = Kind::Create;
    std::filesystem::path path;
    // Rename: the new path (`path` is the old one).
    std::filesystem::path to;

    bool operator==(const LocalFileNotify&) const = default;
};

// "Create(\"/a\")", "Rename(\"/a\", \"/b\")"; a list as "[..., ...]".
std::string notify_debug(const LocalFileNotify& notify);
std::string notify_debug(const std::vector<LocalFileNotify>& notifies);

// One debounced batch as notifications. `is_file` answers whether a path is
// an existing file (not a folder); nothing when it cannot be asked. An
// overflow of the event queue becomes a creation of the watched folder
// itself, which walks the whole source again.
std::vector<LocalFileNotify> translate_batch(
    const std::vector<platform::DirectoryEvent>& events, const std::filesystem::path& watch_path,
    const std::function<std::optional<bool>(const std::filesystem::path&)>& is_file);

class FileSystemWatcher {
public:
    FileSystemWatcher(std::string source, std::filesystem::path watch_path)
        : source(std::move(source)), watch_path(std::move(watch_path)) {}
    // Stops the task.
    ~FileSystemWatcher();
    FileSystemWatcher(const FileSystemWatcher&) = delete;
    FileSystemWatcher& operator=(const FileSystemWatcher&) = delete;

    const std::string source;
    const std::filesystem::path watch_path;
    // The watched folder's device and inode when the watch started: a
    // folder that is gone from the path, or another one there, is not the
    // watched one any more.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> identity;
    std::optional<TaskHandle<VoidResult>> task;

    std::optional<std::string> error() const;
    void set_error(std::string text);
    void clear_error();
    // Whether a task was started and still runs.
    bool is_running() const { return task && !task->is_finished(); }

private:
    mutable std::shared_mutex error_lock_;
    std::optional<std::string> error_;
};

// Unsupported "source path is not local cloudapi: <source>" when the
// source's storage is not the local disk; otherwise a started watcher.
Task<Result<std::shared_ptr<FileSystemWatcher>>> new_file_system_watcher(std::string source, EntryPtr entry);

// Starts the watcher's task and judges the start after half a second.
// AddrInUse "file watcher is running" while a task runs; a task that has
// ended may be started again.
Task<VoidResult> start_watcher(FileSystemWatcher& watcher);

void stop_watcher(FileSystemWatcher& watcher);

// The device and inode of the folder at `path`; none when it is no folder.
std::optional<std::pair<std::uint64_t, std::uint64_t>> folder_identity(const std::filesystem::path& path);

}  // namespace cloudapi::jobs::backup
