// A folder of the disk added as the local-folder account "/bench" and
// mounted as the drive "bench".
#pragma once

#include <filesystem>
#include <memory>

#include "kit/runtime.hpp"
#include "local_drive.hpp"
#include "storages/apilocalfile.hpp"
#include "vfs/fs/create.hpp"
#include "vfs/provider/cloud_api_registry.hpp"
#include "vfs/virtual_file_system.hpp"

namespace bench {

using cloudapi::kit::block_on;
using cloudapi::vfs::get_file_system;
using cloudapi::vfs::fs::create_dir_with_api;
using cloudapi::vfs::provider::cloud_api_registry;

// False where the account cannot be added or the drive not mounted.
inline bool mount_local_folder(cloudapi::drives::DriveHost& host, const std::filesystem::path& source,
                               const std::filesystem::path& point) {
    using namespace cloudapi;
    auto storage = std::make_shared<cloudapi::storages::LocalFsAPI>(source.string());
    cloud_api_registry().insert(storage, "/bench");
    auto vfs = get_file_system();
    if (!block_on(create_dir_with_api(*vfs, "/bench", storage))) return false;
    return static_cast<bool>(mount_local_drive(host, "bench", point));
}

}  // namespace bench
