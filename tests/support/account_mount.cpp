/*
 * Puts a storage into the process-wide file system as a top-level folder and mounts that folder
 * for ordinary tools. start() adds the folder, starts the upload queue when asked and mounts last;
 * stop() undoes this in reverse. Each step leaves its mark in a member, so stop() can also clean
 * up after a start() that failed half-way.
 */
#include "support/account_mount.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/fuse_mounts.hpp"
#include "vfs/fs/create.hpp"
#include "vfs/fs/delete.hpp"
#include "transfers/queue/file_system_upload_hand_off.hpp"
#include "vfs/fs_listing.hpp"
#include "transfers/queue/scheduler.hpp"
#include "transfers/queue/transfer_queue.hpp"
#include "kit/runtime.hpp"
#include "kit/vpath.hpp"
#include "vfs/virtual_file_system.hpp"

namespace cloudapi::testing {

using cloudapi::kit::VPath;
using cloudapi::kit::block_on;
using cloudapi::kit::spawn_task;
using cloudapi::kit::transfer_runtime;
using cloudapi::settings::MountOptions;
using cloudapi::transfers::queue::run_upload_queue;
using cloudapi::transfers::queue::transfer_queue;
using cloudapi::vfs::get_file_system;
using cloudapi::vfs::fs::create_dir_with_api;
using cloudapi::transfers::queue::install_upload_hand_off;
using cloudapi::vfs::fs::remove_api_entry;

// stop() resets what it has undone, so an explicit call before this one does no harm.
AccountMount::~AccountMount() { stop(); }

bool AccountMount::start(const std::string& name, vfs::provider::SharedProvider storage, bool with_upload_queue) {
    name_ = name;
    file_system_ = get_file_system();
    auto added = block_on(create_dir_with_api(*file_system_, "/" + name, std::move(storage)));
    if (!added) {
        ADD_FAILURE() << added.error().display();
        return false;
    }
    mount_point_ = in_process_mount_folder("mnt-" + name);
    MountOptions options;
    options.name = name;
    options.source_path = "/" + name;
    options.mount_point = mount_point_.string();
    options.local_mount = true;
    // The hand-off and the queue are in place before the mount, so the first file copied in
    // already finds them.
    if (with_upload_queue) {
        install_upload_hand_off();
        queue_ = spawn_task(transfer_runtime(), run_upload_queue(transfer_queue()));
    }
    auto mounted = drives::mount_winfsp(host_, options);
    if (!mounted) {
        ADD_FAILURE() << mounted.error().display();
        return false;
    }
    mounted_ = true;
    return true;
}

void AccountMount::stop() {
    if (mounted_) drives::unmount_winfsp(host_, mount_point_.string());
    mounted_ = false;
    // The stop request has to come before the join, which waits for the queue's task to end.
    if (queue_) {
        transfer_queue().request_stop();
        block_on(queue_.join());
        queue_ = {};
    }
    if (file_system_) {
        block_on(remove_api_entry(*file_system_, "/", name_));
        // Drops the cached entries below the folder, so a later mount under the same name does not
        // meet them.
        file_system_->entries_by_path.remove_below(VPath("/" + name_));
        file_system_.reset();
    }
}

}  // namespace cloudapi::testing
