// Mounting the virtual file system's folder "/<name>" as a local drive.
#pragma once

#include <filesystem>
#include <string>

#include "drives/mount.hpp"

namespace bench {

// The folder "/<name>" mounted at `point` as the drive `name`.
inline cloudapi::kit::VoidResult mount_local_drive(cloudapi::drives::DriveHost& host, const std::string& name,
                                              const std::filesystem::path& point) {
    cloudapi::settings::MountOptions options;
    options.name = name;
    options.source_path = "/" + name;
    options.mount_point = point.string();
    options.local_mount = true;
    return cloudapi::drives::mount_winfsp(host, options);
}

}  // namespace bench
