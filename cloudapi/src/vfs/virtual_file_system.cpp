/*
 * Builds the process-wide file-system object on first use and runs at most one disk-space refresh
 * at a time for it.
 */
#include "vfs/virtual_file_system.hpp"

#include <utility>

#include "vfs/change_events.hpp"
#include "vfs/provider/cloud_api_registry.hpp"
#include "cache/dir_cache/dir_cache.hpp"
#include "kit/runtime.hpp"

namespace cloudapi::vfs {

using cache::dir_cache::dir_cache;
using kit::Task;
using kit::main_runtime;
using kit::spawn_task;
using entry::Entry;
using entry::EntryPtr;
using provider::get_base_fs_api;

namespace {

EntryPtr make_root() {
    auto root = std::make_shared<Entry>(Entry::new_root());
    // The root storage lists the root first, before any account folder; a
    // failure there leaves the file system usable.
    (void)get_base_fs_api()->on_entry_created(root);
    return root;
}

}  // namespace

// This runs inside the first get_file_system call, so nothing reached from make_root may call that
// function again: re-entering the initialisation of a static is undefined.
VirtualFileSystem::VirtualFileSystem() : root(make_root()), dir_cache(cloudapi::cache::dir_cache::dir_cache()) {}

void VirtualFileSystem::start_space_refresh(Task<void> task) {
    std::lock_guard lock(space_refresh_lock_);
    // Test and replacement share one lock, so two callers cannot both start a refresh. A task that
    // comes too early is dropped, not queued.
    if (!space_refresh_task_.is_finished()) return;
    space_refresh_task_ = spawn_task(main_runtime(), std::move(task));
}

std::shared_ptr<VirtualFileSystem> get_file_system() {
    static const std::shared_ptr<VirtualFileSystem> fs = std::make_shared<VirtualFileSystem>();
    return fs;
}

}  // namespace cloudapi::vfs
