// Mounting volumes: the host library check, the volume parameters and the
// callback table of the drive adapter, and one mount per mount point kept
// in a DriveHost's table until it is unmounted or replaced.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "settings/config.hpp"
#include "kit/core_error.hpp"
#include "drives/drive_context.hpp"
#include "platform/threadpool_timer.hpp"
#include "drives/fuse_host/file_system.hpp"
#include "kit/filetime.hpp"

namespace cloudapi::drives {

using kit::FileTime;
using kit::VoidResult;
using settings::MountOptions;

// One mounted volume. Members go in reverse order: the file system
// (draining its requests) before the timer that notifies it and the
// context both use.
struct MountedVolume {
    std::shared_ptr<DriveContext> context;
    std::unique_ptr<platform::ThreadpoolTimer> timer;
    std::unique_ptr<fuse_host::FileSystem> file_system;
};

// The volumes of one mount, by mount point text (exact comparison).
struct DriveHost {
    std::shared_mutex lock;
    std::map<std::string, MountedVolume> file_systems;
};

inline constexpr std::uint32_t kFileInfoTimeoutMs = 4000;

// Whether mounts can be made (the FUSE device is usable); the answer is
// remembered once positive. GeneralFailure "error init winfsp, please
// install winfsp first!" otherwise.
VoidResult load_winfsp_dll();

fuse_host::VolumeParams volume_params(const MountOptions& options, FileTime now);

// The callbacks of every volume.
const fuse_host::Interface& drive_interface();

// Mounts the options' mount point, replacing a volume of the host at the
// same mount point. GeneralFailure naming the failing step otherwise.
VoidResult mount_winfsp(DriveHost& host, const MountOptions& options);

// Removes the volume at the mount point (pending requests drained first);
// whether one was there. Blocks: not for a runtime worker.
bool unmount_winfsp(DriveHost& host, const std::string& mount_point);

}  // namespace cloudapi::drives
