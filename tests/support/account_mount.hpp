// A cloud account's folder "/<name>" added to this process's file system
// and mounted through a real FUSE mount at TAVRIN_HOME/mnt-<name>, with the
// upload queue running when asked (files copied in must then reach the
// service), for tests that use the account with ordinary tools.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "vfs/provider/api.hpp"
#include "drives/mount.hpp"
#include "kit/task_handle.hpp"

namespace cloudapi {
class VirtualFileSystem;
}

namespace cloudapi::testing {

using cloudapi::kit::TaskHandle;
using cloudapi::vfs::VirtualFileSystem;

class AccountMount {
public:
    AccountMount() = default;
    AccountMount(const AccountMount&) = delete;
    AccountMount& operator=(const AccountMount&) = delete;
    ~AccountMount();

    // Adds the folder and mounts it; a failure is added to the running test
    // and answered false.
    bool start(const std::string& name, vfs::provider::SharedProvider storage, bool with_upload_queue);
    // Unmounts, stops the queue and takes the folder out again.
    void stop();

    const std::filesystem::path& path() const { return mount_point_; }

private:
    std::string name_;
    std::shared_ptr<VirtualFileSystem> file_system_;
    drives::DriveHost host_;
    std::filesystem::path mount_point_;
    bool mounted_ = false;
    TaskHandle<void> queue_;
};

}  // namespace cloudapi::testing
